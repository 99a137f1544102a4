// The application delegate: the settings made at first start and kept afterwards, sign-out on
// the start-up's "Unauthorized" only, the status item's upload animation, the window's and the
// status menu's Open, Open Dashboard and Quit, and a later start asking for the window.
#include "tests/ui/UiTestSupport.h"

#include "zvservices/cloud/ZVServiceProtocol.h"
#include "zvservices/foundation/ZVCredentialManager.h"
#include "zvservices/foundation/ZVPreferencesManager.h"
#include "zvservices/foundation/ZVSecretStore.h"
#include "zvservices/foundation/ZVUserDefaults.h"
#include "zvservices/ui/AppDelegate.h"
#include "zvservices/ui/ZVAboutViewController.h"
#include "zvservices/ui/ZVAccountViewController.h"
#include "zvservices/ui/ZVButton.h"
#include "zvservices/ui/ZVMainWindowController.h"
#include "zvservices/ui/ZVPreferencesViewController.h"
#include "zvservices/ui/ZVTrayStatusItem.h"
#include "zvservices/ui/ZVWorkspace.h"

#include "zvconfig.h"

#include <QAction>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <memory>
#include <thread>

using namespace zvservices;
using namespace zvtest;

namespace {

// Passed to the delegate as helperPath. It is expected on the Exec line of the autostart entry and
// is given to ZVPreferencesManager when the stored settings are read back.
const QString kHelper = QStringLiteral("/opt/zv/bin/ZvServicesHelper");

// The engine as the delegate sees it: keeps the start-up completion and says whether a module uploads.
struct FakeEngine : ZVAppEngine {
    // Held by the test and by every engine the factory makes, so it outlives each delegate that
    // start() replaces. synching is atomic because isSynching may be read off the test's thread.
    struct Shared {
        DeviceListCompletion completion;
        std::atomic<bool> synching{false};
        int storageCleanerStarts = 0;
        int firmwareDownloads = 0;
    };
    explicit FakeEngine(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
    // Stores the start-up completion without calling it, so tests can report any result, from any
    // thread, whenever they choose.
    void updateDeviceList(DeviceListCompletion completion) override { shared->completion = std::move(completion); }
    void startStorageCleaner() override { ++shared->storageCleanerStarts; }
    void downloadLatestFirmware(const std::shared_ptr<ZVPreferencesManagerProtocol> &) override {
        ++shared->firmwareDownloads;
    }
    bool isSynching() override { return shared->synching; }
    std::shared_ptr<Shared> shared;
};

// Records the pictures the delegate gives the status item.
struct RecordingStatusItem : ZVStatusItem {
    // Each image set is appended to the test's lists, so the order of frames can be compared.
    QStringList *images;
    QStringList *alternates;
    RecordingStatusItem(QStringList *i, QStringList *a) : images(i), alternates(a) {}
    void setImage(const QString &name) override { *images << name; }
    void setAlternateImage(const QString &name) override { *alternates << name; }
};

struct CountingUpdateChecker : ZVUpdateChecker {
    int *checks;
    explicit CountingUpdateChecker(int *c) : checks(c) {}
    void checkForUpdatesInBackground() override { ++*checks; }
};

// For example, {1, 2} gives "zv-logo-p1" and "zv-logo-p2".
QStringList frames(std::initializer_list<int> numbers) {
    QStringList names;
    for (int n : numbers)
        names << QStringLiteral("zv-logo-p%1").arg(n);
    return names;
}

class AppDelegateTest : public TemporaryHome {
protected:
    // Recording collects the images set. None makes the factory return nullptr, so there is no
    // status item. Real builds the actual tray item with its menu.
    enum class Tray { Recording, None, Real };

    // The delegate is destroyed before the opener is cleared, so nothing it does on teardown
    // reaches a stale lambda.
    void TearDown() override {
        delegate.reset();
        ZVWorkspace::setUrlOpener(nullptr);
        TemporaryHome::TearDown();
    }

