/*
 * Builds and wires the running application. The constructor settles the update checker and
 * registers the instance as the shared delegate; applicationDidFinishLaunching creates
 * preferences, logger, credentials and the cloud client, then startApp creates the engine, main
 * window, notification observers and status item. Work that may arrive on other threads
 * (device-list completion, notifications, sign-out) is moved to the main thread through a QPointer
 * guard, so it is dropped if the delegate is gone by then. A timer steps the status item through
 * six progress pictures while devices sync.
 */
#include "zvservices/ui/AppDelegate.h"

#include "zvservices/cloud/ZVDataLookup.h"
#include "zvservices/cloud/ZVService.h"
#include "zvservices/foundation/ZVCredentialManager.h"
#include "zvservices/foundation/ZVKeychainSecretStore.h"
#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/foundation/ZVNotificationCenter.h"
#include "zvservices/foundation/ZVPreferencesManager.h"
#include "zvservices/ui/ZVFeedUpdateChecker.h"
#include "zvservices/ui/ZVMainWindowController.h"
#include "zvservices/ui/ZVPreferencesViewController.h"
#include "zvservices/ui/ZVTrayStatusItem.h"
#include "zvservices/ui/ZVWorkspace.h"

#include <QAction>
#include <QApplication>
#include <QPointer>
#include <QTimer>

#include <array>

