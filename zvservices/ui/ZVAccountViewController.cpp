/*
 * Drives the Account tab. The constructor builds the sign-in form and wires its buttons,
 * initializeView picks the signed-in or signed-out layout from the credential manager, and
 * onSignInClick routes the one button to logout or authenticate by signInButtonTag_. A sign-in
 * goes from authenticate to the cloud service asynchronously, hops back to the main thread and
 * ends in finishAuthentication, which stores the account or shows the failure. signingIn_ is the
 * shared flag, set through setSigningIn: it blocks a second request and keeps initializeView from
 * resetting the form while a request is pending.
 */
#include "zvservices/ui/ZVAccountViewController.h"

#include <QTimer>

#include "zvservices/cloud/ZVDataLookup.h"
#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/foundation/ZVNotificationCenter.h"
#include "zvservices/ui/ZVBusyIndicator.h"
#include "zvservices/ui/ZVScreenText.h"
#include "zvservices/ui/ZVStyleManager.h"
#include "zvservices/ui/ZVView.h"
#include "zvservices/ui/ZVWorkspace.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace zvservices {

namespace {

// Makes a flat, borderless button that looks like a left-aligned link and underlines on hover. The
// forgot-password and sign-up actions use it.
QPushButton *makeLink(const QString &text, QWidget *parent) {
    auto *link = new QPushButton(text, parent);
    link->setFlat(true);
    link->setCursor(Qt::PointingHandCursor);
    link->setStyleSheet(QStringLiteral("QPushButton { color: rgb(15, 132, 199); border: none; padding: 0; "
                                       "text-align: left; } QPushButton:hover { text-decoration: underline; }"));
    return link;
}

// The cloud's reason after the box's own "Error:": as a screen shows outside text, without the
// "Error:" the cloud's messages start with.
QString screenReason(const QString &message) {
    // The text goes through ZVScreenText first. A leading "Error:" of six characters is then cut
    // and the rest trimmed, so if ZVScreenText yields "Error: Timeout" the result is "Timeout".
    // Text without that prefix is returned as ZVScreenText gives it.
    QString reason = ZVScreenText(message);
    if (reason.startsWith(QLatin1String("Error:")))
        reason = reason.mid(6).trimmed();
    return reason;
}

}  // namespace

ZVAccountViewController::ZVAccountViewController(QWidget *parent) : ZVBaseViewController(parent) {
    QVBoxLayout *panel = makePanel(ZVStyleManager::getAccount_SignInBackgroundColor(), &viewCredential);
    panel->addWidget(makeTitle(tr("Account"), viewCredential));

    labelCredential = new QLabel(tr("Sign in with the e-mail address and the password of your Zorvalin account. "
                                    "Your sessions are uploaded to this account."),
                                 viewCredential);
    labelCredential->setWordWrap(true);
    panel->addWidget(labelCredential);
    panel->addSpacing(8);

    auto *form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setHorizontalSpacing(12);
    form->setVerticalSpacing(10);
    // Both fields are capped at 360 pixels, so they stop widening in a wide window even though the
    // form lets fields grow.
    textFieldUsername = new QLineEdit(viewCredential);
    textFieldUsername->setPlaceholderText(tr("name@example.com"));
    textFieldUsername->setMaximumWidth(360);
    secureTextFieldPassword = new QLineEdit(viewCredential);
    secureTextFieldPassword->setEchoMode(QLineEdit::Password);
    secureTextFieldPassword->setMaximumWidth(360);
    form->addRow(tr("E-mail:"), textFieldUsername);
    form->addRow(tr("Password:"), secureTextFieldPassword);
    buttonForgot = makeLink(tr("Forgot your password?"), viewCredential);
    // The empty label puts the link in the field column, directly under the password field.
    form->addRow(QString(), buttonForgot);

    auto *buttons = new QHBoxLayout;
    // The busy indicator sits beside the button but stays hidden until setSigningIn(true) shows
    // it.
    progressIndicatorLogin = new ZVBusyIndicator(viewCredential);
    progressIndicatorLogin->hide();
    buttonSignIn = new QPushButton(tr("Sign In"), viewCredential);
    buttonSignIn->setMinimumWidth(110);
    buttons->addWidget(buttonSignIn);
    buttons->addWidget(progressIndicatorLogin);
    buttons->addStretch(1);
    form->addRow(QString(), buttons);
    panel->addLayout(form);
    panel->addStretch(1);

    auto *signUpRow = new QHBoxLayout;
    signUpRow->addWidget(new QLabel(tr("No account yet?"), viewCredential));
    buttonSignUp = makeLink(tr("Sign up on the dashboard"), viewCredential);
    signUpRow->addWidget(buttonSignUp);
    signUpRow->addStretch(1);
    panel->addLayout(signUpRow);

    connect(buttonSignIn, &QPushButton::clicked, this, &ZVAccountViewController::onSignInClick);
    connect(buttonForgot, &QPushButton::clicked, this, &ZVAccountViewController::onForgotPasswordClick);
    connect(buttonSignUp, &QPushButton::clicked, this, &ZVAccountViewController::onSignUpClick);
    // Return in the password field signs in as the button does; Return in the user name does nothing.
    connect(secureTextFieldPassword, &QLineEdit::returnPressed, this, &ZVAccountViewController::authenticate);
}

