#pragma once
// The application's one window: a left menu with the entries "Devices", "Account",
// "Preferences", "Support" and "About", the application's name, version and logo, and a
// container showing the selected entry's screen. It follows the account: "OnSignIn" shows the
// device tab, "OnSignOut" the Account tab.
//
// Closing the window only hides it. The window itself offers "Open Dashboard" and "Quit", so the
// application stays usable on desktops without a tray; Quit is handed to the application through
// quitRequested().
//
// The device tab's screen comes from outside (setZorvalinListViewControllerFactory); until one
// is given, the placeholder that asks the user to sign in stands there.

#include "zvservices/cloud/ZVServiceProtocol.h"
#include "zvservices/foundation/ZVCredentialManagerProtocol.h"
#include "zvservices/foundation/ZVPreferencesManagerProtocol.h"
#include "zvservices/ui/ZVLocalStoreControlProtocol.h"

#include <QMainWindow>

#include <array>
#include <functional>
#include <memory>

class QLabel;
class QStackedLayout;

namespace zvservices {

class ZVAboutViewController;
class ZVAccountViewController;
class ZVBaseViewController;
class ZVButton;
class ZVPreferencesViewController;
class ZVSupportViewController;
class ZVView;

class ZVMainWindowController : public QMainWindow {
    Q_OBJECT
public:
    /// The entries of the left menu, top to bottom.
    enum MenuEntry { Devices, Account, Preferences, Support, About };
    /// Makes the device tab's screen; called once, on the first selection of the tab.
    using ZorvalinListFactory = std::function<ZVBaseViewController *()>;

    explicit ZVMainWindowController(QWidget *parent = nullptr);
    ~ZVMainWindowController() override;

    // The managers, held weakly and handed on to the tabs that use them.
    void setDeviceMgr(std::weak_ptr<ZVLocalStoreControlProtocol> deviceMgr);
    void setCredentialMgr(std::weak_ptr<ZVCredentialManagerProtocol> credentialMgr);
    void setService(std::weak_ptr<ZVServiceProtocol> service);
    void setPreferences(std::weak_ptr<ZVPreferencesManagerProtocol> preferences);
    void setZorvalinListViewControllerFactory(ZorvalinListFactory factory) {
        zorvalinListFactory_ = std::move(factory);
    }

    /// Refreshes the version and, on the first showing only, selects the device tab when a user
    /// is signed in, else the Account tab. Later showings keep the tab the user left.
    void initializeView();

    void selectZorvalin();
    void selectAccount();
    void selectPreferences();
    void selectSupport();
    void selectAbout();

    /// The device tab's screen, made on first use.
    ZVBaseViewController *zorvalinListViewCtrl();
    ZVAccountViewController *accountViewCtrl() const { return accountViewCtrl_; }
    ZVPreferencesViewController *preferencesViewCtrl() const { return preferencesViewCtrl_; }
    ZVSupportViewController *supportViewCtrl() const { return supportViewCtrl_; }
    ZVAboutViewController *aboutViewCtrl() const { return aboutViewCtrl_; }
    ZVBaseViewController *currentViewController() const { return currentViewController_; }

    /// The clickable menu entry and its caption.
    ZVView *clickableViewMenu(MenuEntry entry) const { return menuViews_[entry]; }
    QLabel *labelMenu(MenuEntry entry) const { return menuLabels_[entry]; }

    ZVView *viewMenuBackground = nullptr;
    ZVView *viewContainerBackground = nullptr;
    QWidget *viewContainer = nullptr;
    QLabel *labelZvServices = nullptr;
    QLabel *labelVersion = nullptr;
    QLabel *imageViewLogo = nullptr;
    ZVButton *buttonOpenDashboard = nullptr;
    ZVButton *buttonQuit = nullptr;

signals:
    /// The user asked to quit (the window's Quit button or Ctrl+Q).
    void quitRequested();

protected:
    /// Closing hides the window; the application goes on.
    void closeEvent(QCloseEvent *event) override;
    /// The window is never narrower than its screens need (780 × 540 at least): each change of
    /// their layout may widen its minimum.
    bool event(QEvent *event) override;

private:
    void onMenuClick(ZVView *sender);
    void unSelectAllMenu();
    void select(MenuEntry entry, ZVBaseViewController *controller);
    void displayCurrentViewController();
    void subscribeToNotifications();
    void unsubscribeToNotifications();
    void openDashboard();

    std::weak_ptr<ZVCredentialManagerProtocol> credentialMgr_;
    ZorvalinListFactory zorvalinListFactory_;
    ZVBaseViewController *zorvalinListViewCtrl_ = nullptr;
    ZVAccountViewController *accountViewCtrl_ = nullptr;
    ZVPreferencesViewController *preferencesViewCtrl_ = nullptr;
    ZVSupportViewController *supportViewCtrl_ = nullptr;
    ZVAboutViewController *aboutViewCtrl_ = nullptr;
    ZVBaseViewController *currentViewController_ = nullptr;
    QStackedLayout *stack_ = nullptr;
    std::array<ZVView *, 5> menuViews_{};
    std::array<QLabel *, 5> menuLabels_{};
};

}  // namespace zvservices
