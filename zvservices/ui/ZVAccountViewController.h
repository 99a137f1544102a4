#pragma once
// The Account tab: signs the user in to the cloud with an e-mail address and a password, and
// signs out again. Signing in stores the account through the credential manager and announces
// "OnSignIn"; signing out forgets the account, empties the users-and-teams cache and announces
// "OnSignOut". Two links open the dashboard's sign-up and password-reset pages.
//
// One sign-in runs at a time: from the request until the cloud's answer both fields and the
// button are disabled. The stored password is never read for display.

#include "zvservices/ui/ZVBaseViewController.h"

#include "zvservices/cloud/ZVServiceProtocol.h"
#include "zvservices/foundation/ZVCredentialManagerProtocol.h"

#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace zvservices {

class ZVBusyIndicator;
class ZVView;

class ZVAccountViewController : public ZVBaseViewController {
    Q_OBJECT
public:
    explicit ZVAccountViewController(QWidget *parent = nullptr);

    void setService(std::weak_ptr<ZVServiceProtocol> service) { service_ = std::move(service); }
    void setCredentialMgr(std::weak_ptr<ZVCredentialManagerProtocol> mgr) { credentialMgr_ = std::move(mgr); }

    /// Shows the signed-in or the signed-out state, as the credential manager says (while a
    /// sign-in is under way the tab stays as it is).
    void initializeView() override;
    void initializeViewWhenUserIsSignedIn();
    void initializeViewWhenUserNotSignedIn();

    /// The button: signs out in the signed-in state, else signs in.
    void onSignInClick();
    /// Sends the two typed texts to the cloud; nothing while a sign-in is under way.
    void authenticate();
    /// Forgets the account and announces "OnSignOut".
    void logout();
    void toggleSignInButton();
    void onSignUpClick();
    void onForgotPasswordClick();

    bool isSigningIn() const { return signingIn_; }
    /// 0: the button signs in; 1: it signs out.
    int signInButtonTag() const { return signInButtonTag_; }

    ZVView *viewCredential = nullptr;
    QLabel *labelCredential = nullptr;
    QLineEdit *textFieldUsername = nullptr;
    QLineEdit *secureTextFieldPassword = nullptr;
    QPushButton *buttonSignIn = nullptr;
    ZVBusyIndicator *progressIndicatorLogin = nullptr;
    QPushButton *buttonForgot = nullptr;
    QPushButton *buttonSignUp = nullptr;

private:
    void finishAuthentication(const QString &username, const QString &password, const std::optional<ZVUser> &user,
                              const ZVServiceError &error);
    void setSigningIn(bool signingIn);

    std::weak_ptr<ZVServiceProtocol> service_;
    std::weak_ptr<ZVCredentialManagerProtocol> credentialMgr_;
    int signInButtonTag_ = 0;
    bool signingIn_ = false;
};

}  // namespace zvservices