void ZVAccountViewController::initializeView() {
    // Returns early during a sign-in, so a re-initialization neither clears the fields nor
    // re-enables the controls that setSigningIn disabled.
    if (signingIn_)
        return;
    textFieldUsername->clear();
    secureTextFieldPassword->clear();
    // When the credential manager is gone, the tab shows the signed-out state.
    const auto creds = credentialMgr_.lock();
    if (creds && creds->isUserSignedIn())
        initializeViewWhenUserIsSignedIn();
    else
        initializeViewWhenUserNotSignedIn();
}

void ZVAccountViewController::initializeViewWhenUserIsSignedIn() {
    viewCredential->show();
    const auto creds = credentialMgr_.lock();
    // Only the user name is filled in; without a credential manager the field stays empty.
    textFieldUsername->setText(creds ? creds->getUsername() : QString());
    textFieldUsername->setEnabled(true);
    // The stored password is never read for display: the field stays empty.
    secureTextFieldPassword->clear();
    secureTextFieldPassword->setPlaceholderText(tr("Saved (not shown)"));
    secureTextFieldPassword->setEnabled(false);
    buttonSignIn->setText(tr("Sign Out"));
    // Tag 1 makes onSignInClick sign out instead of in.
    signInButtonTag_ = 1;
    buttonSignIn->setEnabled(true);
    buttonForgot->hide();
}

void ZVAccountViewController::initializeViewWhenUserNotSignedIn() {
    viewCredential->show();
    textFieldUsername->clear();
    textFieldUsername->setEnabled(true);
    secureTextFieldPassword->clear();
    secureTextFieldPassword->setPlaceholderText(QString());
    secureTextFieldPassword->setEnabled(true);
    buttonSignIn->setText(tr("Sign In"));
    signInButtonTag_ = 0;
    buttonSignIn->setEnabled(true);
    buttonForgot->show();
    // Whoever comes here signed out wants to type the e-mail address next; once the tab is on
    // screen the field takes the keyboard.
    QTimer::singleShot(0, textFieldUsername, [field = textFieldUsername] {
        if (field->isVisible() && field->isEnabled() && field->text().isEmpty())
            field->setFocus(Qt::OtherFocusReason);
    });
}

void ZVAccountViewController::onSignInClick() {
    // Any non-zero tag counts as signed in.
    if (signInButtonTag_ != 0)
        logout();
    else
        authenticate();
}

void ZVAccountViewController::setSigningIn(bool signingIn) {
    // Locks both fields and the button and runs the indicator for the whole request.
    // finishAuthentication calls this with false before anything else.
    signingIn_ = signingIn;
    buttonSignIn->setEnabled(!signingIn);
    textFieldUsername->setEnabled(!signingIn);
    secureTextFieldPassword->setEnabled(!signingIn);
    progressIndicatorLogin->setVisible(signingIn);
    if (signingIn)
        progressIndicatorLogin->startAnimation();
    else
        progressIndicatorLogin->stopAnimation();
}

