// Screenshots of the device tab in the real window: zv_device_list_screenshots <folder>. Started
// by scripts/screenshots on a virtual X server (or with QT_QPA_PLATFORM=offscreen). The
// application runs as main() starts it, in temporary XDG folders, with its engine on emulated
// modules and against the mock cloud; the account signs in through the Account tab.
//  - Two modules: their sessions are stored and uploaded (one upload refused), then the table
//    and the assignment screen (one assignment still waiting for its module) are saved.
//  - A third module, plugged with automatic uploads off: its sessions are stored, two of them are
//    uploaded with "Sync Now" (one refused), and its detail is saved; then unplugged; then
//    plugged again with a newer firmware package on disk, which is offered, and its update,
//    running (the detail, then the table with the module's row), and completed once the module
//    has restarted with the new firmware; then an update to a still newer package that the
//    module's boot loader refuses (it comes back with the firmware it had).
#include "tests/support/emulator/FakeModuleDiscovery.h"
#include "tests/support/emulator/ModuleEmulator.h"
#include "tests/support/fixtures/FirmwareFixtures.h"
#include "tests/support/fixtures/SdImageFixtures.h"
#include "tests/support/fixtures/SessionKeyFixtures.h"
#include "tests/support/mockcloud/MockCloud.h"
#include "tests/support/testutils/EventLoopWait.h"
#include "tests/ui/EmulatedEngine.h"

#include "zvservices/cloud/ZVDataLookup.h"
#include "zvservices/engine/ZVEncryptor.h"
#include "zvservices/foundation/ZVCredentialManager.h"
#include "zvservices/foundation/ZVHelper.h"
#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/foundation/ZVPreferencesManager.h"
#include "zvservices/foundation/ZVSecretStore.h"
#include "zvservices/ui/AppDelegate.h"
#include "zvservices/ui/MessageBoxViewController.h"
#include "zvservices/ui/ZVAccountViewController.h"
#include "zvservices/ui/ZVAssignDeviceTableModel.h"
#include "zvservices/ui/ZVAssignUserToDeviceViewController.h"
#include "zvservices/ui/ZVDeviceActionFlows.h"
#include "zvservices/ui/ZVMainWindowController.h"
#include "zvservices/ui/ZVZorvalinListModel.h"
#include "zvservices/ui/ZVZorvalinsViewController.h"

#include "zvapiusb/device/ZorvalinUSBDeviceManager.h"

#include "zvconfig.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QWindow>

#include <cstdio>
#include <functional>
#include <list>
#include <memory>

using namespace zvservices;
using namespace std::chrono_literals;
using zvtest::spin;
using zvtest::waitFor;

namespace {

int failures = 0;

void save(QWidget *window, const QString &path) {
    spin(400ms);
    if (!window->grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        ++failures;
        return;
    }
    std::printf("%s\n", qPrintable(path));
}

bool require(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "%s\n", what);
        ++failures;
    }
    return ok;
}

// An emulated module with its identity, battery byte, default user, sessions and firmware.
struct Module {
    Module(const std::string &serial, uint8_t battery, uint32_t user, const std::vector<uint32_t> &sessionUsers,
           const std::string &firmware = "3.4.5") {
        emulator.withState([&](zvtest::EmulatedModuleState &s) {
            s.info = "ZV-M1," + serial + ",2.1," + firmware + ",0123456789AB";
            s.battery = battery;
            s.defaultUser = user;
        });
        zvtest::SdImageBuilder builder(100);
        zvtest::SdSessionSpec spec;
        spec.pageCount = 6;
        for (std::size_t i = 0; i < sessionUsers.size(); ++i) {
            spec.startTime = zvtest::deviceTimeOf(2024, 3, 1, 9) + i * 86400ull * 256;
            spec.userId = sessionUsers[i];
            builder.addSession(spec);
        }
        emulator.setSdImage(builder.image(), builder.firstPage());
        emulator.start();
    }
    zvtest::ModuleEmulator emulator;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    QTemporaryDir home;
    for (const char *var : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        qputenv(var, (home.path() + "/" + var).toUtf8());
    zvtest::MockCloud mock(zvconfig::kApiKey, zvconfig::kApiSecret);
    if (!mock.ok() || !mock.setState(zvtest::emulatedCloudState())) {
        std::fprintf(stderr, "the mock cloud did not start\n");
        return 1;
    }
    // The second record creation is refused: one session of the second module fails.
    mock.failNthRequest("POST", "/api/record/", 4, 500, "{}");
    qputenv("ZV_SERVER_URL", QByteArray::fromStdString(mock.serverUrl()));
    qputenv("ZV_TIME_HOST_URL", QByteArray::fromStdString(mock.timeHostUrl()));
    qputenv("ZV_FW_FILE_URL", QByteArray::fromStdString(mock.baseUrl() + "/firmware/"));
    const zvfixtures::RsaKeyPair keys = zvfixtures::generateRsaKeyPair(2048);
    const QString keyPath = home.path() + "/public.pem";
    zvfixtures::writeFixtureFile(keyPath, keys.publicKeyPem);
    ZVEncryptor::setPublicKeyPath(keyPath);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ZvServices"));
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);