namespace zvservices {

namespace {

// Set by each constructor, so the most recently constructed delegate wins; only that same instance
// clears it on destruction.
AppDelegate *sharedDelegatePointer = nullptr;

const QString kLogo = QStringLiteral("zv-logo");
const QString kLogoHighlighted = QStringLiteral("zv-logo-highlighted");
// Indexed 0 to 5 by updateSyncProgress.
const std::array<QString, 6> kLogoProgress{QStringLiteral("zv-logo-p1"), QStringLiteral("zv-logo-p2"),
                                           QStringLiteral("zv-logo-p3"), QStringLiteral("zv-logo-p4"),
                                           QStringLiteral("zv-logo-p5"), QStringLiteral("zv-logo-p6")};

}  // namespace

AppDelegate::AppDelegate(QObject *parent) : AppDelegate(Options(), parent) {}

AppDelegate::AppDelegate(Options options, QObject *parent) : QObject(parent), options_(std::move(options)) {
    // Takes the checker out of options_, so the options no longer own it; a missing one falls back
    // to the feed checker.
    updateChecker_ = std::move(options_.updateChecker);
    if (!updateChecker_)
        updateChecker_ = std::make_unique<ZVFeedUpdateChecker>();
    sharedDelegatePointer = this;
}

AppDelegate::~AppDelegate() {
    // Drops the observers that subscribeToNotifications registered under this object before any
    // member is torn down.
    ZVNotificationCenter::defaultCenter().removeObserver(this);
    if (sharedDelegatePointer == this)
        sharedDelegatePointer = nullptr;
    // The window and the status item go before the engine whose objects they show.
    statusItem_.reset();
    mainWindow_.reset();
    engine_.reset();
}

AppDelegate *AppDelegate::sharedDelegate() { return sharedDelegatePointer; }

void AppDelegate::applicationDidFinishLaunching() {
    // Closing the window only hides it: the application runs on until Quit.
    QApplication::setQuitOnLastWindowClosed(false);
    // Preferences come first because they switch logging on or off before the first ZVLOG below.
    initializePreferences();
    initializeLogger();
    ZVLOG("applicationDidFinishLaunching");

    // Copies the shared pointer, so options_ keeps its own reference; the keychain store is the
    // fallback.
    auto secretStore = options_.secretStore;
    if (!secretStore)
        secretStore = std::make_shared<ZVKeychainSecretStore>();
    credentialMgr_ = std::make_shared<ZVCredentialManager>(std::move(secretStore));
    service_ = ZVService::create();
    // The client gets its credential and preference managers before startApp hands it to the
    // lookup cache and the engine.
    service_->setCredentialMgr(credentialMgr_);
    service_->setPrefMgr(prefMgr_);
    startApp();
}

void AppDelegate::initializePreferences() {
    prefMgr_ = std::make_shared<ZVPreferencesManager>(options_.helperPath);
    // Each default is written only when the setting was never stored, so a user's earlier "off"
    // survives a restart.
    if (!prefMgr_->isAutoSyncSet())
        prefMgr_->setAutoSync(true);
    if (!prefMgr_->isAutoStartSet())
        prefMgr_->setAutoStart(true);  // writes the autostart entry of the helper
    if (!prefMgr_->isAutoStoreSet())
        prefMgr_->setAutoStore(true);
    // Only a choice never made is made here; a user who switched the checks off keeps them off.
    if (!ZVFeedUpdateChecker::isAutomaticChecksSet())
        prefMgr_->setAutoUpdate(true);
    if (prefMgr_->getAllowLog())
        ZVLogger::turnLogOn();
    else
        ZVLogger::turnLogOff();
    // Reads the value just defaulted above, so a first launch checks for updates at once.
    if (prefMgr_->getAutoUpdate())
        updateChecker_->checkForUpdatesInBackground();
}

void AppDelegate::initializeLogger() {
    if (options_.setUpLogOutputs)
        ZVLogger::sharedInstance().setUpDefaultOutputs();
}

void AppDelegate::startApp() {
    ZVDataLookup::sharedInstance().setService(service_);

    // A factory that returns null is treated like no factory at all.
    engine_ = options_.engineFactory ? options_.engineFactory() : nullptr;
    if (!engine_)
        engine_ = std::make_unique<ZVAppEngine>();
    engine_->createDeviceManager(service_, credentialMgr_, prefMgr_);
    // The completion may come on any thread; the sign-out itself is done on the main thread.
    QPointer<AppDelegate> self(this);
    // The guarded copy of this ignores a completion that arrives after the delegate is destroyed;
    // an Unauthorized error signs out, any other error is only logged.
    engine_->updateDeviceList([self](const ZVServiceError &error) {
        if (ZVIsUnauthorizedError(error)) {
            ZVNotificationCenter::runOnMainThread([self] {
                if (self)
                    self->logout();
            });
        } else if (error) {
            ZVLOG("The first device list update reported an error: %s", error->description().c_str());
        }
    });

    mainWindow_ = std::make_unique<ZVMainWindowController>();
    mainWindow_->setDeviceMgr(engine_->localStoreControl());
    mainWindow_->setCredentialMgr(credentialMgr_);
    mainWindow_->setService(service_);
    mainWindow_->setPreferences(prefMgr_);
    // The factory calls engine_ through this; the destructor resets the window before the engine,
    // so the window never outlives it.
    mainWindow_->setZorvalinListViewControllerFactory([this] { return engine_->makeZorvalinListViewController(); });
    connect(mainWindow_.get(), &ZVMainWindowController::quitRequested, this, &AppDelegate::quit);

    subscribeToNotifications();
    makeStatusItem();
    showMainWindow();

    engine_->startStorageCleaner();
    downloadLatestFirmware();
}

void AppDelegate::downloadLatestFirmware() { engine_->downloadLatestFirmware(prefMgr_); }

void AppDelegate::subscribeToNotifications() {
    auto &center = ZVNotificationCenter::defaultCenter();
    const QPointer<AppDelegate> self(this);
    // Observers may be called on any thread: each moves to the main thread without waiting.
    auto onMain = [self](void (AppDelegate::*method)()) {
        return [self, method](const ZVNotification &) {
            ZVNotificationCenter::runOnMainThread([self, method] {
                if (self)
                    (self.data()->*method)();
            });
        };
    };
    center.addObserver(QString::fromLatin1(kOnSignIn), this, onMain(&AppDelegate::checkCompatibility));
    center.addObserver(QString::fromLatin1(kOnDeviceSyncStart), this, onMain(&AppDelegate::onDeviceSyncStarted));
    center.addObserver(QString::fromLatin1(kOnDeviceSyncDone), this, onMain(&AppDelegate::onDeviceSyncStopped));
}

void AppDelegate::makeStatusItem() {
    // A given factory is used even when a tray exists, and may return null, which leaves the
    // application without a status item.
    if (options_.statusItemFactory)
        statusItem_ = options_.statusItemFactory(*this);
    else if (ZVTrayStatusItem::isTrayAvailable())
        statusItem_ = std::make_unique<ZVTrayStatusItem>();
    if (!statusItem_) {
        ZVLOG("The desktop shows no tray: the window offers Open Dashboard and Quit");
        return;
    }
    statusItem_->setImage(kLogo);
    statusItem_->setAlternateImage(kLogoHighlighted);
    // Menu clicks and update messages are wired only for the tray item; any other status item just
    // gets the pictures.
    if (auto *tray = dynamic_cast<ZVTrayStatusItem *>(statusItem_.get())) {
        connect(tray, &ZVTrayStatusItem::itemClicked, this, &AppDelegate::menuItemClick);
        if (auto *feed = dynamic_cast<ZVFeedUpdateChecker *>(updateChecker_.get())) {
            connect(feed, &ZVFeedUpdateChecker::updateAvailable, tray, [tray](const QString &version, const QString &) {
                tray->showMessage(QStringLiteral("ZvServices"), tr("ZvServices %1 is available.").arg(version));
            });
        }
        tray->show();
    }
}

void AppDelegate::showMainWindow() {
    if (!mainWindow_)
        return;
    mainWindow_->initializeView();
    // show() alone would leave a minimized window minimized; showNormal restores it.
    if (mainWindow_->isMinimized())
        mainWindow_->showNormal();
    else
        mainWindow_->show();
    mainWindow_->raise();
    mainWindow_->activateWindow();
    ZVLOG("The main window is shown");
    checkCompatibility();
}

bool AppDelegate::applicationShouldHandleReopen() {
    ZVLOG("Another start of ZvServices asked for the window");
    // True only when the window was already on screen and not minimized; otherwise it is shown and
    // false returned.
    if (mainWindow_ && mainWindow_->isVisible() && !mainWindow_->isMinimized()) {
        // What the desktop does for an application brought to the front.
        mainWindow_->raise();
        mainWindow_->activateWindow();
        return true;
    }
    showMainWindow();
    return false;
}

void AppDelegate::logout() {
    // Always deferred, even on the main thread, so the sign-out never runs inside the caller's own
    // stack.
    const QPointer<AppDelegate> self(this);
    ZVNotificationCenter::runOnMainThread([self] {
        if (self)
            self->signOutNow();
    });
}

void AppDelegate::signOutNow() {
    // Also covers a call before launch, when no credential manager exists yet.
    if (!credentialMgr_ || !credentialMgr_->isUserSignedIn()) {
        ZVLOG("Sign-out asked for while nobody is signed in: nothing to do");
        return;
    }
    ZVLOG("Signing out");
    // A failed deletion is only logged; the cache reset and the OnSignOut notification happen
    // regardless.
    if (const auto deleted = credentialMgr_->deleteCredential(); !deleted.ok())
        ZVLOG("The account could not be forgotten completely: %s", deleted.error().description().c_str());
    ZVDataLookup::sharedInstance().reset();
    ZVNotificationCenter::defaultCenter().postNotification(ZVNotification{QString::fromLatin1(kOnSignOut), {}, {}});
}

void AppDelegate::quit() {
    ZVLOG("Quit");
    // A settings field edited and not left keeps what it shows, as if it had been left.
    if (mainWindow_)
        mainWindow_->preferencesViewCtrl()->commitEditing();
    // The terminate option replaces the event-loop exit when given.
    if (options_.terminate)
        options_.terminate();
    else
        QCoreApplication::exit(0);
}

void AppDelegate::menuItemClick(QAction *sender) {
    auto *tray = dynamic_cast<ZVTrayStatusItem *>(statusItem_.get());
    // Without a tray item there are no menu actions to match.
    if (!tray || !sender)
        return;
    if (sender == tray->menuItemOpen)
        showMainWindow();
    else if (sender == tray->menuItemQuit)
        quit();
    else if (sender == tray->menuItemOpenDashboard)
        ZVWorkspace::openURL(ZVWorkspace::dashboardUrl());
}

void AppDelegate::onDeviceSyncStarted() {
    // A second start while animating keeps the current timer and frame.
    if (!syncProgressTimerStarted_)
        startSyncProgressTimer();
}

void AppDelegate::onDeviceSyncStopped() {
    // Another module may still be uploading.
    if (!engine_ || !engine_->isSynching())
        stopSyncProgressTimer();
}

// Always begins from frame 0 with a fresh timer owned by this object, so it goes away with the
// delegate.
void AppDelegate::startSyncProgressTimer() {
    syncProgressTimerStarted_ = true;
    syncProgress_ = 0;
    delete syncTimer_;
    syncTimer_ = new QTimer(this);
    syncTimer_->setInterval(options_.syncProgressIntervalMs);
    connect(syncTimer_, &QTimer::timeout, this, &AppDelegate::updateSyncProgress);
    syncTimer_->start();
    // Shows the first frame now instead of one interval later.
    updateSyncProgress();
}

void AppDelegate::updateSyncProgress() {
    // Post-increment yields frames 0,1,2,3,4,5; reaching frame 5 resets the counter, so the next
    // tick shows 0 again; std::min keeps the index within the array.
    const int frame = syncProgress_++;
    if (frame >= 5)
        syncProgress_ = 0;
    if (statusItem_)
        statusItem_->setImage(kLogoProgress[size_t(std::min(frame, 5))]);
}

// Puts back the idle logo pictures and discards the timer; clearing the flag lets the next sync
// start build a new one.
void AppDelegate::stopSyncProgressTimer() {
    if (statusItem_) {
        statusItem_->setImage(kLogo);
        statusItem_->setAlternateImage(kLogoHighlighted);
    }
    delete syncTimer_;
    syncTimer_ = nullptr;
    syncProgressTimerStarted_ = false;
}

}  // namespace zvservices