void ZVAccountViewController::authenticate() {
    // Guards against a second request while one is still pending.
    if (signingIn_)
        return;
    const auto service = service_.lock();
    // If the service is gone, nothing happens: no indicator is shown and no message appears.
    if (!service)
        return;
    // The texts are copied before the request, so finishAuthentication gets exactly what was sent
    // even if the fields change later.
    const QString username = textFieldUsername->text();
    const QString password = secureTextFieldPassword->text();
    setSigningIn(true);
    // The answer may arrive after the controller is deleted. The QPointer lets the main-thread
    // step skip the call in that case.
    QPointer<ZVAccountViewController> self(this);
    service->authenticate(username, password, [self, username, password](const zvapiusb::ZvResult<ZVUser> &result) {
        // The result is unpacked on whatever thread the service answers on, into copyable values
        // that are then handed to the main thread.
        std::optional<ZVUser> user;
        ZVServiceError error;
        if (result.ok())
            user = result.value();
        else
            error = result.error();
        ZVNotificationCenter::runOnMainThread([self, username, password, user, error] {
            if (self)
                self->finishAuthentication(username, password, user, error);
        });
    });
}

void ZVAccountViewController::finishAuthentication(const QString &username, const QString &password,
                                                   const std::optional<ZVUser> &user, const ZVServiceError &error) {
    // Cleared first so that initializeView below no longer returns early.
    setSigningIn(false);
    if (user) {
        // The password kept is the one the cloud accepted, whatever the field holds by now.
        const auto creds = credentialMgr_.lock();
        if (!creds) {
            ZVLOG("The account could not be kept: no account store");
        } else if (const auto saved = creds->saveCredential(*user, password); !saved.ok()) {
            ZVLOG("The account could not be kept: %s", saved.error().description().c_str());
        }
        // Shows whichever state the credential manager now reports.
        initializeView();
        ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(kOnSignIn));
        return;
    }
    // error tests false when there is no error, and the reason is then empty.
    const QString reason = error ? screenReason(QString::fromStdString(error->message)) : QString();
    QString informative;
    // An unauthorized error gets a fixed text. Otherwise a non-empty cleaned reason is appended
    // after "Error:", so "Timeout" gives "The authentication failed. Error:Timeout". An empty
    // reason leaves just the first sentence.
    if (ZVIsUnauthorizedError(error))
        informative = tr("The email or the password is invalid.");
    else if (!reason.isEmpty())
        informative = QStringLiteral("%1 Error:%2").arg(tr("The authentication failed."), reason);
    else
        informative = tr("The authentication failed.");
    showMessage(tr("Authentication failed"), informative, QMessageBox::Warning);
    // initializeView clears both fields, so the texts that were sent are put back afterwards for
    // the user to correct.
    initializeView();
    textFieldUsername->setText(username);
    secureTextFieldPassword->setText(password);
}

void ZVAccountViewController::logout() {
    // Without a credential manager nothing is deleted. A failed delete is only logged, and the
    // cache reset, the view switch and OnSignOut all still happen.
    if (const auto creds = credentialMgr_.lock()) {
        if (const auto deleted = creds->deleteCredential(); !deleted.ok())
            ZVLOG("The account could not be forgotten completely: %s", deleted.error().description().c_str());
    }
    ZVDataLookup::sharedInstance().reset();
    toggleSignInButton();
    initializeViewWhenUserNotSignedIn();
    ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(kOnSignOut));
}

void ZVAccountViewController::toggleSignInButton() {
    // Flips 0 to 1 and 1 to 0. The new text names the action of the new tag, so an old tag of 0
    // gives "Sign Out".
    const int old = signInButtonTag_;
    signInButtonTag_ = old ? 0 : 1;
    buttonSignIn->setText(old ? tr("Sign In") : tr("Sign Out"));
}

// Both links open dashboard pages through ZVWorkspace, built from the dashboard address plus a
// path.
void ZVAccountViewController::onSignUpClick() {
    ZVWorkspace::openURL(ZVWorkspace::dashboardUrl(QStringLiteral("/signup")));
}

void ZVAccountViewController::onForgotPasswordClick() {
    ZVWorkspace::openURL(ZVWorkspace::dashboardUrl(QStringLiteral("/en/account/reset_password_request")));
}

}  // namespace zvservices