    // A start of the application as main() makes it, with the test's peers.
    void start(Tray tray = Tray::Recording, int frameIntervalMs = 300) {
        // The previous delegate is destroyed first, so two never exist at once. The same secret
        // store and engine state carry over between starts.
        delegate.reset();
        AppDelegate::Options options;
        options.secretStore = secrets;
        options.helperPath = kHelper;
        // Each start gets a new engine over the same shared state.
        options.engineFactory = [this] { return std::make_unique<FakeEngine>(engine); };
        options.statusItemFactory = [this, tray](AppDelegate &) -> std::unique_ptr<ZVStatusItem> {
            switch (tray) {
            case Tray::Recording:
                return std::make_unique<RecordingStatusItem>(&images, &alternates);
            case Tray::Real:
                return std::make_unique<ZVTrayStatusItem>();
            case Tray::None:
                break;
            }
            return nullptr;
        };
        options.updateChecker = std::make_unique<CountingUpdateChecker>(&updateChecks);
        // Counts quits instead of ending the process.
        options.terminate = [this] { ++terminations; };
        // The default of 300 ms is the interval the animation test checks. Tests pass 2 or 5 ms to
        // let the timer run fast.
        options.syncProgressIntervalMs = frameIntervalMs;
        options.setUpLogOutputs = false;
        delegate = std::make_unique<AppDelegate>(std::move(options));
        delegate->applicationDidFinishLaunching();
    }

    // Saves through the delegate's own credential manager, so the delegate sees the user as signed
    // in.
    void signIn() {
        ZVUser user;
        user.identifier = 1;
        user.username = QStringLiteral("coach@example.org");
        user.email = user.username;
        ASSERT_TRUE(delegate->credentialMgr()->saveCredential(user, QStringLiteral("pw")));
        ASSERT_TRUE(delegate->credentialMgr()->isUserSignedIn());
    }

    // Goes through the notification center's main-thread posting, so tests wait or spin before
    // checking the effect.
    void post(const char *name) {
        ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(name));
    }

    std::shared_ptr<ZVMemorySecretStore> secrets = std::make_shared<ZVMemorySecretStore>();
    std::shared_ptr<FakeEngine::Shared> engine = std::make_shared<FakeEngine::Shared>();
    std::unique_ptr<AppDelegate> delegate;
    QStringList images;
    QStringList alternates;
    int updateChecks = 0;
    int terminations = 0;
};

// A first start turns on all four settings, sets the update interval to 3600, and runs one update
// check.
TEST_F(AppDelegateTest, FirstStartSwitchesTheSettingsOnAndRegistersTheHelper) {
    start();
    ZVPreferencesManager &prefs = *delegate->prefMgr();
    EXPECT_TRUE(prefs.getAutoSync());
    EXPECT_TRUE(prefs.getAutoStart());
    EXPECT_TRUE(prefs.getAutoStore());
    EXPECT_TRUE(prefs.getAutoUpdate());
    EXPECT_EQ(prefs.getAutoUpdateInterval(), 3600);
    EXPECT_EQ(updateChecks, 1);

    QFile entry(ZVPreferencesManager::autostartEntryPath());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly)) << entry.fileName().toStdString();
    // The newlines on both sides make only a whole Exec line equal to kHelper match.
    EXPECT_TRUE(entry.readAll().contains("\nExec=" + kHelper.toUtf8() + "\n"));

    // The rest of the start-up: the window is shown, the engine's cleaner and download started.
    EXPECT_TRUE(delegate->mainWindow()->isVisible());
    EXPECT_EQ(delegate->mainWindow()->currentViewController(), delegate->mainWindow()->accountViewCtrl());
    EXPECT_EQ(engine->storageCleanerStarts, 1);
    EXPECT_EQ(engine->firmwareDownloads, 1);
    EXPECT_EQ(images, QStringList{"zv-logo"});
    EXPECT_EQ(alternates, QStringList{"zv-logo-highlighted"});
}