    auto source = std::make_unique<zvtest::FakeModuleDiscovery>();
    zvtest::FakeModuleDiscovery *bus = source.get();
    auto registry = std::make_unique<zvapiusb::ZorvalinUSBDeviceManager>(std::move(source));
    registry->start();

    std::shared_ptr<ZVDeviceManager> manager;
    ZVZorvalinListViewController *list = nullptr;
    std::unique_ptr<AppDelegate> delegate;
    {
        AppDelegate::Options options;
        options.secretStore = std::make_shared<ZVMemorySecretStore>();
        options.setUpLogOutputs = false;
        options.terminate = [] {};
        options.statusItemFactory = [](AppDelegate &) { return nullptr; };
        options.engineFactory = [&] {
            zvtest::EmulatedEngine::Hooks hooks;
            hooks.options.registry = registry.get();
            hooks.options.sleepManager = SleepManager::create(QStringLiteral("unix:path=/nonexistent/zv-screenshots"));
            hooks.options.executor.networkDate = [](std::function<void(std::optional<QDateTime>)> answer) {
                answer(QDateTime::currentDateTimeUtc());
            };
            hooks.madeManager = [&](const std::shared_ptr<ZVDeviceManager> &m) { manager = m; };
            hooks.madeList = [&](ZVZorvalinListViewController *l) { list = l; };
            return std::make_unique<zvtest::EmulatedEngine>(std::move(hooks));
        };
        delegate = std::make_unique<AppDelegate>(std::move(options));
    }
    delegate->applicationDidFinishLaunching();
    ZVMainWindowController *window = delegate->mainWindow();
    if (!require(waitFor([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }),
                 "the window was never shown"))
        return 1;

    // Two modules: the first charged with three sessions, the second charging with two.
    std::list<Module> modules;
    modules.emplace_back("ZV0000000000000042", 0xE4, 11, std::vector<uint32_t>{11, 12, 13});
    modules.emplace_back("ZV0000000000000043", 0x80 | 72, 13, std::vector<uint32_t>{13, 12});
    uint32_t location = 0x14200000;
    for (Module &m : modules) {
        bus->plug(zvtest::FakeModuleDiscovery::normalModule(m.emulator.path(), location));
        location += 0x00100000;
    }

    window->selectAccount();
    ZVAccountViewController *account = window->accountViewCtrl();
    account->textFieldUsername->setText(QStringLiteral("casey@example.org"));
    account->secureTextFieldPassword->setText(QStringLiteral("s3cret pw"));
    account->buttonSignIn->click();
    if (!require(waitFor([&] { return delegate->credentialMgr()->isUserSignedIn() && list; }), "no sign-in"))
        return 1;
    require(waitFor([&] {
                const auto devices = manager->getDevices();
                return devices.size() == 2 &&
                       std::all_of(devices.begin(), devices.end(),
                                   [](const auto &d) { return d->isConnected() && d->sessions().size() >= 2; }) &&
                       !manager->isStoringSessions() && !manager->isSynching();
            }),
            "the modules' sessions were not stored and uploaded");
    require(waitFor([] { return ZVDataLookup::sharedInstance().areUsersLoaded(); }), "no users");
    window->selectZorvalin();
    list->onBackClick();
    save(window, out + "/devices-list.png");

    // The assignment screen: Ben dragged onto the first module, which has not answered yet.
    modules.front().emulator.setPlanner([](const zvtest::EmulatedQuery &q, int) {
        zvtest::ReplyPlan plan;
        plan.drop = q.letter == 'U' && q.isSet();
        return plan;
    });
    list->buttonAssign->click();
    ZVAssignUserToDeviceViewController *assign = list->assignDeviceUserCtrl();
    require(waitFor([&] { return !assign->isLoadingTeams() && assign->deviceModel()->rowCount() == 2; }),
            "the assignment screen did not fill");
    assign->onAssignDefaultUserStart(QStringLiteral("ZV0000000000000042"), 12);
    save(window, out + "/devices-assign.png");

