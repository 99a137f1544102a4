// The device detail screen over the real engine: the device manager with its session storers and
// uploads, modules on the module emulator, the cloud client against the mock cloud. The test
// stands in for the device list: it shows the detail for the module's record and shows it again
// on "OnDeviceListChanged" and "OnSessionListChangedForDevice", as the list does.
#include "tests/support/emulator/FakeModuleDiscovery.h"
#include "tests/support/emulator/ModuleEmulator.h"
#include "tests/support/fixtures/FirmwareFixtures.h"
#include "tests/support/fixtures/SdImageFixtures.h"
#include "tests/support/fixtures/SessionKeyFixtures.h"
#include "tests/support/mockcloud/FakeAccountStores.h"
#include "tests/support/mockcloud/MockCloud.h"
#include "tests/support/systemfakes/DeviceManagerSetup.h"
#include "tests/support/systemfakes/FakeReachability.h"
#include "tests/support/testutils/HeldFirmwareFlash.h"
#include "tests/ui/CapturedLog.h"
#include "tests/ui/DetailTestSupport.h"

#include "zvservices/foundation/ZVNotificationCenter.h"

#include "zvapiusb/device/ZorvalinUSBDeviceManager.h"
#include "zvapiusb/firmware/ZorvalinFirmwareUpdate.h"
#include "zvapiusb/firmware/ZorvalinUSBDeviceFirmware.h"
#include "zvservices/cloud/ZVDataLookup.h"
#include "zvservices/cloud/ZVNetworkTime.h"
#include "zvservices/cloud/ZVService.h"
#include "zvservices/engine/ZVDeviceManager.h"
#include "zvservices/engine/ZVEncryptor.h"
#include "zvservices/engine/ZVSessionFileRepository.h"
#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/ui/MessageBoxViewController.h"
#include "zvservices/ui/ZVDeviceActionFlows.h"
#include "zvservices/ui/ZVFolderRevealer.h"
#include "zvservices/ui/ZVZorvalinsViewController.h"

#include "zvconfig.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QTimeZone>
#include <QVBoxLayout>

using namespace zvservices;
using namespace zvtest;
using namespace std::chrono_literals;