// For each setting, the settings file is removed so the next start counts as a first start. That
// one setting is turned off, and a second start must keep it off while the others stay on.
TEST_F(AppDelegateTest, ASettingTurnedOffStaysOffAtTheNextStart) {
    struct Case {
        const char *name;
        std::function<void(ZVPreferencesManager &)> turnOff;
        std::function<bool(ZVPreferencesManager &)> get;
    };
    const Case cases[] = {
        {"Auto Sync", [](auto &p) { p.setAutoSync(false); }, [](auto &p) { return p.getAutoSync(); }},
        {"Auto Start", [](auto &p) { p.setAutoStart(false); }, [](auto &p) { return p.getAutoStart(); }},
        {"Auto Store", [](auto &p) { p.setAutoStore(false); }, [](auto &p) { return p.getAutoStore(); }},
        {"automatic update checks", [](auto &p) { p.setAutoUpdate(false); }, [](auto &p) { return p.getAutoUpdate(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(ZVUserDefaults::settingsFilePath());
        start();
        c.turnOff(*delegate->prefMgr());
        // Reset so only the checks made by the second start are counted.
        updateChecks = 0;
        start();
        ZVPreferencesManager &prefs = *delegate->prefMgr();
        EXPECT_FALSE(c.get(prefs));
        for (const Case &other : cases) {
            if (&other != &c) {
                EXPECT_TRUE(other.get(prefs)) << other.name;
            }
        }
        // The autostart entry exists exactly when Auto Start is on.
        EXPECT_EQ(QFile::exists(ZVPreferencesManager::autostartEntryPath()), prefs.getAutoStart());
        EXPECT_EQ(updateChecks, prefs.getAutoUpdate() ? 1 : 0);
    }
}

TEST_F(AppDelegateTest, UnauthorizedAtStartUpSignsOutOnce) {
    start();
    signIn();
    NotificationCounter signOuts(kOnSignOut);
    // About is selected so the test can see that the sign-out brings the account tab back.
    delegate->mainWindow()->selectAbout();
    ASSERT_TRUE(engine->completion);

    // Reported twice, from a worker thread: the second finds nobody signed in.
    std::thread worker([completion = engine->completion] {
        const ZVServiceError unauthorized =
            zvapiusb::ZvError(kZVServiceErrorDomain, ZVServiceErrorUnauthorized, "Unauthorized");
        completion(unauthorized);
        completion(unauthorized);
    });
    worker.join();
    // Waiting for at least one, then spinning 50 ms, lets a duplicate sign-out show up before the
    // count is checked.
    ASSERT_TRUE(waitFor([&] { return signOuts.count() >= 1; }));
    spin(50ms);
    EXPECT_EQ(signOuts.count(), 1);
    EXPECT_FALSE(delegate->credentialMgr()->isUserSignedIn());
    EXPECT_EQ(delegate->mainWindow()->currentViewController(), delegate->mainWindow()->accountViewCtrl());

    // With nobody signed in, logout must not announce a sign-out.
    delegate->logout();  // nobody signed in: nothing happens
    spin(50ms);
    EXPECT_EQ(signOuts.count(), 1);
}

TEST_F(AppDelegateTest, OtherErrorsAtStartUpKeepTheUserSignedIn) {
    start();
    signIn();
    NotificationCounter signOuts(kOnSignOut);
    // Each error is reported in turn, followed by a success (nullopt), and the user must stay
    // signed in through all of them.
    const zvapiusb::ZvError errors[] = {
        {"com.drelmontlabs.deviceManager", 2, "Device ZV1 not found"},
        {kZVNetworkErrorDomain, 2, "code 2 of the network"},
        {kZVServiceErrorDomain, ZVServiceErrorNoData, "No data returned from server"},
        {kZVServiceErrorDomain, 401, "Error: Unauthorized, (null)"},
    };
    for (const auto &error : errors)
        engine->completion(error);
    engine->completion(std::nullopt);
    spin(100ms);
    EXPECT_EQ(signOuts.count(), 0);
    EXPECT_TRUE(delegate->credentialMgr()->isUserSignedIn());
}

// Frame 1 is shown at once, then each update moves on and wraps after 6. Seven updates give 2, 3,
// 4, 5, 6, 1, 2.
TEST_F(AppDelegateTest, UploadAnimationRunsTheSixFramesFromTheFirstAtOnce) {
    start();
    images.clear();
    delegate->onDeviceSyncStarted();
    EXPECT_EQ(images, frames({1}));  // at once, before the timer's first tick
    EXPECT_TRUE(delegate->isSyncProgressTimerStarted());
    ASSERT_TRUE(delegate->syncTimer());
    EXPECT_EQ(delegate->syncTimer()->interval(), 300);
    EXPECT_TRUE(delegate->syncTimer()->isActive());

    for (int i = 0; i < 7; ++i)
        delegate->updateSyncProgress();
    EXPECT_EQ(images, frames({1, 2, 3, 4, 5, 6, 1, 2}));

    // Another start while running keeps the frame index.
    delegate->onDeviceSyncStarted();
    delegate->updateSyncProgress();
    EXPECT_EQ(images, frames({1, 2, 3, 4, 5, 6, 1, 2, 3}));
    EXPECT_EQ(alternates, QStringList{"zv-logo-highlighted"});  // not touched while animating
}

// With a 2 ms interval the timer alone drives the frames, after the posted start notification.
TEST_F(AppDelegateTest, UploadAnimationFollowsItsTimer) {
    start(Tray::Recording, 2);
    images.clear();
    post(kOnDeviceSyncStart);
    ASSERT_TRUE(waitFor([&] { return images.size() >= 8; }));
    EXPECT_EQ(images.mid(0, 8), frames({1, 2, 3, 4, 5, 6, 1, 2}));
}

TEST_F(AppDelegateTest, UploadAnimationStopsOnlyWhenNoModuleUploads) {
    start(Tray::Recording, 5);
    post(kOnDeviceSyncStart);
    ASSERT_TRUE(waitFor([&] { return delegate->isSyncProgressTimerStarted(); }));

    // isSynching reports true, so a done notification must leave the timer running.
    engine->synching = true;  // a second module still uploads
    post(kOnDeviceSyncDone);
    spin(50ms);
    EXPECT_TRUE(delegate->isSyncProgressTimerStarted());
    ASSERT_TRUE(delegate->syncTimer());
    EXPECT_TRUE(delegate->syncTimer()->isActive());

    engine->synching = false;
    // Cleared so the check below shows the stop itself sets the highlighted image again.
    alternates.clear();
    post(kOnDeviceSyncDone);
    ASSERT_TRUE(waitFor([&] { return !delegate->isSyncProgressTimerStarted(); }));
    EXPECT_EQ(delegate->syncTimer(), nullptr);
    EXPECT_EQ(images.last(), "zv-logo");
    EXPECT_EQ(alternates, QStringList{"zv-logo-highlighted"});
    const qsizetype shown = images.size();
    // The stopped timer adds no further frames.
    spin(50ms);  // no frame after the stop
    EXPECT_EQ(images.size(), shown);
}

// Without a status item, the animation timer still starts, and the window's own buttons open the
// dashboard and quit.
TEST_F(AppDelegateTest, WithoutATrayTheWindowQuitsAndOpensTheDashboard) {
    start(Tray::None);
    ASSERT_EQ(delegate->statusItem(), nullptr);
    QList<QUrl> opened;
    ZVWorkspace::setUrlOpener([&](const QUrl &url) {
        opened << url;
        return true;
    });

    // The animation has nothing to show but keeps its state.
    post(kOnDeviceSyncStart);
    ASSERT_TRUE(waitFor([&] { return delegate->isSyncProgressTimerStarted(); }));

    delegate->mainWindow()->buttonOpenDashboard->click();
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0], QUrl(QString::fromUtf8(zvconfig::kDashboardUrl)));
    EXPECT_EQ(terminations, 0);
    delegate->mainWindow()->buttonQuit->click();
    EXPECT_EQ(terminations, 1);
}

TEST_F(AppDelegateTest, TheStatusMenuOpensTheWindowTheDashboardAndQuits) {
    start(Tray::Real);
    auto *tray = dynamic_cast<ZVTrayStatusItem *>(delegate->statusItem());
    ASSERT_TRUE(tray);
    QStringList titles;
    // Separators are skipped, so only the three titled actions are compared.
    for (QAction *action : tray->menu()->actions())
        if (!action->isSeparator())
            titles << action->text();
    EXPECT_EQ(titles, (QStringList{"Open ZvServices", "Open Dashboard", "Quit"}));

    QList<QUrl> opened;
    ZVWorkspace::setUrlOpener([&](const QUrl &url) {
        opened << url;
        return true;
    });
    // Open must show the window again after it is closed.
    delegate->mainWindow()->close();
    ASSERT_FALSE(delegate->mainWindow()->isVisible());
    tray->menuItemOpen->trigger();
    EXPECT_TRUE(delegate->mainWindow()->isVisible());
    tray->menuItemOpenDashboard->trigger();
    EXPECT_EQ(opened, QList<QUrl>{QUrl(QString::fromUtf8(zvconfig::kDashboardUrl))});
    EXPECT_EQ(terminations, 0);
    tray->menuItemQuit->trigger();
    EXPECT_EQ(terminations, 1);
}

// Each of the three quit paths must store the server address that was typed, and also the API
// version still being edited in the focused field.
TEST_F(AppDelegateTest, QuitKeepsWhatAnEditedSettingsFieldShows) {
    const struct {
        const char *path;
        Tray tray;
        std::function<void(AppDelegate &, QLineEdit *)> quit;
    } paths[] = {
        {"the window's Quit", Tray::None, [](AppDelegate &d, QLineEdit *) { d.mainWindow()->buttonQuit->click(); }},
        {"Ctrl+Q in the field", Tray::None,
         [](AppDelegate &, QLineEdit *field) { QTest::keyClick(field, Qt::Key_Q, Qt::ControlModifier); }},
        {"the status menu's Quit", Tray::Real,
         [](AppDelegate &d, QLineEdit *) {
             dynamic_cast<ZVTrayStatusItem *>(d.statusItem())->menuItemQuit->trigger();
         }},
    };
    int quits = 0;
    for (const auto &p : paths) {
        SCOPED_TRACE(p.path);
        start(p.tray);
        ZVMainWindowController *window = delegate->mainWindow();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        window->selectPreferences();
        ZVPreferencesViewController *tab = window->preferencesViewCtrl();
        // An address typed and the version changed, the focus still in the version's field.
        const QString server = QStringLiteral("https://cloud%1.example.org/api/").arg(quits);
        tab->textFieldServerUrl->setFocus();
        tab->textFieldServerUrl->selectAll();
        QTest::keyClicks(tab->textFieldServerUrl, server);
        tab->textFieldApiVersion->setFocus();
        tab->textFieldApiVersion->selectAll();
        QTest::keyClicks(tab->textFieldApiVersion, QStringLiteral("4.3.%1").arg(quits));
        // The version is not stored before the quit, so the check afterwards shows the quit saved
        // it.
        ASSERT_NE(ZVPreferencesManager(kHelper).getApiVersion(), QStringLiteral("4.3.%1").arg(quits));
        p.quit(*delegate, tab->textFieldApiVersion);
        EXPECT_EQ(terminations, ++quits);
        // A new manager for the helper reads back what was written to the stored settings.
        ZVPreferencesManager stored(kHelper);
        EXPECT_EQ(stored.getServerUrl(), server);
        EXPECT_EQ(stored.getApiVersion(), QStringLiteral("4.3.%1").arg(quits - 1));
        delegate.reset();
    }
}

TEST_F(AppDelegateTest, ALaterStartShowsTheWindowAndKeepsItsTab) {
    start();
    ZVMainWindowController *window = delegate->mainWindow();
    window->selectAbout();
    window->close();
    ASSERT_FALSE(window->isVisible());
    // With the window hidden, the reopen call shows it and returns false. Once the window is
    // visible it returns true, and the About tab is kept throughout.
    EXPECT_FALSE(delegate->applicationShouldHandleReopen());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->currentViewController(), window->aboutViewCtrl());
    EXPECT_TRUE(delegate->applicationShouldHandleReopen());
    EXPECT_TRUE(window->isVisible());
}

}  // namespace