    // The third module's detail: stored, two sessions uploaded by hand, one of them refused.
    list->onBackClick();
    delegate->prefMgr()->setAutoSync(false);
    const QString third = QStringLiteral("ZV0000000000000044");
    const auto plugThird = [&](const std::string &firmware) {
        modules.emplace_back(third.toStdString(), 0x80 | 64, 12, std::vector<uint32_t>{11, 12, 13, 11, 12}, firmware);
        bus->plug(zvtest::FakeModuleDiscovery::normalModule(modules.back().emulator.path(), 0x14400000));
        return require(waitFor([&] {
                           for (const auto &d : manager->getDevices())
                               if (d->serial() == third)
                                   return d->isConnected() && d->sessions().size() == 5 && d->defaultUserId() &&
                                          !manager->isStoringSessionsForDevice(d);
                           return false;
                       }),
                       "the third module's sessions were not stored");
    };
    const auto recordOf = [&] {
        for (const auto &d : manager->getDevices())
            if (d->serial() == third)
                return d;
        return std::shared_ptr<ZVDeviceInfo>();
    };
    if (!plugThird("1.2.0"))
        return 1;
    list->showDetail(recordOf());
    auto *detail = qobject_cast<ZVZorvalinsViewController *>(list->detailCtrl());
    auto *table = detail->findChild<QTableView *>(QStringLiteral("tableViewSessions"));
    auto *box = detail->findChild<MessageBoxViewController *>(QStringLiteral("mbCtrl"));
    mock.failNthRequest("POST", "/api/record/", 2, 500, "{}");
    for (int row : {1, 2}) {
        QMenu *menu = detail->showSessionMenu(table->visualRect(detail->sessionModel()->index(row, 0)).center());
        menu->actions()[0]->trigger();  // Sync Now
        menu->close();
    }
    require(waitFor([&] {
                int synced = 0, failed = 0;
                for (const auto &session : recordOf()->sessions()) {
                    synced += session->syncStatus() == ZVSessionSyncStatusSynced;
                    failed += session->syncStatus() == ZVSessionSyncStatusSyncFailed;
                }
                return synced == 1 && failed == 1 && !manager->isSynching();
            }),
            "the uploads by hand did not end");
    save(window, out + "/device-detail-sessions.png");

    // Unplugged: the detail stays, its module disconnected.
    modules.back().emulator.unplug();
    bus->unplug("fake " + modules.back().emulator.path());
    require(waitFor([&] { return !recordOf()->isConnected(); }), "the third module was not unplugged");
    save(window, out + "/device-detail-disconnected.png");

    // Plugged again, with a newer package on disk: the offer as the device tab is shown again.
    QDir().mkpath(ZVHelper::firmwareFolderPath());
    require(zvfixtures::writeFixtureFile(ZVHelper::firmwareFolderPath() + "/zorvalin_1_3_0.zff",
                                         zvfixtures::samplePackage(QStringLiteral("1.3.0"))),
            "the firmware package was not written");
    if (!plugThird("1.2.0"))
        return 1;
    window->selectZorvalin();
    require(waitFor([&] { return detail->isMessageShown() && box->cancelButton->isVisible(); }), "no firmware offer");
    save(window, out + "/device-detail-update-offer.png");

    // Accepted: the images are written (slowly here) while the module stays connected.
    modules.back().emulator.setPlanner([](const zvtest::EmulatedQuery &q, int) {
        zvtest::ReplyPlan plan;
        if (q.letter >= '0' && q.letter <= '5')
            plan.delay = std::chrono::milliseconds(150);
        return plan;
    });
    box->okButton->click();
    ZVDeviceActionFlows *flows = list->actionFlows();
    require(waitFor([&] { return flows->state(third) == ZVDeviceActionFlow::State::Updating; }), "no update");
    spin(1500ms);
    window->selectZorvalin();  // shown again meanwhile: still running
    save(window, out + "/device-detail-update-running.png");
    // The table meanwhile: the module's row says so, its Identify held.
    list->onBackClick();
    save(window, out + "/devices-list-update-running.png");
    list->showDetail(recordOf());

    // Once written, the module restarts and comes back with that firmware; the update ends so.
    const auto restartsWith = [&](const std::string &firmware, ZVDeviceActionFlow::State outcome) {
        require(waitFor([&] { return flows->state(third) == ZVDeviceActionFlow::State::Restarting; }, 120s),
                "the update did not succeed");
        modules.back().emulator.unplug();
        bus->unplug("fake " + modules.back().emulator.path());
        require(waitFor([&] { return !recordOf()->isConnected(); }), "the module did not restart");
        return plugThird(firmware) &&
               require(waitFor([&] { return flows->state(third) == outcome; }), "the update did not end so");
    };

    // Written and restarted with the new firmware: completed.
    modules.back().emulator.setPlanner(nullptr);
    if (!restartsWith("1.3.0", ZVDeviceActionFlow::State::Succeeded))
        return 1;
    save(window, out + "/device-detail-update-completed.png");
    box->okButton->click();

    // A still newer package, updated with the Update button; the module's boot loader refuses the
    // written images and the module comes back with 1.3.0.
    require(zvfixtures::writeFixtureFile(ZVHelper::firmwareFolderPath() + "/zorvalin_1_4_0.zff",
                                         zvfixtures::samplePackage(QStringLiteral("1.4.0"))),
            "the second firmware package was not written");
    auto *update = detail->findChild<QPushButton *>(QStringLiteral("buttonUpdate"));
    require(waitFor([&] { return detail->isMessageShown() || update->isEnabled(); }), "Update stayed disabled");
    if (!detail->isMessageShown())
        update->click();  // (unless the package was offered by itself meanwhile)
    box->okButton->click();
    if (!restartsWith("1.3.0", ZVDeviceActionFlow::State::Failed))
        return 1;
    save(window, out + "/device-detail-update-refused.png");
    box->okButton->click();

    ZVLogger::sharedInstance().flush();
    delegate.reset();
    manager.reset();
    registry->terminate();
    modules.clear();
    return failures == 0 ? 0 : 1;
}