namespace {

// The serial the emulated module reports, which record() uses to find the module among the
// manager's devices.
const QString kSerial = QStringLiteral("ZV0000000000000042");
// The bus location the fake discovery reports for each plugged module.
constexpr uint32_t kLocation = 0x14200000;

QByteArray json(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

QJsonObject cloudUser(int id, const QString &first, const QString &last) {
    return QJsonObject{{"id", id},
                       {"first_name", first},
                       {"last_name", last},
                       {"username", QStringLiteral("user%1@example.org").arg(id)},
                       {"resource_uri", QStringLiteral("/api/user/%1/").arg(id)}};
}

// Settings against the mock cloud: storing on unless the test says, uploading after storing off.
class Preferences : public FakePreferences {
public:
    // Public so a test can turn storing off before it plugs a module.
    bool autoStore = true;
    bool getAutoStore() override { return autoStore; }
    // Auto-sync is always off, so uploads happen only when a test asks for them through Sync Now
    // or SYNC.
    bool getAutoSync() override { return false; }
};

// One emulated module in normal mode.
struct Module {
    // Starts the emulator and writes the module's info line with kSerial and the given firmware.
    // The default user is 11, the cloud's Maya Lindqvist. The setup callback runs last, so it can
    // override any of these, such as the default user.
    explicit Module(const QString &firmware, const std::function<void(EmulatedModuleState &)> &setup = {}) {
        EXPECT_TRUE(emulator.start());
        emulator.withState([&](EmulatedModuleState &s) {
            s.info = "ZV-M2," + kSerial.toStdString() + ",3.1," + firmware.toStdString() + ",0123456789AB";
            s.defaultUser = 11;
            if (setup)
                setup(s);
        });
    }
    // Counts the received queries with that command letter over the emulator's whole life, so the
    // counts only grow.
    std::size_t count(uint8_t letter) const {
        std::size_t n = 0;
        for (const auto &q : emulator.receivedQueries())
            n += q.letter == letter;
        return n;
    }
    // The partition commands (the firmware's images written) answer 50 ms late from now on.
    void writeSlowly() {
        // Replaces any earlier planner. Letters '0' through '5' get a 50 ms delay, and every other
        // query is answered as planned by default.
        emulator.setPlanner([](const EmulatedQuery &q, int) {
            ReplyPlan plan;
            if (q.letter >= '0' && q.letter <= '5')
                plan.delay = 50ms;
            return plan;
        });
    }
    // The command of that letter gets an error reply from now on.
    void answerWithAnError(uint8_t letter) {
        // Also replaces any earlier planner, so it cannot be combined with writeSlowly;
        // setPlanner(nullptr) brings back normal replies.
        emulator.setPlanner([letter](const EmulatedQuery &q, int) {
            ReplyPlan plan;
            if (q.letter == letter)
                plan.errorCode = 0x0102;
            return plan;
        });
    }
    ModuleEmulator emulator;
};

// Hears the firmware updates' completions.
class UpdateListener : public ZVDeviceCommandDelegate {
public:
    // Called by the engine for each finished update; the counters are atomic so that the test's
    // waits can read them while the engine writes them.
    void onUpdateDeviceCompleted(const ZVDeviceInfo &, bool success) override {
        ++completions;
        lastSuccess = success;
    }
    std::atomic<int> completions{0};
    std::atomic<bool> lastSuccess{false};
};

class DetailEngineTest : public TemporaryHome {
protected:
    // One mock cloud and one 2048-bit key pair serve every test of the suite; each test's SetUp
    // resets the mock's state.
    static void SetUpTestSuite() {
        mock = new MockCloud(zvconfig::kApiKey, zvconfig::kApiSecret);
        keys = new zvfixtures::RsaKeyPair(zvfixtures::generateRsaKeyPair(2048));
    }
    static void TearDownTestSuite() {
        delete mock;
        mock = nullptr;
        delete keys;
        keys = nullptr;
    }

    void SetUp() override {
        TemporaryHome::SetUp();
        // Console logging is switched on once, and only when ZV_TEST_LOG is set in the
        // environment.
        if (qEnvironmentVariableIsSet("ZV_TEST_LOG") && !ZVLogger::isOn()) {
            ZVLogger::sharedInstance().addOutput(std::make_shared<ZVConsoleOutput>());
            ZVLogger::turnLogOn();
        }
        // ok() is false when the mock could not start, and the assertion then ends SetUp before
        // anything uses the mock.
        ASSERT_TRUE(mock && mock->ok()) << "the mock cloud did not start";
        ASSERT_TRUE(mock->reset());
        qputenv("ZV_TIME_HOST_URL", QByteArray::fromStdString(mock->timeHostUrl()));
        ZVNetworkTime::setTimeoutMs(15000);
        // The coach (user 1) has the same email and password as the fake credentials below, and
        // the permissions give the coach the athletes 11, 22 and 33.
        const QJsonObject coach{{"id", 1},
                                {"first_name", "Casey"},
                                {"last_name", "Coach"},
                                {"username", kEmail},
                                {"password", kPassword},
                                {"resource_uri", "/api/user/1/"}};
        QJsonArray permissions;
        for (const auto &athlete :
             {cloudUser(11, "Maya", "Lindqvist"), cloudUser(22, "Jonas", "Okafor"), cloudUser(33, "Priya", "Raman")})
            permissions.append(QJsonObject{{"user_allowed", coach}, {"user_target", athlete}});
        // No record of an earlier test stays on the cloud.
        const QJsonObject state{{"users", QJsonArray{coach}}, {"permissions", permissions}, {"records", QJsonArray{}}};
        ASSERT_TRUE(mock->setState(json(state).toStdString()));

        // The encryptor reads the public key from the temporary home; TearDown clears this path
        // again.
        QDir().mkpath(home.path() + "/keys");
        ASSERT_TRUE(zvfixtures::writeFixtureFile(home.path() + "/keys/public.pem", keys->publicKeyPem));
        ZVEncryptor::setPublicKeyPath(home.path() + "/keys/public.pem");
        fwDir = home.path() + "/firmware";
        QDir().mkpath(fwDir);
        // Only the path is handed to the screen; no file is created at it here.
        ramBsl = home.path() + "/ram_bsl.txt";

        creds = std::make_shared<FakeCredentials>();
        creds->username = QString::fromLatin1(kEmail);
        creds->password = QString::fromLatin1(kPassword);
        ZVUser me;
        me.identifier = 1;
        me.username = creds->username;
        me.firstName = QStringLiteral("Casey");
        me.lastName = QStringLiteral("Coach");
        me.uri = QStringLiteral("/api/user/1/");
        creds->user = me;
        prefs = std::make_shared<Preferences>();
        prefs->serverUrl = QString::fromStdString(mock->serverUrl());
        // The service gets the credentials and preferences first. The data lookup is reset before
        // it is given the service, so no user names are kept from an earlier test.
        service = ZVService::create();
        service->setCredentialMgr(creds);
        service->setPrefMgr(prefs);
        ZVDataLookup::sharedInstance().reset();
        ZVDataLookup::sharedInstance().setService(service);

        auto source = std::make_unique<FakeModuleDiscovery>();
        // A raw pointer is kept to plug and unplug modules; after the move below the registry owns
        // the discovery source.
        bus = source.get();
        zvapiusb::ZorvalinUSBDeviceManager::Config config;
        // Requests that allow more than 2 s get 4 s, and all others get 2 s: 3.0 gives 4 s and 0.5
        // gives 2 s.
        config.deviceOptions.timeoutPolicy = [](double seconds) -> std::chrono::microseconds {
            return seconds > 2.0 ? std::chrono::seconds(4) : std::chrono::seconds(2);
        };
        registry = std::make_unique<zvapiusb::ZorvalinUSBDeviceManager>(std::move(source), config);
        registry->start();
        // The update of the test's own: the shared one would outlive the test with its threads.
        updater = std::make_unique<zvapiusb::ZorvalinFirmwareUpdate>(zvapiusb::ZorvalinFirmwareUpdate::Environment{
            [] { return std::vector<std::shared_ptr<zvapiusb::ZorvalinHIDDevice>>{}; },
            [](const std::shared_ptr<zvapiusb::ZorvalinHIDDevice> &) {}});

        zvtest::DeviceManagerSetup options;
        options.registry = registry.get();
        options.keepAwake = [](bool) {};
        options.reachability = reachability;
        // Short retry and erase pauses keep the engine's waits brief in tests.
        options.executor.timing.retryPause = 5ms;
        options.executor.timing.erasePause = 1ms;
        // The network date is answered at once with a fixed UTC time, so no time server is needed
        // for it.
        options.executor.networkDate = [](std::function<void(std::optional<QDateTime>)> answer) {
            answer(QDateTime::fromSecsSinceEpoch(1700000000, QTimeZone::utc()));
        };
        // With holdFlashes set, each flash goes to heldFlash and keeps running until the test
        // finishes it; otherwise the test's own updater flashes the device.
        options.executor.firmwareFlasher = [this](const std::shared_ptr<zvapiusb::ZorvalinUSBDevice> &device,
                                                  const std::string &path,
                                                  std::shared_ptr<zvapiusb::ZorvalinFirmwareUpdateProtocol> delegate) {
            if (holdFlashes)
                return heldFlash.flasher()(device, path, std::move(delegate));
            return updater->flashDevice(zvapiusb::firmwareUpdateTarget(device), path, true, std::move(delegate));
        };
        manager = ZVDeviceManager::create(options.complete());
        manager->setService(service);
        manager->setCredMgr(creds);
        manager->setPrefMgr(prefs);
        // Completions of firmware updates reach the updates listener, whose counts the firmware
        // tests wait on.
        manager->subscribeToCommandNotification(updates);

        window = std::make_unique<QWidget>();
        window->resize(1000, 720);
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        // The flows and the screen are children of the window, so resetting the window in TearDown
        // destroys them.
        flows = new ZVDeviceActionFlows(window.get());
        flows->setDeviceMgr(manager);
        screen = new ZVZorvalinsViewController(window.get());
        ui = detailWidgets(screen);
        layout->addWidget(screen);
        screen->setActionFlows(flows);
        screen->setDeviceMgr(manager);
        screen->setService(service);
        screen->setCredentialMgr(creds);
        screen->setFirmwareFolder(fwDir);
        screen->setRamBslPath(ramBsl);
        window->show();

        // The device list's part: the detail follows the module's record.
        for (const char *name : {kOnDeviceListChanged, kOnSessionListChangedForDevice})
            ZVNotificationCenter::defaultCenter().addObserver(QString::fromLatin1(name), &listContext,
                                                              [this](const ZVNotification &) { followRecord(); });
        // The first device-list update, made before any module is plugged.
        manager->updateDeviceList();
    }

    void TearDown() override {
        // Clearing showing first, and then the window, makes any notification that arrives during
        // teardown return early in followRecord.
        showing = false;
        window.reset();
        // Nothing of this test may go on into the next: storing and uploads end first.
        manager->cancelAll();
        EXPECT_TRUE(waitFor([&] { return !manager->isStoringSessions() && !manager->isSynching(); }));
        spin(50ms);
        manager.reset();
        modules.clear();
        registry.reset();
        updater.reset();
        ZVDataLookup::sharedInstance().reset();
        ZVFolderRevealer::setRevealer({});
        ZVEncryptor::setPublicKeyPath(QString());
        TemporaryHome::TearDown();
    }

    // Linear scan for the kSerial record; nullptr while the module is not listed.
    std::shared_ptr<ZVDeviceInfo> record() {
        for (const auto &r : manager->getDevices())
            if (r->serial() == kSerial)
                return r;
        return nullptr;
    }
    // As the device list: while the detail shows, show it again with the module's record, unless
    // it waits for a module that is not back.
    void followRecord() {
        if (!window)
            return;  // taken down
        if (!showing)
            return;
        const auto r = record();
        // While the screen waits for the module to come back, a missing or disconnected record is
        // not shown, so the wait is not interrupted.
        if (screen->haveToWaitToReconnect() && !(r && r->isConnected()))
            return;
        show(r);
    }
    // Sets the record, unsubscribes before subscribing again so no notification arrives twice,
    // then builds the view.
    void show(const std::shared_ptr<ZVDeviceInfo> &r) {
        showing = true;
        screen->setDeviceInfo(r);
        screen->unsubscribeToNotifications();
        screen->subscribeToNotifications();
        screen->initializeView();
    }

    // Plugs a module whose card holds the three-session image and waits until its sessions are
    // read (and stored, with storing on), then shows its detail.
    Module &plug(const QString &firmware = "1.2.0", const std::function<void(EmulatedModuleState &)> &setup = {},
                 bool waitForStoring = true) {
        // Each Module sits behind a unique_ptr, so the returned reference stays valid when the
        // vector grows.
        modules.push_back(std::make_unique<Module>(firmware, setup));
        Module &m = *modules.back();
        const auto b = SdImageBuilder::threeSessions();
        // The card image is set before the plug, so the module's first read already sees the three
        // sessions.
        m.emulator.setSdImage(b.image(), b.firstPage());
        bus->plug(FakeModuleDiscovery::normalModule(m.emulator.path(), kLocation));
        // Waits until the module is connected with a known default user; with waitForStoring it
        // also waits for three stored sessions and the end of storing.
        EXPECT_TRUE(waitFor([&] {
            const auto r = record();
            return r && r->isConnected() && r->defaultUserId() &&
                   (!waitForStoring || (r->sessions().size() == 3 && !manager->isStoringSessionsForDevice(r)));
        }));
        show(record());
        return m;
    }
    void unplug(Module &m) {
        m.emulator.unplug();
        // The bus names a plugged module "fake " followed by its emulator path.
        bus->unplug("fake " + m.emulator.path());
        EXPECT_TRUE(waitFor([&] { return record() && !record()->isConnected(); }));
    }
    // The module restarts (after an update or a Restore): it leaves the bus and comes back.
    Module &restart(Module &m, const QString &firmware) {
        unplug(m);
        spin(50ms);
        // Storing is not waited for after a restart.
        return plug(firmware, {}, false);
    }

    // The display text of one cell of the screen's session model.
    QString cell(int row, int column) const {
        auto *model = screen->sessionModel();
        return model->data(model->index(row, column)).toString();
    }
    // Empty whenever no message is shown, so a test can wait on the text alone.
    QString boxText() const { return screen->isMessageShown() ? ui.mbCtrl->labelMessage->text() : QString(); }
    // Checks Update, Restore, Erase and Identify only; SYNC is checked separately where it
    // matters.
    bool actionButtonsEnabled() const {
        return ui.buttonUpdate->isEnabled() && ui.buttonRestore->isEnabled() && ui.buttonErase->isEnabled() &&
               ui.buttonIdentify->isEnabled();
    }
    // The API requests the mock received with that method and path prefix.
    int requests(const QString &method, const QString &prefix) {
        int n = 0;
        for (const auto &v : QJsonDocument::fromJson(QByteArray::fromStdString(mock->requestLog())).array()) {
            const QJsonObject e = v.toObject();
            n += e["method"].toString() == method && e["path"].toString().startsWith(prefix);
        }
        return n;
    }
    // A firmware package of that version in the firmware folder.
    bool addPackage(const QString &version) {
        // A copy, because QString::replace changes the string in place: "1.3.0" gives
        // zorvalin_1_3_0.zff.
        QString name = version;
        return zvfixtures::writeFixtureFile(fwDir + "/zorvalin_" + name.replace('.', '_') + ".zff",
                                            zvfixtures::samplePackage(version));
    }
    QMenu *menuOnRow(int row) {
        auto *table = ui.tableViewSessions;
        // Opens the session menu at the centre of the row's first cell.
        return screen->showSessionMenu(table->visualRect(screen->sessionModel()->index(row, 0)).center());
    }

    static constexpr char kEmail[] = "coach@example.org";
    static constexpr char kPassword[] = "s3cret pw";
    static inline MockCloud *mock = nullptr;
    static inline zvfixtures::RsaKeyPair *keys = nullptr;

    std::shared_ptr<FakeCredentials> creds;
    std::shared_ptr<Preferences> prefs;
    std::shared_ptr<ZVService> service;
    FakeModuleDiscovery *bus = nullptr;  // owned by the registry
    std::unique_ptr<zvapiusb::ZorvalinUSBDeviceManager> registry;
    std::unique_ptr<zvapiusb::ZorvalinFirmwareUpdate> updater;
    // Set: updates are flashed by heldFlash, which runs each until the test ends it.
    bool holdFlashes = false;
    zvtest::HeldFirmwareFlash heldFlash;
    // Reachability reports both values as true for every test.
    std::shared_ptr<FakeReachability> reachability = std::make_shared<FakeReachability>(true, true);
    std::shared_ptr<ZVDeviceManager> manager;
    std::shared_ptr<UpdateListener> updates = std::make_shared<UpdateListener>();
    std::vector<std::unique_ptr<Module>> modules;
    std::unique_ptr<QWidget> window;
    ZVZorvalinsViewController *screen = nullptr;
    ZVZorvalinsViewUi ui;
    ZVDeviceActionFlows *flows = nullptr;
    QObject listContext;
    bool showing = false;
    QString fwDir;
    QString ramBsl;
};

TEST_F(DetailEngineTest, AModuleWithThreeSessionsThenUnplugged) {
    Module &m = plug();
    EXPECT_EQ(ui.textFieldSerialNumber->text(), kSerial);
    EXPECT_EQ(ui.textFieldFirmwareRevision->text(), "1.2.0");
    EXPECT_EQ(ui.labelConnected->text(), "(Connected)");
    EXPECT_TRUE(waitFor([&] { return ui.textFieldBattery->text() == "100%"; }));
    // Rows are newest first: each row's start is later than the next row's.
    ASSERT_EQ(screen->sessionModel()->rowCount(), 3);
    for (int row = 0; row + 1 < 3; ++row)
        EXPECT_GT(*screen->sessionModel()->rowAt(row)->start, *screen->sessionModel()->rowAt(row + 1)->start);
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(cell(row, ZVSessionTableModel::StatusColumn), "Ready to Sync");
    // Users 33, 22, 11, newest first, named from the cloud; the module's default user too.
    EXPECT_TRUE(waitFor([&] { return cell(0, ZVSessionTableModel::UserColumn) == "Priya Raman"; }));
    EXPECT_EQ(cell(1, ZVSessionTableModel::UserColumn), "Jonas Okafor");
    EXPECT_EQ(cell(2, ZVSessionTableModel::UserColumn), "Maya Lindqvist");
    EXPECT_TRUE(waitFor([&] { return ui.textFieldDefaultUser->text() == "Maya Lindqvist"; }));
    // The count reads 0/3 here; after one upload it reads 1/3, as
    // SyncNowUploadsAndAFailedUploadChangesOnlyItsRow checks.
    EXPECT_EQ(ui.labelSessionCounts->text(), "0/3");
    EXPECT_TRUE(actionButtonsEnabled());

    unplug(m);
    // The screen hears of the unplug through a notification, delivered after the record changed.
    EXPECT_TRUE(waitFor([&] { return ui.labelConnected->text() == "(Disconnected)"; }));
    EXPECT_FALSE(ui.buttonIdentify->isEnabled());
    EXPECT_EQ(ui.textFieldBattery->text(), "N/A");
    EXPECT_EQ(ui.textFieldDefaultUser->text(), "N/A");
    // The rows stay after the unplug; only the module's live fields change.
    EXPECT_EQ(screen->sessionModel()->rowCount(), 3);
}

TEST_F(DetailEngineTest, SlowUserNamesLandOnTheirOwnRows) {
    // The module's sessions are in the local store, oldest first; a sign-in rebuilds the record
    // from there, and the users answer slowly while the module is plugged in and its list re-sorted.
    const auto layout = SdImageBuilder::threeSessions().sessions();
    for (const auto &l : layout) {
        ZVSession s;
        s.setDeviceSerial(kSerial);
        s.setStart(zvapiusb::ZorvalinTime(l.startTime));
        s.setEnd(zvapiusb::ZorvalinTime(l.endTime));
        s.setUserId(l.spec.userId);
        // The page count covers both ends: pages 10 through 14 would give 5.
        s.setPageCount(l.lastPage - l.firstPage + 1);
        ASSERT_TRUE(manager->localStore()->addSession(s).ok());
    }
    // Only the first bundle_permission request is held for 1.5 s, so the user names arrive late.
    ASSERT_TRUE(mock->addRoute(R"({"path": "/api/bundle_permission/", "delay": 1.5, "times": 1})"));
    // Reset so the names must be fetched again, through the slow route.
    ZVDataLookup::sharedInstance().reset();
    auto &center = ZVNotificationCenter::defaultCenter();
    // Signing out and in again makes the engine rebuild the record from the local store.
    center.postNotificationOnMainThreadName(QString::fromLatin1(kOnSignOut));
    spin(50ms);
    center.postNotificationOnMainThreadName(QString::fromLatin1(kOnSignIn));
    ASSERT_TRUE(waitFor([&] { return record() && record()->sessions().size() == 3; }));
    show(record());
    ASSERT_EQ(screen->sessionModel()->rowCount(), 3);

    plug("1.2.0", {}, true);
    const QMap<qint64, QString> names{{11, "Maya Lindqvist"}, {22, "Jonas Okafor"}, {33, "Priya Raman"}};
    // Waits until every row shows a name; the loop below then checks that each name matches its
    // own row's user id.
    ASSERT_TRUE(waitFor([&] {
        for (int row = 0; row < 3; ++row)
            if (cell(row, ZVSessionTableModel::UserColumn).isEmpty())
                return false;
        return true;
    }));
    for (int row = 0; row < 3; ++row) {
        const auto userId = screen->sessionModel()->rowAt(row)->userId;
        ASSERT_TRUE(userId);
        EXPECT_EQ(cell(row, ZVSessionTableModel::UserColumn), names.value(*userId)) << "row " << row;
    }
    EXPECT_EQ(screen->sessionModel()->rowAt(0)->userId, 33);  // newest first
}

TEST_F(DetailEngineTest, SyncNowUploadsAndAFailedUploadChangesOnlyItsRow) {
    plug();
    // The cloud refuses the first record with 500: that row fails, the others stay.
    ASSERT_TRUE(mock->failNthRequest("POST", "/api/record/", 1, 500, R"({"error": "boom"})"));
    QMenu *menu = menuOnRow(1);
    ASSERT_NE(menu, nullptr);
    // Action 0 of the session menu is Sync Now; the menu is closed by hand after it is triggered.
    menu->actions()[0]->trigger();
    menu->close();
    ASSERT_TRUE(waitFor([&] { return cell(1, ZVSessionTableModel::StatusColumn) == "Failed Syncing"; }));
    auto *model = screen->sessionModel();
    EXPECT_TRUE(
        model->data(model->index(1, ZVSessionTableModel::StatusColumn), ZVSessionTableModel::ErrorIconRole).toBool());
    const QString toolTip = model->data(model->index(1, ZVSessionTableModel::StatusColumn), Qt::ToolTipRole).toString();
    EXPECT_TRUE(toolTip.contains("Internal Server Error")) << toolTip.toStdString();
    EXPECT_EQ(cell(0, ZVSessionTableModel::StatusColumn), "Ready to Sync");
    EXPECT_EQ(cell(2, ZVSessionTableModel::StatusColumn), "Ready to Sync");
    // A 500 from the server leaves the user signed in.
    EXPECT_TRUE(creds->isUserSignedIn());

    // Sync Now again: uploaded this time.
    menu = menuOnRow(1);
    menu->actions()[0]->trigger();
    menu->close();
    ASSERT_TRUE(waitFor([&] { return cell(1, ZVSessionTableModel::StatusColumn) == "Synced"; }, 30s));
    // Two record POSTs: the refused one and the retry.
    EXPECT_EQ(requests("POST", "/api/record/"), 2);
    EXPECT_GE(requests("POST", "/api/sync/timeline/"), 1);
    EXPECT_EQ(ui.labelSessionCounts->text(), "1/3");
}

TEST_F(DetailEngineTest, ShowInFolderShowsTheSessionsFolder) {
    plug();
    QStringList revealed;
    // The revealer only records the folder it is asked to show; TearDown puts the default back.
    ZVFolderRevealer::setRevealer([&](const QString &folder) { revealed << folder; });
    QMenu *menu = menuOnRow(0);
    ASSERT_NE(menu, nullptr);
    // Action 1 of the session menu is Show in Folder.
    menu->actions()[1]->trigger();
    menu->close();
    const auto session = screen->findSession(screen->sessionModel()->rowAt(0)->key);
    ASSERT_TRUE(session);
    EXPECT_EQ(revealed, QStringList{manager->localStore()->getDirectoryPathForSession(*session).value_or(QString())});
    // The revealed folder is the session's stored directory and holds its session.dat.
    EXPECT_TRUE(QFileInfo(revealed.value(0) + "/session.dat").isFile());
}

TEST_F(DetailEngineTest, CancelStopsStoringAndUploading) {
    // Storing off: plugging in only lists the sessions.
    prefs->autoStore = false;
    Module &m = plug("1.2.0", {}, false);
    ASSERT_TRUE(waitFor([&] {
        return screen->sessionModel()->rowCount() == 3 && !manager->isStoringSessions() &&
               ui.buttonSync->text() == "SYNC";
    }));
    // Slow frames: a page every 80 ms, so storing lasts.
    m.emulator.setFrameInterval(80ms);
    ui.buttonSync->click();  // store what is missing, then upload
    // While storing runs, the SYNC button reads CANCEL and its tag is 1.
    ASSERT_TRUE(waitFor([&] { return ui.buttonSync->text() == "CANCEL"; }));
    EXPECT_EQ(screen->buttonSyncTag(), 1);
    EXPECT_FALSE(actionButtonsEnabled());
    // The second click cancels both the storing and the upload that would have followed it.
    ui.buttonSync->click();
    ASSERT_TRUE(waitFor(
        [&] { return !manager->isStoringSessionsForDevice(record()) && !manager->isDeviceSynching(record()); }));
    EXPECT_TRUE(waitFor([&] { return ui.buttonSync->text() == "SYNC"; }));
    EXPECT_EQ(screen->buttonSyncTag(), 0);
    // Time for any late upload to reach the mock; none may.
    spin(300ms);
    EXPECT_EQ(requests("POST", "/api/sync/timeline/"), 0);
    for (int row = 0; row < 3; ++row)
        EXPECT_NE(cell(row, ZVSessionTableModel::StatusColumn), "Synced");
}

TEST_F(DetailEngineTest, EraseLeavesNoStaleRowAndAnErrorReplyIsSaid) {
    // Storing off: the sessions are only listed, so an erased card leaves none of them.
    prefs->autoStore = false;
    Module &m = plug("1.2.0", {}, false);
    ASSERT_TRUE(waitFor([&] { return screen->sessionModel()->rowCount() == 3 && !manager->isStoringSessions(); }));

    // 'J' queries get the error reply, so this erase fails.
    m.answerWithAnError('J');
    ui.buttonErase->click();
    // OK confirms the erase in the box.
    ui.mbCtrl->okButton->click();
    ASSERT_TRUE(waitFor([&] { return boxText().startsWith("Failed to erase device."); }, 30s));
    EXPECT_TRUE(actionButtonsEnabled());
    // Dismisses the failure before trying again.
    ui.mbCtrl->okButton->click();

    // Normal replies again, so this erase succeeds.
    m.emulator.setPlanner(nullptr);
    ui.buttonErase->click();
    ui.mbCtrl->okButton->click();
    ASSERT_TRUE(waitFor([&] { return boxText() == "Erasing the data on the Zorvalin device completed."; }, 30s));
    EXPECT_TRUE(waitFor([&] { return screen->sessionModel()->rowCount() == 0; }));
    // With no rows left, the session-count label is hidden.
    EXPECT_FALSE(ui.labelSessionCounts->isVisible());
    ui.mbCtrl->okButton->click();
    EXPECT_FALSE(screen->isMessageShown());
    EXPECT_TRUE(actionButtonsEnabled());
}

TEST_F(DetailEngineTest, RestoreCompletesWhenTheModuleIsBackOrSaysItFailed) {
    Module &m = plug();
    // 'R' queries get the error reply, so the first restore fails and leaves no flow running.
    m.answerWithAnError('R');
    ui.buttonRestore->click();
    ui.mbCtrl->okButton->click();
    ASSERT_TRUE(waitFor([&] { return boxText().startsWith("Failed to restore device."); }, 30s));
    EXPECT_FALSE(flows->isRunning(kSerial));
    EXPECT_TRUE(actionButtonsEnabled());
    ui.mbCtrl->okButton->click();

    m.emulator.setPlanner(nullptr);
    ui.buttonRestore->click();
    ui.mbCtrl->okButton->click();
    // At least two 'R' queries: the refused one and this one.
    ASSERT_TRUE(waitFor([&] { return m.count('R') >= 2; }));
    spin(100ms);
    // The restore waits for the module to come back, and the box keeps its wait text until then.
    EXPECT_EQ(boxText(), "Please wait while it is restoring the device original state.");
    restart(m, "1.2.0");
    EXPECT_TRUE(waitFor(
        [&] { return boxText().startsWith("Restoring the Zorvalin Device to its original state completed."); }));
    EXPECT_FALSE(screen->haveToWaitToReconnect());
}

TEST_F(DetailEngineTest, FirmwareOfferUpdateAndCompletion) {
    // A 1.3.0 package is newer than the module's 1.2.0, so the screen offers an update.
    ASSERT_TRUE(addPackage("1.3.0"));

    Module &m = plug("1.2.0");
    ASSERT_TRUE(waitFor([&] { return boxText() == ZVZorvalinsViewController::updateOfferText("1.3.0"); }));
    ui.mbCtrl->cancelButton->click();
    // Declined: not offered again while the module stays; offered again once it was away.
    followRecord();
    EXPECT_FALSE(screen->isMessageShown());
    Module &back = restart(m, "1.2.0");
    ASSERT_TRUE(waitFor([&] { return boxText() == ZVZorvalinsViewController::updateOfferText("1.3.0"); }));

    // OK: written through the module's own boot loader (slowly here), then the module restarts
    // with 1.3.0. Shown again while the images are written, the module still connected, the
    // screen shows the update running.
    back.writeSlowly();
    ui.mbCtrl->okButton->click();
    // Right after OK the flow waits for the module, and the box shows the update running.
    EXPECT_TRUE(flows->waitsForModule(kSerial));
    EXPECT_TRUE(boxText().startsWith("Please wait while your device firmware is being updated."));
    // '1' is one of the partition commands, so the images are being written.
    ASSERT_TRUE(waitFor([&] { return back.count('1') > 0; }));
    ASSERT_EQ(updates->completions, 0);
    ASSERT_TRUE(record()->isConnected());
    // Showing the detail again while the images are written keeps the running update's text and
    // the held buttons.
    followRecord();
    EXPECT_TRUE(boxText().startsWith("Please wait while your device firmware is being updated."));
    EXPECT_FALSE(ui.buttonErase->isEnabled());
    // Normal replies let the remaining writes finish quickly.
    back.emulator.setPlanner(nullptr);
    ASSERT_TRUE(waitFor([&] { return updates->completions == 1; }, 60s));
    EXPECT_TRUE(updates->lastSuccess);
    EXPECT_GT(back.count('<'), 0u);  // the images went through the module's partitions
    spin(100ms);
    // The flash finished, but the flow still waits for the module to come back.
    EXPECT_TRUE(flows->waitsForModule(kSerial));
    EXPECT_TRUE(boxText().startsWith("Please wait"));
    // The module comes back with 1.3.0, the package's version, and the update completes.
    restart(back, "1.3.0");
    EXPECT_TRUE(waitFor([&] { return boxText() == "Updating the Zorvalin Device completed."; }));
    ui.mbCtrl->okButton->click();
    EXPECT_FALSE(screen->isMessageShown());
    EXPECT_EQ(ui.textFieldFirmwareRevision->text(), "1.3.0");
    // Up to date now.
    ASSERT_TRUE(waitFor([&] { return actionButtonsEnabled(); }));
    // With no newer package in the folder, Update says so.
    ui.buttonUpdate->click();
    EXPECT_EQ(boxText(), "Already up to date");
}

// A flow's bound ends the screen's wait, not the engine's hold: an update that outlasts it fails
// on the screen, but the module's actions and SYNC stay held, and the engine refuses another
// action, until the update has ended.
TEST_F(DetailEngineTest, AnUpdateThatOutlastsTheFlowsBoundHoldsTheModulesActionsUntilItEnds) {
    ASSERT_TRUE(addPackage("1.3.0"));
    // Every flash now runs until heldFlash.finish, and the flow gives up its wait after 50 ms.
    holdFlashes = true;
    flows->setWaitBound(50ms);
    Module &m = plug("1.2.0");
    ASSERT_TRUE(waitFor([&] { return boxText() == ZVZorvalinsViewController::updateOfferText("1.3.0"); }));
    ui.mbCtrl->okButton->click();
    // The one held flash is still running after the screen reported failure.
    ASSERT_EQ(heldFlash.running(), 1u);
    ASSERT_TRUE(waitFor([&] { return boxText().startsWith("Failed to update device."); }));
    ui.mbCtrl->okButton->click();
    EXPECT_FALSE(screen->isMessageShown());
    followRecord();  // shown again, as the device list does at the next change
    spin(50ms);
    for (QPushButton *b : {ui.buttonUpdate, ui.buttonRestore, ui.buttonErase, ui.buttonIdentify, ui.buttonSync})
        EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();

    // Started all the same (a click that came before the buttons were held): the engine refuses.
    flows->startErase(record());
    EXPECT_TRUE(boxText().startsWith("Failed to erase device."));
    ui.mbCtrl->okButton->click();
    // A second update is refused with the busy error while the first one is still held.
    const auto again = manager->updateDevice(record(), fwDir + "/zorvalin_1_3_0.zff");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().code, ZVDeviceManagerErrorModuleBusy);
    EXPECT_EQ(heldFlash.running(), 1u);
    // The refused erase sent no 'J' query to the module.
    EXPECT_EQ(m.count('J'), 0u);

    // The update ends: the module's actions are free again.
    heldFlash.finish(true);
    ASSERT_TRUE(waitFor([&] { return actionButtonsEnabled() && ui.buttonSync->isEnabled(); }));
    EXPECT_FALSE(manager->isDeviceActionRunning(record()));
}

TEST_F(DetailEngineTest, AFailedUpdateWithNoModuleToRecoverSaysSo) {
    ASSERT_TRUE(addPackage("1.3.0"));
    Module &m = plug("1.2.0");
    ASSERT_TRUE(waitFor([&] { return boxText() == ZVZorvalinsViewController::updateOfferText("1.3.0"); }));
    // '<' queries fail, so the update reports completion without success.
    m.answerWithAnError('<');  // the partition writes fail
    ui.mbCtrl->okButton->click();
    ASSERT_TRUE(waitFor([&] { return updates->completions == 1; }, 60s));
    EXPECT_FALSE(updates->lastSuccess);
    // The recovery finds no module in its boot loader at the module's place: the failure text.
    ASSERT_TRUE(waitFor([&] { return boxText().startsWith("Failed to update device."); }));
    EXPECT_FALSE(flows->waitsForModule(kSerial));
    EXPECT_TRUE(actionButtonsEnabled());
}

TEST_F(DetailEngineTest, AnUpdateTheModulesBootLoaderRefusedFailsAndTheLogSaysWhatCameBack) {
    // The captured log collects the engine's messages for the check below.
    auto log = std::make_shared<CapturedLog>();
    ZVLogger::turnLogOn();
    ZVLogger::sharedInstance().addOutput(log);
    ASSERT_TRUE(addPackage("1.3.0"));
    Module &m = plug("1.2.0");
    ASSERT_TRUE(waitFor([&] { return boxText() == ZVZorvalinsViewController::updateOfferText("1.3.0"); }));
    ui.mbCtrl->okButton->click();
    ASSERT_TRUE(waitFor([&] { return updates->completions == 1; }, 60s));
    // The flash itself reports success; the failure comes only from the firmware the module
    // reports after it returns.
    EXPECT_TRUE(updates->lastSuccess);
    // The module's boot loader finds the written images bad and keeps its firmware.
    restart(m, "1.2.0");
    EXPECT_TRUE(waitFor([&] { return boxText().startsWith("Failed to update device."); }));
    EXPECT_FALSE(flows->isRunning(kSerial));
    EXPECT_EQ(ui.textFieldFirmwareRevision->text(), "1.2.0");
    // The version mismatch is logged exactly once.
    EXPECT_EQ(log->take().filter("came back with firmware 1.2.0, not the package's 1.3.0").size(), 1);
    // Removes every output, including the console output SetUp may have added.
    ZVLogger::sharedInstance().removeAllOutputs();
    ui.mbCtrl->okButton->click();
    EXPECT_FALSE(screen->isMessageShown());
    EXPECT_TRUE(waitFor([&] { return actionButtonsEnabled(); }));
}

TEST_F(DetailEngineTest, AModuleUnpluggedWhileWrittenFailsOverAPanelThatSaysItIsGone) {
    ASSERT_TRUE(addPackage("1.3.0"));
    Module &m = plug("1.2.0");
    ASSERT_TRUE(waitFor([&] { return boxText() == ZVZorvalinsViewController::updateOfferText("1.3.0"); }));
    // Slow writes leave time to unplug the module while its images are being written.
    m.writeSlowly();
    ui.mbCtrl->okButton->click();
    ASSERT_TRUE(waitFor([&] { return m.count('1') > 0; }));
    EXPECT_EQ(ui.labelConnected->text(), "(Connected)");
    unplug(m);
    ASSERT_TRUE(waitFor([&] { return boxText().startsWith("Failed to update device."); }, 60s));
    // After the failure the panel shows the module as gone: its live fields read N/A and Identify
    // is off.
    EXPECT_EQ(ui.labelConnected->text(), "(Disconnected)");
    EXPECT_EQ(ui.textFieldBattery->text(), "N/A");
    EXPECT_EQ(ui.textFieldFirmwareRevision->text(), "N/A");
    EXPECT_FALSE(ui.buttonIdentify->isEnabled());
    ui.mbCtrl->okButton->click();
    EXPECT_FALSE(screen->isMessageShown());
    EXPECT_EQ(ui.labelConnected->text(), "(Disconnected)");
    // The actions stay disabled after the message closes, because the module is gone.
    EXPECT_FALSE(actionButtonsEnabled());
}

TEST_F(DetailEngineTest, AModuleWithoutAUserIsOfferedTheSignedInUser) {
    // With this default user the screen raises the "No user assigned" alert.
    Module &m = plug("1.2.0", [](EmulatedModuleState &s) { s.defaultUser = 0xFFFFFFFF; });
    ASSERT_TRUE(waitFor([&] { return openAlerts().size() == 1; }));
    EXPECT_EQ(openAlerts()[0]->text(), "No user assigned on the Zorvalin");
    // OK assigns the signed-in coach, user 1, to the module.
    ASSERT_TRUE(pressAlertButton(openAlerts()[0], "OK"));
    EXPECT_TRUE(waitFor([&] {
        uint32_t user = 0;
        m.emulator.withState([&](EmulatedModuleState &s) { user = s.defaultUser; });
        return user == 1;
    }));
    EXPECT_TRUE(waitFor([&] { return ui.textFieldDefaultUser->text() == "Casey Coach"; }));
    EXPECT_TRUE(openAlerts().isEmpty());

    // Unplugged before OK: the failure text.
    unplug(m);
    // The second module is plugged without waiting for storing, and is unplugged while its alert
    // is still open.
    Module &next = plug(
        "1.2.0", [](EmulatedModuleState &s) { s.defaultUser = 0xFFFFFFFF; }, false);
    ASSERT_TRUE(waitFor([&] { return openAlerts().size() == 1; }));
    unplug(next);
    ASSERT_TRUE(pressAlertButton(openAlerts()[0], "OK"));
    // Pressing OK on a module that is gone opens a new alert with the assignment error.
    ASSERT_TRUE(waitFor([&] { return openAlerts().size() == 1; }));
    EXPECT_EQ(openAlerts()[0]->text(), "Error while assigning");
}

}  // namespace
