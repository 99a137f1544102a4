#pragma once
// The root of the running application. At launch (applicationDidFinishLaunching) it creates, in
// this order: the settings store (switching "Auto Sync", "Auto Start" and "Auto Store" on where
// they were never set, and automatic update checks where they were never set), the logger, the
// account store, the cloud client, the users-and-teams cache's link to the cloud client, the
// device manager with its first device-list update, the main window, the status item (when the
// desktop has a tray), then shows the window and starts the storage cleaner and the firmware
// download. It owns all of them for the life of the process.
//
// It keeps the status item's picture in step with uploads: from "OnDeviceSyncStart" on, the six
// progress frames turn every 300 ms, the first at once; "OnDeviceSyncDone" stops them only when
// no module uploads any more.
//
// logout() signs the user out on the main thread: only when someone is signed in, it deletes
// the credentials, resets the users-and-teams cache and posts "OnSignOut". The start-up's
// device-list update calls it on the cloud's "Unauthorized" error only.
//
// Keeping the computer awake is left to the engine's sleep manager: nothing is held at launch.
// Everything here runs on the main thread.

#include "zvservices/ui/ZVAppEngine.h"
#include "zvservices/ui/ZVStatusItem.h"
#include "zvservices/ui/ZVUpdateChecker.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QAction;
class QTimer;

namespace zvservices {

class ZVCredentialManager;
class ZVMainWindowController;
class ZVPreferencesManager;
class ZVSecretStore;
class ZVService;

class AppDelegate : public QObject {
    Q_OBJECT
public:
    struct Options {
        /// Where the account password is kept; the desktop keyring when not given.
        std::shared_ptr<ZVSecretStore> secretStore;
        /// The program the autostart entry starts; ZvServicesHelper next to this program when empty.
        QString helperPath;
        /// Makes the engine at start-up; a ZVAppEngine (no engine) when not given.
        std::function<std::unique_ptr<ZVAppEngine>()> engineFactory;
        /// Makes the status item; when not given, the tray item if the desktop has a tray, else none.
        std::function<std::unique_ptr<ZVStatusItem>(AppDelegate &)> statusItemFactory;
        /// The update checker; the feed checker of this build when not given.
        std::unique_ptr<ZVUpdateChecker> updateChecker;
        /// Ends the application (the Quit path); QCoreApplication::exit(0) when not given.
        std::function<void()> terminate;
        /// Time between two frames of the upload animation.
        int syncProgressIntervalMs = 300;
        /// Adds the system log, console and rolling file outputs to the shared logger.
        bool setUpLogOutputs = true;
    };

    explicit AppDelegate(QObject *parent = nullptr);
    explicit AppDelegate(Options options, QObject *parent = nullptr);
    ~AppDelegate() override;

    /// The delegate of the running application (nullptr when there is none).
    static AppDelegate *sharedDelegate();

    /// The start-up, in the order told above.
    void applicationDidFinishLaunching();
    /// A later start asked for the window: a visible window is brought to the front, a hidden
    /// one shown. Returns whether a window was visible.
    bool applicationShouldHandleReopen();

    /// Shows the main window in front, refreshing it.
    void showMainWindow();
    /// Signs the user out, later, on the main thread; nothing when nobody is signed in.
    void logout();
    /// The Quit path: the status menu's and the window's Quit, SIGTERM and SIGINT.
    void quit();
    /// The status menu: Open shows the window, Quit quits, Dashboard opens the dashboard site.
    void menuItemClick(QAction *sender);
    /// Called after each showing of the window and on "OnSignIn"; nothing to check yet.
    void checkCompatibility() {}

    // The upload animation.
    void onDeviceSyncStarted();
    void onDeviceSyncStopped();
    void startSyncProgressTimer();
    void stopSyncProgressTimer();
    void updateSyncProgress();
    bool isSyncProgressTimerStarted() const { return syncProgressTimerStarted_; }
    const QTimer *syncTimer() const { return syncTimer_; }

    std::shared_ptr<ZVPreferencesManager> prefMgr() const { return prefMgr_; }
    std::shared_ptr<ZVCredentialManager> credentialMgr() const { return credentialMgr_; }
    std::shared_ptr<ZVService> service() const { return service_; }
    ZVAppEngine *engine() const { return engine_.get(); }
    ZVMainWindowController *mainWindow() const { return mainWindow_.get(); }
    ZVStatusItem *statusItem() const { return statusItem_.get(); }
    ZVUpdateChecker *updateChecker() const { return updateChecker_.get(); }

private:
    void initializePreferences();
    void initializeLogger();
    void startApp();
    void downloadLatestFirmware();
    void subscribeToNotifications();
    void makeStatusItem();
    void signOutNow();

    Options options_;
    std::unique_ptr<ZVUpdateChecker> updateChecker_;
    std::shared_ptr<ZVPreferencesManager> prefMgr_;
    std::shared_ptr<ZVCredentialManager> credentialMgr_;
    std::shared_ptr<ZVService> service_;
    std::unique_ptr<ZVAppEngine> engine_;
    std::unique_ptr<ZVMainWindowController> mainWindow_;
    std::unique_ptr<ZVStatusItem> statusItem_;
    QTimer *syncTimer_ = nullptr;
    bool syncProgressTimerStarted_ = false;
    int syncProgress_ = 0;
};

}  // namespace zvservices
