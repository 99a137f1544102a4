// The engine end to end: the device manager with its real session storers, device synchers and
// uploads, on emulated modules plugged in through the fake discovery source, the mock cloud, a
// fake logind on a private bus, a fake reachability monitor and the boot-loader simulator.

#include "tests/engine/DeviceSyncTestSupport.h"
#include "tests/engine/StoringTestSupport.h"
#include "tests/engine/SyncTestSupport.h"
#include "tests/firmware/E2eTestSupport.h"
#include "tests/firmware/UpdateTestSupport.h"
#include "tests/support/systemfakes/DeviceManagerSetup.h"
#include "tests/support/systemfakes/FakeLogind.h"
#include "tests/support/systemfakes/FakeReachability.h"
#include "tests/support/systemfakes/LogRecorder.h"
#include "tests/support/systemfakes/PrivateBus.h"

#include "zvservices/cloud/ZVDataLookup.h"
#include "zvservices/engine/ZVDeviceManager.h"
#include "zvservices/engine/ZVFileSystem.h"
#include "zvservices/engine/ZVSessionStatusInquirer.h"
#include "zvservices/engine/ZVSessionSyncher.h"

#include "zvapiusb/firmware/ZorvalinHIDBootLoaderSupport.h"
#include "zvapiusb/firmware/ZorvalinUSBDeviceFirmware.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <future>
#include <mutex>
#include <set>

using namespace zvservices;
using zvtest::SdImageBuilder;
using namespace std::chrono_literals;

namespace {

/// Copies a folder with everything below it (plain files and folders only).
bool copyTree(const QString &from, const QString &to) {
    if (!QDir().mkpath(to))
        return false;
    QDirIterator it(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + path.mid(from.size());
        if (it.fileInfo().isDir() ? !QDir().mkpath(target) : !QFile::copy(path, target))
            return false;
    }
    return true;
}

/// Modules whose replies are waited for as long as a test may run: a reply that is slow on a
/// loaded machine, or one the test holds back, stays the one the module owes (a fixture that loses
/// replies on purpose sets time-outs of its own).
zvapiusb::ZorvalinUSBDeviceManager::Config patientReplies() {
    zvapiusb::ZorvalinUSBDeviceManager::Config config;
    config.deviceOptions.timeoutPolicy = [](double) -> std::chrono::microseconds { return 10min; };
    return config;
}

/// The update road's clock: short ticks, and enough of them (two minutes at the least) that only
/// a module that never comes back runs out of them, however slow the machine.
zvapiusb::ZorvalinFirmwareUpdate::Timing patientRoad() {
    zvapiusb::ZorvalinFirmwareUpdate::Timing t = updatetest::fastTiming();
    t.romSearchTicks = 60000;
    t.ramSearchTicks = 60000;
    return t;
}

constexpr uint32_t kLocationA = 0x14200000;
constexpr uint32_t kLocationB = 0x14300000;
constexpr char kSerialA[] = "ZV0000000000000042";
constexpr char kSerialB[] = "ZV0000000000000043";

/// Holds the module's reply to the first read of one page until the test lets it go (at the
/// latest when the hold goes), so that a storing run sits at that page.
class PageHold {
public:
    explicit PageHold(uint64_t page) : page_(page) {}
    ~PageHold() { letGo(); }
    PageHold(const PageHold &) = delete;
    PageHold &operator=(const PageHold &) = delete;

    zvtest::ModuleEmulator::Planner planner() const {
        return [state = state_, page = page_](const zvtest::EmulatedQuery &q, int) {
            if (q.letter == 'G' && zvtest::leValue(q.parameters, 0, 4) == page && ++state->reads == 1) {
                state->holding = true;
                state->go.wait();
                state->holding = false;
            }
            return zvtest::ReplyPlan{};
        };
    }
    /// True while the reply is held back (not before it is asked for, nor once let go).
    bool holding() const { return state_->holding.load(); }
    void letGo() const {
        std::call_once(state_->released, [this] { state_->release.set_value(); });
    }

private:
    struct State {
        std::atomic<int> reads{0};
        std::atomic<bool> holding{false};
        std::promise<void> release;
        std::shared_future<void> go = release.get_future().share();
        std::once_flag released;
    };
    const uint64_t page_;
    const std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct Module {
    zvtest::ModuleEmulator emulator;
    std::string key() const { return "fake " + emulator.path(); }
    std::size_t count(uint8_t letter) const {
        std::size_t n = 0;
        for (const auto &q : emulator.receivedQueries())
            n += q.letter == letter;
        return n;
    }
};

class EngineEndToEnd : public ::testing::Test {
protected:
    // The mock cloud (one per suite, reset for each test) and the local store in a temporary data
    // home, made before the fixture's other members and gone after them.
    static void SetUpTestSuite() { zvtest::MockCloudAccount::startMock(); }
    static void TearDownTestSuite() { zvtest::MockCloudAccount::stopMock(); }
    zvtest::LocalStore local;
    zvtest::MockCloudAccount cloud;

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(cloud.resetWithNoRecords());
        if (IsSkipped())
            return;
        key.emplace(local.home());
        coachWithAthletes();
        prefs = std::make_shared<synctest::Preferences>();
        prefs->serverUrl = QString::fromStdString(cloud.mock->serverUrl());
        cloud.service->setPrefMgr(prefs);
        ZVDataLookup::sharedInstance().reset();
        ZVDataLookup::sharedInstance().setService(cloud.service);

        auto discovery = std::make_unique<zvtest::FakeModuleDiscovery>();
        bus = discovery.get();
        registry = std::make_unique<zvapiusb::ZorvalinUSBDeviceManager>(std::move(discovery), registryConfig);
        auto support = zvapiusb::ZorvalinHIDBootLoaderSupport::create();
        support->manager()->setOpener([this](const zvapiusb::DiscoveredModule &) {
            return zvapiusb::makeSocketHidTransport(sim.attach(), {0, 64, 64});
        });
        support->manager()->setReplyTimeout(10min);  // the boot loader's answers too, however slow the machine
        registry->setBootLoaderSupport(support);
        registry->start();
        updater = std::make_unique<zvapiusb::ZorvalinFirmwareUpdate>(
            zvapiusb::ZorvalinFirmwareUpdate::Environment{
                [this] { return registry->hidZorvalins(); },
                [this](const std::shared_ptr<zvapiusb::ZorvalinHIDDevice> &d) { registry->registerBSL(d); }},
            patientRoad());

        dbus = std::make_unique<zvtest::PrivateBus>();
        ASSERT_TRUE(dbus->ok()) << dbus->problem().toStdString();
        logind = std::make_unique<zvtest::FakeLogind>(dbus->address());
        ASSERT_TRUE(logind->ok());

        options.registry = registry.get();
        options.repository = local.repository;
        options.sleepManager = SleepManager::create(dbus->address());
        options.reachability = reachability;
        // A retry waits long enough for a list change queued meanwhile to be seen first.
        options.executor.timing.retryPause = std::chrono::milliseconds(20);
        options.executor.timing.erasePause = std::chrono::milliseconds(1);
        options.executor.firmwareFlasher = [this](const std::shared_ptr<zvapiusb::ZorvalinUSBDevice> &device,
                                                  const std::string &path,
                                                  std::shared_ptr<zvapiusb::ZorvalinFirmwareUpdateProtocol> delegate) {
            return updater->flashDevice(zvapiusb::firmwareUpdateTarget(device), path, true, std::move(delegate));
        };
        options.firmwareFile = [this] { return QString::fromStdString(package); };
    }
    void TearDown() override {
        manager.reset();
        if (registry)
            registry->terminate();
        modules.clear();
        sim.setEventHandler(nullptr);
        updater.reset();
        registry.reset();
        ZVDataLookup::sharedInstance().reset();
        key.reset();
    }

    /// The account sees athletes 11, 22 and 33; the cloud holds no record.
    void coachWithAthletes() {
        QJsonArray permissions;
        for (int id : {11, 22, 33})
            permissions.append(
                QJsonObject{{"user_allowed", cloud.coach}, {"user_target", zvtest::user(id, "Athlete")}});
        cloud.setState(
            QJsonObject{{"users", QJsonArray{cloud.coach}}, {"permissions", permissions}, {"records", QJsonArray{}}});
    }
    void start() {
        manager = ZVDeviceManager::create(options.complete());
        manager->setService(cloud.service);
        manager->setCredMgr(cloud.creds);
        manager->setPrefMgr(prefs);
    }
    /// An emulated module in normal mode, with its card, plugged in; `planner` (when given) plans
    /// its replies.
    Module &plug(const char *serial, uint32_t location, const std::optional<SdImageBuilder> &card = std::nullopt,
                 std::chrono::microseconds pageDelay = {}, zvtest::ModuleEmulator::Planner planner = {}) {
        modules.push_back(std::make_unique<Module>());
        Module &m = *modules.back();
        m.emulator.withState([&](zvtest::EmulatedModuleState &s) {
            s.info = std::string("ZV-M1,") + serial + ",2.1,3.4.5,0123456789AB";
            s.defaultUser = 11;
        });
        if (card)
            m.emulator.setSdImage(card->image(), card->firstPage());
        if (planner)
            m.emulator.setPlanner(std::move(planner));
        else if (pageDelay.count())
            m.emulator.setPlanner([pageDelay](const zvtest::EmulatedQuery &q, int) {
                zvtest::ReplyPlan plan;
                if (q.letter == 'G')
                    plan.delay = pageDelay;
                return plan;
            });
        EXPECT_TRUE(m.emulator.start());
        bus->plug(zvtest::FakeModuleDiscovery::normalModule(m.emulator.path(), location));
        return m;
    }
    /// The module leaves the bus, then its port closes.
    void unplug(Module &m) {
        bus->unplug(m.key());
        m.emulator.unplug();
    }
    /// True once everything already queued for the module at that location has reached it: a
    /// query of the test's own (the core temperature), behind it in the module's queue, has its
    /// answer.
    bool drained(uint32_t location) {
        for (const auto &d : registry->cdcZorvalins()) {
            if (uint32_t(d->locationID()) != location)
                continue;
            const auto answered = std::make_shared<std::atomic<bool>>(false);
            return d->getCoreTemperatureAndNotify([answered](auto &&...) { *answered = true; }) &&
                   zvtest::waitFor([&] { return answered->load(); }, 120s);
        }
        return false;
    }
    std::shared_ptr<ZVDeviceInfo> record(const QString &serial) {
        for (const auto &r : manager->getDevices())
            if (r->serial() == serial)
                return r;
        return nullptr;
    }
    bool fetchEnded(const char *serial) {
        const auto r = record(QString::fromLatin1(serial));
        return r && r->fetchStatus() >= ZVDeviceFetchStatusFetched && !manager->isStoringSessionsForDevice(r);
    }
    /// The cloud's records, and how many of them are complete.
    int completeRecords() {
        int n = 0;
        for (const auto &v : cloud.cloudRecords())
            n += v.toObject()["status"].toString() == "complete";
        return n;
    }
    /// The id of the cloud's record that starts first.
    int oldestRecordId() {
        QJsonObject oldest;
        for (const auto &v : cloud.cloudRecords())
            if (oldest.isEmpty() || v.toObject()["start"].toDouble() < oldest["start"].toDouble())
                oldest = v.toObject();
        return oldest["id"].toInt();
    }
    bool allSynced(const std::shared_ptr<ZVDeviceInfo> &r, std::size_t sessions) {
        if (!r || r->sessions().size() != sessions)
            return false;
        return std::all_of(r->sessions().begin(), r->sessions().end(),
                           [](const auto &s) { return s->syncStatus() == ZVSessionSyncStatusSynced; });
    }

    /// Starts and plugs module A with the card; true once its three sessions are stored and all
    /// of them have that status (within the limit). `plugged` gets the module.
    bool startAndStoreThree(const SdImageBuilder &card, ZVSessionSyncStatus status, std::chrono::seconds limit,
                            Module **plugged = nullptr) {
        start();
        manager->updateDeviceList();
        Module &m = plug(kSerialA, kLocationA, card);
        if (plugged)
            *plugged = &m;
        return zvtest::waitFor(
            [&] {
                const auto r = record(kSerialA);
                return fetchEnded(kSerialA) && r->sessions().size() == 3 &&
                       std::all_of(r->sessions().begin(), r->sessions().end(),
                                   [&](const auto &s) { return s->syncStatus() == status; });
            },
            limit);
    }

    /// Starts and plugs module A with the card while the cloud refuses to create records; once
    /// its three sessions are stored and their uploads have failed, the session of athlete 11
    /// (null when that does not happen). `plugged` gets the module.
    std::shared_ptr<ZVSession> storeWithRecordsRefused(const SdImageBuilder &card, Module **plugged) {
        cloud.addRoute(QJsonObject{{"method", "POST"}, {"path", "/api/record/"}, {"status", 500}});
        if (!startAndStoreThree(card, ZVSessionSyncStatusSyncFailed, 60s, plugged))
            return nullptr;
        for (const auto &s : record(kSerialA)->sessions())
            if (s->userId() == 11)
                return s;
        return nullptr;
    }

    /// The account signs out (the users-and-teams cache is reset with it) and the records go.
    void signOut() {
        ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(kOnSignOut));
        cloud.creds->user.reset();
        ZVDataLookup::sharedInstance().reset();
        ASSERT_TRUE(zvtest::waitFor([&] { return manager->getDevices().empty(); }));
    }
    /// That account signs in.
    void signIn(const QString &name, const QString &password, std::optional<ZVUser> user) {
        cloud.creds->username = name;
        cloud.creds->password = password;
        cloud.creds->user = std::move(user);
        ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(kOnSignIn));
    }

    std::optional<enginetest::StoringKey> key;
    zvapiusb::ZorvalinUSBDeviceManager::Config registryConfig = patientReplies();
    std::shared_ptr<synctest::Preferences> prefs;
    updatetest::Files files;
    std::string package = files.package();
    zvtest::BslSimulator sim;
    zvtest::FakeModuleDiscovery *bus = nullptr;  // owned by the registry
    std::unique_ptr<zvapiusb::ZorvalinUSBDeviceManager> registry;
    std::unique_ptr<zvapiusb::ZorvalinFirmwareUpdate> updater;
    std::unique_ptr<zvtest::PrivateBus> dbus;
    std::unique_ptr<zvtest::FakeLogind> logind;
    std::shared_ptr<zvtest::FakeReachability> reachability = std::make_shared<zvtest::FakeReachability>(true, true);
    zvtest::DeviceManagerSetup options;
    std::shared_ptr<ZVDeviceManager> manager;
    std::vector<std::unique_ptr<Module>> modules;
};

}  // namespace

TEST_F(EngineEndToEnd, APluggedModuleIsReadStoredAndUploadedInOneRunAndASecondListChangeSendsNothing) {
    synctest::NotificationLog log({kOnDeviceSyncStart, kOnDeviceSyncDone});
    // The uploads outlast the storing: the cloud answers them once every session is stored and
    // handed over (the first upload waits at the cloud, the two others behind it).
    ASSERT_TRUE(cloud.mock->holdAnswers("/api/sync/timeline/"));
    start();
    manager->updateDeviceList();
    Module &a = plug(kSerialA, kLocationA, SdImageBuilder::threeSessions());
    ASSERT_TRUE(zvtest::waitFor(
        [&] {
            const auto uploads = manager->deviceSyncher(kSerialA);
            return fetchEnded(kSerialA) && uploads && uploads->operationCount() == 3;
        },
        120s));
    ASSERT_TRUE(cloud.mock->releaseAnswers());

    ASSERT_TRUE(zvtest::waitFor([&] { return allSynced(record(kSerialA), 3) && completeRecords() == 3; }, 120s));
    ASSERT_TRUE(zvtest::waitFor([&] { return log.count(std::string(kOnDeviceSyncDone) + ":" + kSerialA) == 1; }));
    // The inhibitor is asked for at the plug-in; its answer comes through the private bus.
    EXPECT_TRUE(zvtest::waitFor([&] { return logind->openInhibitors() == 1; }));
    const auto r = record(kSerialA);
    EXPECT_EQ(r->batteryLevel(), 100);
    EXPECT_EQ(*r->defaultUserId(), 11u);
    EXPECT_EQ(r->fetchStatus(), ZVDeviceFetchStatusFetched);
    EXPECT_EQ(a.count('L'), 1u);
    EXPECT_EQ(a.count('H'), 1u);
    EXPECT_EQ(a.count('U'), 1u);
    EXPECT_EQ(cloud.cloudRecords().size(), 3);

    // Another module (no sessions) arrives: the first is sent nothing, nothing is uploaded again.
    // Its traffic is counted once what was asked of it before has reached it, and compared once
    // what the engine may ask of it meanwhile has.
    ASSERT_TRUE(drained(kLocationA));
    const std::size_t queries = a.emulator.receivedCount();
    const std::size_t uploads = cloud.requests("POST", "/api/sync/timeline/").size();
    plug(kSerialB, kLocationB);
    ASSERT_TRUE(zvtest::waitFor([&] { return fetchEnded(kSerialB); }, 120s));
    zvtest::spin(200ms);
    ASSERT_TRUE(drained(kLocationA));
    EXPECT_EQ(a.emulator.receivedCount(), queries + 1);  // the test's own query
    EXPECT_EQ(cloud.requests("POST", "/api/sync/timeline/").size(), uploads);
    EXPECT_EQ(log.entries(), (std::vector<std::string>{std::string(kOnDeviceSyncStart) + ":" + kSerialA,
                                                       std::string(kOnDeviceSyncDone) + ":" + kSerialA}));
}

TEST_F(EngineEndToEnd, SignedOutNothingIsSentButTheMachineIsKeptAwake) {
    cloud.creds->user.reset();
    start();
    manager->updateDeviceList();
    Module &a = plug(kSerialA, kLocationA, SdImageBuilder::threeSessions());
    ASSERT_TRUE(zvtest::waitFor([&] { return logind->openInhibitors() == 1; }));
    zvtest::spin(200ms);
    EXPECT_TRUE(manager->getDevices().empty());
    EXPECT_EQ(a.count('L') + a.count('H') + a.count('U') + a.count('G'), 0u);
    EXPECT_TRUE(cloud.log().isEmpty());
    unplug(a);
    ASSERT_TRUE(zvtest::waitFor([&] { return logind->openInhibitors() == 0; }));
}

TEST_F(EngineEndToEnd, UnpluggingMidStoreCancelsTheStoringAndMarksTheRecordDisconnected) {
    prefs->autoSync = false;
    start();
    manager->updateDeviceList();
    const SdImageBuilder card = SdImageBuilder::oneSession(200);
    // The storing run sits in the middle of the session (the module holds back a page answer)
    // until the module has left the bus.
    const PageHold hold(card.sessions()[0].firstPage + 100);
    Module &a = plug(kSerialA, kLocationA, card, {}, hold.planner());
    std::shared_ptr<ZVSession> storing;
    ASSERT_TRUE(zvtest::waitFor(
        [&] {
            const auto r = record(kSerialA);
            if (!r || !hold.holding())
                return false;
            for (const auto &s : r->sessions())
                if (s->syncStatus() == ZVSessionSyncStatusStoring && s->percentage() > 0)
                    storing = s;
            return storing != nullptr;
        },
        120s));
    // The module leaves the bus while its answer is held; then its port closes.
    bus->unplug(a.key());
    const auto r = record(kSerialA);
    ASSERT_TRUE(zvtest::waitFor([&] { return r->fetchStatus() == ZVDeviceFetchStatusFailed; }, 120s));
    hold.letGo();
    a.emulator.unplug();
    EXPECT_EQ(storing->syncStatus(), ZVSessionSyncStatusStoringCancelled);
    EXPECT_FALSE(r->isConnected());
    EXPECT_EQ(r->batteryLevel(), -1);
    EXPECT_EQ(r->modelNumber(), "N/A");
    EXPECT_EQ(r->hardwareRevision(), "N/A");
    EXPECT_FALSE(QFileInfo::exists(local.dataFilePath(*storing)));
    // The storing queue hears of the run's end through the record's notification, posted after
    // the record changed.
    EXPECT_TRUE(zvtest::waitFor([&] { return !manager->isStoringSessions(); }, 120s));
}

TEST_F(EngineEndToEnd, TheUploadOfAnUnpluggedModuleSurvivesAnotherModulesPlugIn) {
    prefs->autoSync = false;  // stored on plug-in, uploaded by hand later
    start();
    manager->updateDeviceList();
    Module &a = plug(kSerialA, kLocationA, SdImageBuilder::threeSessions());
    ASSERT_TRUE(zvtest::waitFor([&] { return fetchEnded(kSerialA); }, 120s));
    unplug(a);
    const auto r = record(kSerialA);
    ASSERT_TRUE(zvtest::waitFor([&] { return !r->isConnected(); }));

    // The upload reaches the cloud, whose answer waits until the other module is read.
    ASSERT_TRUE(cloud.mock->holdAnswers("/api/sync/timeline/"));
    manager->sync(r);
    ASSERT_TRUE(zvtest::waitFor([&] { return !cloud.requests("POST", "/api/sync/timeline/").empty(); }, 120s));
    plug(kSerialB, kLocationB);
    ASSERT_TRUE(zvtest::waitFor([&] { return fetchEnded(kSerialB); }, 120s));
    EXPECT_TRUE(manager->isDeviceSynching(r));
    ASSERT_TRUE(cloud.mock->releaseAnswers());
    ASSERT_TRUE(zvtest::waitFor([&] { return !manager->isDeviceSynching(r); }, 120s));
    EXPECT_TRUE(allSynced(r, 3));
    EXPECT_EQ(completeRecords(), 3);
}

TEST_F(EngineEndToEnd, AModuleFirstSeenInItsBootLoaderIsRecoveredAndItsRecordReplacedWhenItComesBack) {
    zvapiusb::tibsl::Password pw;
    pw.fill(0x42);
    sim.setPassword(pw);
    auto normal = std::make_unique<Module>();
    normal->emulator.withState(
        [](zvtest::EmulatedModuleState &s) { s.info = std::string("ZV-M1,") + kSerialA + ",2.1,3.4.5,0123456789AB"; });
    ASSERT_TRUE(normal->emulator.start());
    std::atomic<int> appearances{1};
    // The simulator's re-enumerations and its reset, as the bus sees them.
    sim.setEventHandler([&](zvtest::BslSimulator::Event e) {
        const int current = appearances.load();
        e2etest::unplugLater(
            bus, zvtest::FakeModuleDiscovery::bootLoaderModule("bsl-" + std::to_string(current), kLocationA).key);
        if (e == zvtest::BslSimulator::Event::RamBslStarted || e == zvtest::BslSimulator::Event::RomBslRestarted)
            e2etest::plugLater(
                bus, zvtest::FakeModuleDiscovery::bootLoaderModule("bsl-" + std::to_string(++appearances), kLocationA));
        else
            e2etest::plugLater(bus, zvtest::FakeModuleDiscovery::normalModule(normal->emulator.path(), kLocationA));
    });
    auto subscriber = std::make_shared<enginetest::RecordingSubscriber>();
    start();
    manager->subscribeToCommandNotification(subscriber);
    manager->updateDeviceList();
    bus->plug(zvtest::FakeModuleDiscovery::bootLoaderModule("bsl-1", kLocationA));

    ASSERT_TRUE(zvtest::waitFor([&] { return record("0x14200000") != nullptr; }));
    const auto recovering = record("0x14200000");
    EXPECT_TRUE(recovering->isInRecovery());
    EXPECT_EQ(recovering->name(), "0x14200000");
    EXPECT_EQ(recovering->batteryLevel(), -1);
    EXPECT_TRUE(manager->isDeviceRecovering(recovering));

    ASSERT_TRUE(zvtest::waitFor(
        [&] {
            const auto r = record(kSerialA);
            return r && r->isConnected() && !record("0x14200000");
        },
        60s));
    const auto names = subscriber->names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(std::count(names.begin(), names.end(), "recover"), 1);
    for (const auto &h : subscriber->heard()) {
        if (h.callback == "recover") {
            EXPECT_TRUE(h.success);
        }
    }
    EXPECT_FALSE(record(kSerialA)->isInRecovery());
    EXPECT_FALSE(manager->isDeviceRecovering(recovering));
    for (const auto &[address, data] : zvfixtures::sampleMainBlocks())
        EXPECT_EQ(sim.read(address, std::size_t(data.size())), std::vector<std::uint8_t>(data.begin(), data.end()));
    modules.push_back(std::move(normal));
}

TEST_F(EngineEndToEnd, SignOutMidStoreLetsTheStorerFinishAndSignInRebuildsFromTheLocalStore) {
    synctest::NotificationLog log({kOnDeviceSyncDone});
    const SdImageBuilder card = SdImageBuilder::threeSessions();
    // The storing run sits in the first session it copies until the account has signed out.
    const PageHold hold(card.sessions()[0].lastPage - 1);  // read only by the storing run
    start();
    manager->updateDeviceList();
    plug(kSerialA, kLocationA, card, {}, hold.planner());
    ASSERT_TRUE(zvtest::waitFor([&] { return hold.holding(); }, 120s));
    const auto before = record(kSerialA);
    ASSERT_TRUE(before);
    const auto sessions = before->sessions();
    ASSERT_TRUE(std::any_of(sessions.begin(), sessions.end(),
                            [](const auto &s) { return s->syncStatus() == ZVSessionSyncStatusStoring; }));

    ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(kOnSignOut));
    const auto account = cloud.creds->user.get();
    cloud.creds->user.reset();
    ASSERT_TRUE(zvtest::waitFor([&] { return manager->getDevices().empty(); }));
    // The storer goes on: every session is stored, and nothing is uploaded while signed out.
    hold.letGo();
    ASSERT_TRUE(zvtest::waitFor([&] { return !manager->isStoringSessions(); }, 120s));
    for (const auto &s : sessions)
        EXPECT_TRUE(local.hasData(*s)) << s->description().toStdString();
    EXPECT_TRUE(cloud.requests("POST", "/api/sync/timeline/").empty());

    cloud.creds->user = account;
    ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(kOnSignIn));
    ASSERT_TRUE(zvtest::waitFor([&] { return allSynced(record(kSerialA), 3) && completeRecords() == 3; }, 60s));
    const auto after = record(kSerialA);
    EXPECT_NE(after, before);
    EXPECT_TRUE(after->isConnected());
}

// A storer still going when its account signs out hands nothing to the account that signs in
// next: none of its sessions is queued, and the cloud gets no record request with the new
// account's credentials. They stay stored, and the first account's next run uploads them, under
// its own name.
TEST_F(EngineEndToEnd, AStorerThatOutlivesItsAccountHandsNothingToTheNextOne) {
    const QJsonObject other = zvtest::user(2, "Robin", "other@example.org", "other pw");
    QJsonArray coachSees;  // the coach's athletes 11, 22 and 33, as in SetUp
    for (int id : {11, 22, 33})
        coachSees.append(QJsonObject{{"user_allowed", cloud.coach}, {"user_target", zvtest::user(id, "Athlete")}});
    const QJsonArray otherSees{QJsonObject{{"user_allowed", other}, {"user_target", zvtest::user(44, "Other")}}};
    cloud.setState(QJsonObject{{"users", QJsonArray{cloud.coach, other}}, {"permissions", coachSees}});
    const auto coachAccount = cloud.creds->user.get();

    // The storing run sits in the first session it copies (the module holds back a page answer)
    // until the accounts have changed.
    const SdImageBuilder card = SdImageBuilder::threeSessions();
    const PageHold hold(card.sessions()[0].lastPage - 1);  // read only by the storing run
    start();
    manager->updateDeviceList();
    plug(kSerialA, kLocationA, card, {}, hold.planner());
    ASSERT_TRUE(zvtest::waitFor([&] { return hold.holding(); }, 120s));
    ASSERT_TRUE(record(kSerialA));
    const auto sessions = record(kSerialA)->sessions();
    ASSERT_EQ(sessions.size(), 3u);

    // Another account, whose athletes are others, signs in while the first one's storer waits.
    signOut();
    cloud.setState(QJsonObject{{"users", QJsonArray{cloud.coach, other}}, {"permissions", otherSees}});
    ZVUser robin;
    robin.identifier = 2;
    robin.uri = QStringLiteral("/api/user/2/");  // the account's athletes are those the cloud lets this user see
    signIn(QStringLiteral("other@example.org"), QStringLiteral("other pw"), robin);
    ASSERT_TRUE(zvtest::waitFor(
        [&] { return record(kSerialA) && record(kSerialA)->isConnected() && manager->deviceSyncher(kSerialA); }, 120s));
    const auto robinsAthletes = [] {
        std::set<uint64_t> ids;
        if (const auto users = ZVDataLookup::sharedInstance().users())
            for (const auto &[id, user] : *users)
                ids.insert(id);
        return ids;
    };
    ASSERT_TRUE(zvtest::waitFor([&] { return robinsAthletes() == std::set<uint64_t>{2, 44}; }, 120s));
    hold.letGo();
    ASSERT_TRUE(zvtest::waitFor([&] { return fetchEnded(kSerialA); }, 120s));
    ASSERT_TRUE(zvtest::waitFor([&] { return !manager->isSynching(); }, 60s));
    zvtest::spin(300ms);

    const QString robinsHeader = "Basic " + QString::fromLatin1(QByteArray("other@example.org:other pw").toBase64());
    for (const auto &v : cloud.log()) {
        const QJsonObject e = v.toObject();
        const QString path = e["path"].toString();
        if (e["headers"].toObject()["Authorization"].toString() == robinsHeader) {
            EXPECT_FALSE(path.startsWith("/api/record/") || path.startsWith("/api/sync/")) << path.toStdString();
        }
    }
    EXPECT_TRUE(cloud.requests("POST", "/api/record/").empty());
    EXPECT_TRUE(cloud.requests("POST", "/api/sync/timeline/").empty());
    EXPECT_TRUE(record(kSerialA)->sessions().empty());  // none of Robin's athletes
    for (const auto &st : sessions)
        EXPECT_TRUE(local.hasData(*st)) << st->description().toStdString();  // stored all the same

    // The coach signs in again: the stored sessions are uploaded, with the coach's credentials.
    signOut();
    cloud.setState(QJsonObject{{"users", QJsonArray{cloud.coach, other}}, {"permissions", coachSees}});
    signIn(QStringLiteral("coach@example.org"), QStringLiteral("s3cret pw"), coachAccount);
    ASSERT_TRUE(zvtest::waitFor([&] { return allSynced(record(kSerialA), 3) && completeRecords() == 3; }, 60s));
    const QString coachsHeader = "Basic " + QString::fromLatin1(QByteArray("coach@example.org:s3cret pw").toBase64());
    for (const auto &e : cloud.requests("POST", "/api/"))
        EXPECT_EQ(e["headers"].toObject()["Authorization"].toString(), coachsHeader)
            << e["path"].toString().toStdString();
}

TEST_F(EngineEndToEnd, TheCloudRefusingTheAccountDuringTheRebuildReachesTheCompletion) {
    local.store(*synctest::session(QString::fromLatin1(kSerialB), 1'700'000'000, ZVSessionSyncStatusNotStored));
    cloud.addRoute(QJsonObject{{"path", "/api/bundle_permission/"}, {"status", 401}});
    start();
    std::vector<zvapiusb::ZvError> heard;
    manager->updateDeviceList([&](const zvapiusb::ZvError &e) { heard.push_back(e); });
    ASSERT_TRUE(zvtest::waitFor([&] { return !heard.empty(); }, 120s));
    zvtest::spin(50ms);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_TRUE(ZVIsUnauthorizedError(heard[0])) << heard[0].description();
    EXPECT_TRUE(manager->getDevices().empty());
    EXPECT_FALSE(manager->isUpdatingDeviceList());
}

TEST_F(EngineEndToEnd, ADamagedStoreBeforeStartEndsWithTheSessionCopiedAgainAndUploadedWholeOnce) {
    const SdImageBuilder card = SdImageBuilder::threeSessions();
    const zvtest::SdSessionLayout oldest = card.sessions()[0];  // 5 pages: 2832 bytes stored
    constexpr qint64 kWhole = 256 + 5 * 512 + 16;
    for (const bool truncated : {true, false}) {
        SCOPED_TRACE(truncated ? "a data file truncated to 300 bytes" : "a header that cannot be read");
        // A first run stores the sessions while the cloud cannot create records, then quits.
        ASSERT_TRUE(local.repo.deleteAllSessionsInfo().ok());
        coachWithAthletes();
        ASSERT_TRUE(cloud.mock->reset());
        Module *first = nullptr;
        const std::shared_ptr<ZVSession> damaged = storeWithRecordsRefused(card, &first);
        ASSERT_TRUE(damaged);
        ASSERT_EQ(QFileInfo(local.dataFilePath(*damaged)).size(), kWhole);
        unplug(*first);
        ASSERT_TRUE(zvtest::waitFor([&] { return !record(kSerialA)->isConnected(); }));
        manager.reset();

        // The damage, then a start with the module plugged in and the cloud working.
        if (truncated)
            ASSERT_TRUE(QFile::resize(local.dataFilePath(*damaged), 300));
        else
            ASSERT_EQ(ZVFileSystem::replaceFileAtomically(local.repo.getSessionFilePath(*damaged).value_or(QString()),
                                                          QByteArray("bplist00\0garbage", 16)),
                      0);
        ASSERT_TRUE(cloud.mock->reset());
        start();
        manager->updateDeviceList();
        Module &second = plug(kSerialA, kLocationA, card);
        ASSERT_TRUE(zvtest::waitFor([&] { return allSynced(record(kSerialA), 3) && completeRecords() == 3; }, 60s));

        // The header is written anew from the module's list. What was left of the data file is
        // read from the module again, in order; a whole data file beside a damaged header is
        // used as it is.
        const auto header = local.storedHeader(*damaged);
        EXPECT_TRUE(header && header->userId() == 11 && header->pageCount() == 5u);
        const auto asked = enginetest::sdPagesAsked(second.emulator, 0);
        std::vector<uint64_t> pages;
        for (uint64_t p = oldest.firstPage; p <= oldest.lastPage; ++p)
            pages.push_back(p);
        EXPECT_EQ(std::search(asked.begin(), asked.end(), pages.begin(), pages.end()) != asked.end(), truncated);
        // One record for it, filled once with the whole file, which holds its pages.
        EXPECT_EQ(cloud.requests("POST", "/api/record/").size(), 3u);
        const int id = oldestRecordId();
        std::set<QString> ranges;
        for (const auto &r : cloud.requests("POST", QString("/api/sync/timeline/%1/").arg(id)))
            ranges.insert(r["headers"].toObject()["Content-Range"].toString());
        EXPECT_EQ(ranges, std::set<QString>{QString("bytes 0-%1/%2").arg(kWhole - 1).arg(kWhole)});
        const QByteArray uploaded = QByteArray::fromStdString(cloud.mock->timelineData(id));
        EXPECT_EQ(uploaded.size(), kWhole);
        const auto plain = zvfixtures::decryptSessionData(uploaded, enginetest::storingKeyPair().privateKeyPem);
        EXPECT_EQ(plain.value_or(QByteArray()),
                  enginetest::imagePages(card.image(), oldest.firstPage, oldest.lastPage));

        unplug(second);
        ASSERT_TRUE(zvtest::waitFor([&] { return !record(kSerialA)->isConnected(); }));
        manager.reset();
    }
}

// A stored header that can be read but says otherwise than its module of the session (its page
// count above or below, its start or end page, its end): with the module plugged in, the header
// is written anew from the module's list, and the session is copied once (not at all when its
// data file is whole by the module's description) and uploaded once, whole. Plugged in again,
// nothing is read or sent again.
TEST_F(EngineEndToEnd, AHeaderThatDisagreesWithItsModuleIsWrittenAnewAndTheSessionCopiedAndUploadedOnce) {
    const SdImageBuilder card = SdImageBuilder::threeSessions();
    const zvtest::SdSessionLayout oldest = card.sessions()[0];  // 5 pages: 2832 bytes stored
    constexpr qint64 kWhole = 256 + 5 * 512 + 16;
    const struct {
        const char *name;
        std::function<void(ZVSession &)> change;
        bool dataKept;  // its whole data file (by the module's description) stays
    } rows[] = {
        {"page count one above", [](ZVSession &h) { h.setPageCount(*h.pageCount() + 1); }, false},
        {"page count one below", [](ZVSession &h) { h.setPageCount(*h.pageCount() - 1); }, false},
        {"start page one later", [](ZVSession &h) { h.setStartPage(*h.startPage() + 1); }, false},
        {"end page one earlier, with its page count",
         [](ZVSession &h) {
             h.setEndPage(*h.endPage() - 1);
             h.setPageCount(*h.pageCount() - 1);
         },
         false},
        {"end one second later", [](ZVSession &h) { h.setEnd(zvapiusb::ZorvalinTime(h.end()->ticks() + 256)); }, false},
        {"page count one above, its whole data file kept", [](ZVSession &h) { h.setPageCount(*h.pageCount() + 1); },
         true},
    };

    // A first run stores the sessions while the cloud cannot create records, then quits; its
    // store is kept aside and put back for each case.
    Module *first = nullptr;
    const std::shared_ptr<ZVSession> listed = storeWithRecordsRefused(card, &first);
    ASSERT_TRUE(listed);
    const std::shared_ptr<ZVSession> module = local.storedHeader(*listed);
    ASSERT_TRUE(module && module->pageCount() == 5u);
    unplug(*first);
    ASSERT_TRUE(zvtest::waitFor([&] { return !record(kSerialA)->isConnected(); }));
    manager.reset();
    const QString root = local.repo.getStoragePath();
    const QString kept = local.home() + "/kept";
    ASSERT_TRUE(copyTree(root, kept));

    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(ZVFileSystem::removeTree(root), 0);
        ASSERT_TRUE(copyTree(kept, root));
        ZVSession header(*module);
        row.change(header);
        ASSERT_TRUE(local.repo.updateSession(header).ok());
        if (!row.dataKept) {
            ASSERT_TRUE(QFile::remove(local.dataFilePath(*module)));
        }
        ASSERT_TRUE(cloud.mock->reset());
        coachWithAthletes();
        zvtest::LogRecorder logs;

        // Plugged in at the start (without its module, the header would stand as stored).
        Module &a = plug(kSerialA, kLocationA, card);
        ASSERT_TRUE(zvtest::waitFor([&] { return registry->cdcZorvalins().size() == 1; }, 120s));
        start();
        manager->updateDeviceList();
        ASSERT_TRUE(zvtest::waitFor([&] { return allSynced(record(kSerialA), 3) && completeRecords() == 3; }, 60s));
        ASSERT_TRUE(zvtest::waitFor([&] { return fetchEnded(kSerialA) && !manager->isSynching(); }, 120s));
        EXPECT_EQ(logs.count(QStringLiteral("disagrees with its module")), 1);

        // The header says what the module says.
        const auto stored = local.storedHeader(*module);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->pageCount(), module->pageCount());
        EXPECT_EQ(stored->startPage(), std::optional<uint64_t>(oldest.firstPage));
        EXPECT_EQ(stored->endPage(), std::optional<uint64_t>(oldest.lastPage));
        EXPECT_EQ(stored->start(), module->start());
        EXPECT_EQ(stored->end(), module->end());
        EXPECT_EQ(logs.count(QStringLiteral("is not whole")), 0);
        EXPECT_EQ(logs.count(QStringLiteral("is refused by the local store")), 0);
        // One record for it, filled once with the whole file, which holds its pages.
        EXPECT_EQ(cloud.requests("POST", "/api/record/").size(), 3u);
        const int id = oldestRecordId();
        const auto parts = cloud.requests("POST", QString("/api/sync/timeline/%1/").arg(id));
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(parts[0]["headers"].toObject()["Content-Range"].toString(),
                  QString("bytes 0-%1/%2").arg(kWhole - 1).arg(kWhole));
        const auto plain = zvfixtures::decryptSessionData(QByteArray::fromStdString(cloud.mock->timelineData(id)),
                                                          enginetest::storingKeyPair().privateKeyPem);
        EXPECT_EQ(plain.value_or(QByteArray()),
                  enginetest::imagePages(card.image(), oldest.firstPage, oldest.lastPage));

        // Plugged in again: nothing is read or sent again.
        const std::size_t uploads = cloud.requests("POST", "/api/sync/timeline/").size();
        unplug(a);
        ASSERT_TRUE(zvtest::waitFor([&] { return !record(kSerialA)->isConnected(); }));
        Module &again = plug(kSerialA, kLocationA, card);
        ASSERT_TRUE(zvtest::waitFor([&] { return record(kSerialA)->isConnected() && fetchEnded(kSerialA); }, 120s));
        ASSERT_TRUE(zvtest::waitFor([&] { return !manager->isSynching(); }, 120s));
        // The pages read besides the list's walk (which reads the same pages at each plug-in):
        // the session's, once (none with its data kept), and none at the second plug-in.
        std::vector<uint64_t> first = enginetest::sdPagesAsked(a.emulator, 0);
        std::vector<uint64_t> second = enginetest::sdPagesAsked(again.emulator, 0);
        std::sort(first.begin(), first.end());
        std::sort(second.begin(), second.end());
        std::vector<uint64_t> copied, copiedAgain;
        std::set_difference(first.begin(), first.end(), second.begin(), second.end(), std::back_inserter(copied));
        std::set_difference(second.begin(), second.end(), first.begin(), first.end(), std::back_inserter(copiedAgain));
        std::vector<uint64_t> pages;
        for (uint64_t p = oldest.firstPage; p <= oldest.lastPage && !row.dataKept; ++p)
            pages.push_back(p);
        EXPECT_EQ(copied, pages);
        EXPECT_TRUE(copiedAgain.empty());
        EXPECT_EQ(cloud.requests("POST", "/api/sync/timeline/").size(), uploads);
        EXPECT_EQ(cloud.requests("POST", "/api/record/").size(), 3u);
        EXPECT_EQ(logs.count(QStringLiteral("disagrees with its module")), 1);
        unplug(again);
        ASSERT_TRUE(zvtest::waitFor([&] { return !record(kSerialA)->isConnected(); }));
        manager.reset();
    }
}

namespace {

/// The Basic header of an account, as the cloud sees it.
QString basicHeader(const char *name, const char *password) {
    return "Basic " + QString::fromLatin1((QByteArray(name) + ":" + password).toBase64());
}

}  // namespace

// A second account whose users cannot be loaded (the cloud answers 500) looks up, creates and
// sends nothing of the sessions the first account left stored: not when it signs in, nor when
// the module is plugged in, nor at a manual sync or the network's return, while its users are
// tried again. Once its users load, the sessions of users it does not know leave the list and
// stay stored; still nothing goes to the cloud.
TEST_F(EngineEndToEnd, ASecondAccountWhoseUsersDoNotLoadSendsNothingOfTheFirstAccountsSessions) {
    options.usersRetryDelays = {20ms, 40ms};
    const SdImageBuilder card = SdImageBuilder::threeSessions();
    Module *first = nullptr;
    ASSERT_TRUE(storeWithRecordsRefused(card, &first));
    const auto sessions = record(kSerialA)->sessions();
    unplug(*first);
    ASSERT_TRUE(zvtest::waitFor([&] { return !record(kSerialA)->isConnected(); }));

    // The coach signs out; Robin signs in, whose athletes the cloud cannot list for now.
    ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(kOnSignOut));
    cloud.creds->user.reset();
    ZVDataLookup::sharedInstance().reset();
    ASSERT_TRUE(zvtest::waitFor([&] { return manager->getDevices().empty(); }));
    ASSERT_TRUE(cloud.mock->reset());
    const QJsonObject other = zvtest::user(2, "Robin", "other@example.org", "other pw");
    cloud.setState(QJsonObject{
        {"users", QJsonArray{cloud.coach, other}},
        {"permissions", QJsonArray{QJsonObject{{"user_allowed", other}, {"user_target", zvtest::user(44, "Other")}}}}});
    cloud.addRoute(QJsonObject{{"path", "/api/bundle_permission/"}, {"status", 500}});
    cloud.creds->username = QStringLiteral("other@example.org");
    cloud.creds->password = QStringLiteral("other pw");
    ZVUser robin;
    robin.identifier = 2;
    cloud.creds->user = robin;
    ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(kOnSignIn));
    ASSERT_TRUE(zvtest::waitFor([&] { return record(kSerialA) && record(kSerialA)->sessions().size() == 3; }, 120s));

    Module &second = plug(kSerialA, kLocationA, card);
    ASSERT_TRUE(zvtest::waitFor([&] { return record(kSerialA)->isConnected() && fetchEnded(kSerialA); }, 120s));
    manager->sync(record(kSerialA));
    manager->syncAllDevices();
    reachability->setHostReachable(false);
    reachability->setHostReachable(true);
    ASSERT_TRUE(zvtest::waitFor([&] { return cloud.requests("GET", "/api/bundle_permission/").size() >= 4; }));
    zvtest::spin(300ms);
    const auto sentNothingOfTheStore = [&] {
        for (const auto &v : cloud.log()) {
            const QString path = v.toObject()["path"].toString();
            EXPECT_FALSE(path.startsWith("/api/record/") || path.startsWith("/api/sync/")) << path.toStdString();
        }
    };
    sentNothingOfTheStore();
    for (const auto &e : cloud.requests("GET", "/api/"))
        EXPECT_EQ(e["headers"].toObject()["Authorization"].toString(), basicHeader("other@example.org", "other pw"));

    // The cloud lists Robin's athletes again: none of them is the coach's.
    ASSERT_TRUE(cloud.mock->reset());
    reachability->setHostReachable(false);
    reachability->setHostReachable(true);
    ASSERT_TRUE(zvtest::waitFor([&] { return record(kSerialA)->sessions().empty(); }, 120s));
    manager->sync(record(kSerialA));
    zvtest::spin(300ms);
    sentNothingOfTheStore();
    for (const auto &s : sessions)
        EXPECT_TRUE(local.hasData(*s)) << s->description().toStdString();
    unplug(second);
}

// SYNC on a failed session whose data file was cut: the session is copied again from the module
// and uploaded whole, once, into one record; no record is made before its data is whole. With
// the module away, SYNC marks such a session not stored and sends nothing for it.
TEST_F(EngineEndToEnd, SyncOfAFailedSessionWhoseDataFileIsCutCopiesItAgainAndUploadsItWholeOnce) {
    const SdImageBuilder card = SdImageBuilder::threeSessions();
    const zvtest::SdSessionLayout oldest = card.sessions()[0];  // 5 pages: 2832 bytes stored
    constexpr qint64 kWhole = 256 + 5 * 512 + 16;
    Module *a = nullptr;
    const std::shared_ptr<ZVSession> cut = storeWithRecordsRefused(card, &a);
    ASSERT_TRUE(cut);

    // The module away: SYNC sends nothing for the cut session.
    unplug(*a);
    ASSERT_TRUE(zvtest::waitFor([&] { return !record(kSerialA)->isConnected(); }));
    ASSERT_TRUE(QFile::resize(local.dataFilePath(*cut), 300));
    ASSERT_TRUE(cloud.mock->reset());
    cloud.addRoute(QJsonObject{{"method", "POST"}, {"path", "/api/record/"}, {"status", 500}});
    manager->sync(record(kSerialA));
    ASSERT_TRUE(zvtest::waitFor([&] { return cut->syncStatus() == ZVSessionSyncStatusNotStored; }));
    ASSERT_TRUE(zvtest::waitFor([&] { return !manager->isSynching(); }, 120s));
    ASSERT_TRUE(zvtest::waitFor([&] { return !local.hasData(*cut); }));
    EXPECT_EQ(cloud.requests("POST", "/api/record/").size(), 2u);  // the two others, refused again

    // Plugged in again with the cloud working, storing and uploading switched off: the session
    // failed, its data file cut again. SYNC copies it again and uploads it whole.
    ASSERT_TRUE(cloud.mock->reset());
    prefs->autoStore = false;
    prefs->autoSync = false;
    Module &again = plug(kSerialA, kLocationA, card);
    ASSERT_TRUE(zvtest::waitFor([&] { return record(kSerialA)->isConnected() && fetchEnded(kSerialA); }, 120s));
    ASSERT_TRUE(cloud.requests("POST", "/api/record/").empty());
    ASSERT_TRUE(local.repo.createDirectoryForSession(*cut).ok());
    zvtest::writeDataFile(local.dataFilePath(*cut), 300);
    synctest::announce(cut, ZVSessionSyncStatusSyncFailed);
    manager->sync(record(kSerialA));
    ASSERT_TRUE(zvtest::waitFor([&] { return allSynced(record(kSerialA), 3) && completeRecords() == 3; }, 60s));
    EXPECT_EQ(cloud.requests("POST", "/api/record/").size(), 3u);
    const int id = oldestRecordId();
    const QByteArray uploaded = QByteArray::fromStdString(cloud.mock->timelineData(id));
    EXPECT_EQ(uploaded.size(), kWhole);
    const auto plain = zvfixtures::decryptSessionData(uploaded, enginetest::storingKeyPair().privateKeyPem);
    EXPECT_EQ(plain.value_or(QByteArray()), enginetest::imagePages(card.image(), oldest.firstPage, oldest.lastPage));
    unplug(again);
}

// A storing run held at its write (the module holds back a page answer): an upload and a cloud
// status check of the same session asked for meanwhile (through the session as read back from the
// store, as a sign-in's rebuild lists it) touch none of its files until the run has ended, an
// upload cancelled while it waits ends at once, and once the run has ended the check finds the
// session stored and the upload sends it whole.
TEST_F(EngineEndToEnd, AnUploadAndAStatusCheckAskedDuringTheSessionsStoreWaitForItsEndAndThenGoOn) {
    prefs->autoSync = false;  // only the uploads the test asks for
    const SdImageBuilder card = SdImageBuilder::oneSession(20);
    start();
    manager->updateDeviceList();
    const PageHold hold(card.sessions()[0].lastPage - 1);  // read only by the storing run
    plug(kSerialA, kLocationA, card, {}, hold.planner());
    ASSERT_TRUE(zvtest::waitFor([&] { return hold.holding(); }, 120s));
    const auto storing = record(kSerialA)->sessions().at(0);
    const auto readBack = [&] { return local.repo.storedSession(*storing).value_or(nullptr); };
    const auto checked = readBack(), uploaded = readBack(), cancelled = readBack();
    ASSERT_TRUE(checked && uploaded && cancelled);

    std::atomic<int> asked{0};
    const ZVDataFileSettling settling = [&asked, inner = manager->dataFileSettling()](auto sessions, auto done) {
        ++asked;
        inner(std::move(sessions), std::move(done));
    };
    bool checkEnded = false, uploadEnded = false, cancelEnded = false;
    ZVSessionStatusInquirer(cloud.service, local.repository, settling).updateSessionsStatusAsync({checked}, [&] {
        checkEnded = true;
    });
    const auto upload = ZVSessionSyncher::create(cloud.service, uploaded, local.repository);
    upload->settleDataFilesThrough(settling);
    upload->start([&] { uploadEnded = true; });
    const auto given = ZVSessionSyncher::create(cloud.service, cancelled, local.repository);
    given->settleDataFilesThrough(settling);
    given->start([&] { cancelEnded = true; });
    ASSERT_TRUE(zvtest::waitFor([&] { return asked.load() == 3; }, 120s));
    given->cancel();
    ASSERT_TRUE(zvtest::waitFor([&] { return cancelEnded; }, 120s));
    EXPECT_EQ(cancelled->syncStatus(), ZVSessionSyncStatusSyncCancelled);
    EXPECT_FALSE(checkEnded);
    EXPECT_FALSE(uploadEnded);
    EXPECT_TRUE(QFileInfo::exists(local.repo.getTempSessionDataFilePath(*storing).value_or(QString())));
    EXPECT_FALSE(local.hasData(*storing));

    // The run ends while the cloud holds the upload's data: the run's own status check finds the
    // session's record not complete, so the data file stays (once the record is complete, a status
    // check leaves the session to the cloud and removes it).
    ASSERT_TRUE(cloud.mock->holdAnswers("/api/sync/timeline/"));
    hold.letGo();
    ASSERT_TRUE(zvtest::waitFor([&] { return checkEnded && fetchEnded(kSerialA); }, 120s));
    EXPECT_EQ(checked->syncStatus(), ZVSessionSyncStatusReadyToSync);
    const zvtest::SdSessionLayout layout = card.sessions()[0];
    const QByteArray pages = enginetest::imagePages(card.image(), layout.firstPage, layout.lastPage);
    const auto stored =
        zvfixtures::decryptSessionDataFile(local.dataFilePath(*storing), enginetest::storingKeyPair().privateKeyPem);
    EXPECT_EQ(stored.value_or(QByteArray()), pages);
    ASSERT_TRUE(cloud.mock->releaseAnswers());
    ASSERT_TRUE(zvtest::waitFor([&] { return uploadEnded; }, 120s));
    EXPECT_EQ(uploaded->syncStatus(), ZVSessionSyncStatusSynced);
    EXPECT_EQ(completeRecords(), 1);
    const auto sent =
        zvfixtures::decryptSessionData(QByteArray::fromStdString(cloud.mock->timelineData(oldestRecordId())),
                                       enginetest::storingKeyPair().privateKeyPem);
    EXPECT_EQ(sent.value_or(QByteArray()), pages);

    // Once the device manager has gone, no run can go on: what its settling is asked then is
    // settled at once, and whoever waits for it goes on.
    const ZVDataFileSettling lateSettling = manager->dataFileSettling();
    manager.reset();
    const QString data = local.dataFilePath(*checked);
    zvtest::writeDataFile(data, 300);  // not whole: removed
    bool lateSettled = false;
    lateSettling({checked}, [&] { lateSettled = true; });
    ASSERT_TRUE(zvtest::waitFor([&] { return lateSettled; }));
    EXPECT_FALSE(QFileInfo::exists(data));
}

namespace {

// Modules whose replies are waited for as long as a test may run: a reply the test holds back
// stays the one the module owes, however slow the machine.
class EngineEndToEndPatientReplies : public EngineEndToEnd {
protected:
    EngineEndToEndPatientReplies() {
        registryConfig.deviceOptions.timeoutPolicy = [](double) -> std::chrono::microseconds { return 10min; };
    }
};

}  // namespace

// A session goes up as soon as it is stored, while its module's later sessions are still copied:
// an upload waits for a store of its own session only. Unplugged in the middle of the long copy,
// every session stored before it is up, byte for byte, and nothing of the long one is kept.
TEST_F(EngineEndToEndPatientReplies,
       StoredSessionsGoUpWhileTheModulesLaterSessionIsCopiedAndAreUpWhenItIsUnpluggedMidCopy) {
    SdImageBuilder card(100);
    zvtest::SdSessionSpec spec;
    spec.startTime = zvtest::deviceTimeOf(2024, 3, 1, 9);
    for (const auto &[pages, user] : {std::pair(5u, 11u), std::pair(3u, 22u), std::pair(400u, 33u)}) {
        spec.pageCount = pages;
        spec.userId = user;
        card.addSession(spec);
        spec.startTime += 3600ull * 256;
    }
    const zvtest::SdSessionLayout &longOne = card.sessions()[2];
    start();
    manager->updateDeviceList();
    const PageHold hold(longOne.firstPage + 200);
    Module &a = plug(kSerialA, kLocationA, card, {}, hold.planner());
    ASSERT_TRUE(zvtest::waitFor([&] { return hold.holding(); }, 60s));

    const auto longSession = [&]() -> std::shared_ptr<ZVSession> {
        const auto r = record(kSerialA);
        if (!r)
            return nullptr;
        for (const auto &s : r->sessions()) {
            if (s->start() && s->start()->ticks() == longOne.startTime)
                return s;
        }
        return nullptr;
    };

    // The long copy sits at its page while the two stored sessions go up: when both are found
    // whole on the cloud, the long one is still being copied (its pages so far in the temporary
    // file, no data file yet) and its module's storing run goes on.
    ASSERT_TRUE(zvtest::waitFor([&] { return completeRecords() == 2; }, 60s));
    const auto copying = longSession();
    ASSERT_TRUE(copying);
    EXPECT_TRUE(manager->isStoringSessionsForDevice(record(kSerialA)));
    EXPECT_TRUE(QFileInfo::exists(local.repo.getTempSessionDataFilePath(*copying).value_or(QString())));
    EXPECT_FALSE(local.hasData(*copying));
    std::vector<QJsonObject> records;
    for (const auto &v : cloud.cloudRecords())
        records.push_back(v.toObject());
    ASSERT_EQ(records.size(), 2u);
    std::sort(records.begin(), records.end(),
              [](const auto &x, const auto &y) { return x["start"].toDouble() < y["start"].toDouble(); });
    for (std::size_t i = 0; i < records.size(); ++i) {
        const zvtest::SdSessionLayout &layout = card.sessions()[i];
        const auto sent = zvfixtures::decryptSessionData(
            QByteArray::fromStdString(cloud.mock->timelineData(records[i]["id"].toInt())),
            enginetest::storingKeyPair().privateKeyPem);
        EXPECT_EQ(sent.value_or(QByteArray()), enginetest::imagePages(card.image(), layout.firstPage, layout.lastPage))
            << i;
    }

    // The module leaves the bus while its reply is held; then its port closes.
    bus->unplug(a.key());
    ASSERT_TRUE(zvtest::waitFor([&] { return !record(kSerialA)->isConnected(); }));
    hold.letGo();
    a.emulator.unplug();
    ASSERT_TRUE(zvtest::waitFor([&] { return !manager->isStoringSessions() && !manager->isSynching(); }, 60s));
    EXPECT_EQ(completeRecords(), 2);
    EXPECT_EQ(cloud.cloudRecords().size(), 2);
    const auto gone = longSession();
    ASSERT_TRUE(gone);
    EXPECT_FALSE(local.hasData(*gone));
}

namespace {

/// The coach's athletes 11, 22 and 33, or Robin's athlete 44, as the cloud's permissions.
QJsonArray athletesOf(const QJsonObject &account, std::initializer_list<int> ids) {
    QJsonArray permissions;
    for (int id : ids)
        permissions.append(QJsonObject{{"user_allowed", account}, {"user_target", zvtest::user(id, "Athlete")}});
    return permissions;
}

}  // namespace

// What a storing run handed over while its account's users could not be loaded waits for that
// account: signed out, another account in and out, and the first one signed in again with "Auto
// Store" and "Auto Sync" off, the sessions go up once its users load, under its own name, with no
// SYNC. The other account sends nothing of them. Meanwhile the screens hear why nothing goes up.
TEST_F(EngineEndToEnd, HandOversThatWaitedForTheUsersGoUpWhenTheSameAccountSignsInAgain) {
    options.usersRetryDelays = {20ms, 40ms};
    const QJsonObject other = zvtest::user(2, "Robin", "other@example.org", "other pw");
    const QJsonArray users{cloud.coach, other};
    cloud.setState(QJsonObject{{"users", users}, {"permissions", athletesOf(cloud.coach, {11, 22, 33})}});
    cloud.addRoute(QJsonObject{{"path", "/api/bundle_permission/"}, {"status", 500}});
    const auto coachAccount = cloud.creds->user.get();
    const auto sentNothingOfTheStore = [&] {
        EXPECT_TRUE(cloud.requests("POST", "/api/record/").empty());
        EXPECT_TRUE(cloud.requests("POST", "/api/sync/").empty());
    };

    synctest::NotificationLog told({kOnAccountUsersChanged});
    ASSERT_TRUE(startAndStoreThree(SdImageBuilder::threeSessions(), ZVSessionSyncStatusReadyToSync, 120s));
    ASSERT_TRUE(zvtest::waitFor([&] { return !manager->accountUsersProblem().isEmpty(); }));
    EXPECT_GE(told.entries().size(), 1u);
    sentNothingOfTheStore();

    // Robin, whose athletes the cloud lists, signs in and out: none of the coach's sessions goes.
    signOut();
    EXPECT_TRUE(manager->accountUsersProblem().isEmpty());
    ASSERT_TRUE(cloud.mock->reset());
    cloud.setState(QJsonObject{{"users", users}, {"permissions", athletesOf(other, {44})}});
    ZVUser robin;
    robin.identifier = 2;
    signIn(QStringLiteral("other@example.org"), QStringLiteral("other pw"), robin);
    ASSERT_TRUE(zvtest::waitFor(
        [&] {
            const auto r = record(kSerialA);
            return r && r->isConnected() && fetchEnded(kSerialA) && r->sessions().empty();
        },
        120s));
    zvtest::spin(300ms);
    sentNothingOfTheStore();
    signOut();

    // The coach again, with nothing stored or handed over on plug-in any more.
    prefs->autoStore = false;
    prefs->autoSync = false;
    cloud.setState(QJsonObject{{"users", users}, {"permissions", athletesOf(cloud.coach, {11, 22, 33})}});
    signIn(QStringLiteral("coach@example.org"), QStringLiteral("s3cret pw"), coachAccount);
    ASSERT_TRUE(zvtest::waitFor([&] { return allSynced(record(kSerialA), 3) && completeRecords() == 3; }, 60s));
    EXPECT_EQ(cloud.requests("POST", "/api/record/").size(), 3u);
    for (const auto &e : cloud.requests("POST", "/api/"))
        EXPECT_EQ(e["headers"].toObject()["Authorization"].toString(), basicHeader("coach@example.org", "s3cret pw"))
            << e["path"].toString().toStdString();
}

// While the account's users cannot be loaded, SYNC pressed again and again waits as one request,
// the screens hear why nothing goes up, and the users are loaded again and again past the first
// few pauses: once the cloud lists them, with no plug-in, SYNC or network change, each session
// goes up once.
TEST_F(EngineEndToEnd, WhileTheUsersCannotBeLoadedSyncWaitsAndTheLoadIsTriedUntilItWorks) {
    options.usersRetryDelays = {20ms, 40ms};
    prefs->autoSync = false;  // stored on plug-in, uploaded by SYNC
    cloud.addRoute(QJsonObject{{"path", "/api/bundle_permission/"}, {"status", 500}});
    ASSERT_TRUE(startAndStoreThree(SdImageBuilder::threeSessions(), ZVSessionSyncStatusReadyToSync, 120s));
    for (int press = 0; press < 5; ++press) {
        manager->sync(record(kSerialA));
        manager->syncAllDevices();
    }
    ASSERT_TRUE(zvtest::waitFor([&] { return !manager->accountUsersProblem().isEmpty(); }));
    // The first load and four more after it: past where the pauses given end.
    ASSERT_TRUE(zvtest::waitFor([&] { return cloud.requests("GET", "/api/bundle_permission/").size() >= 8; }));
    EXPECT_TRUE(cloud.requests("POST", "/api/record/").empty());
    EXPECT_FALSE(manager->isSynching());

    ASSERT_TRUE(cloud.mock->reset());  // the users can be listed again
    ASSERT_TRUE(zvtest::waitFor([&] { return allSynced(record(kSerialA), 3) && completeRecords() == 3; }, 60s));
    EXPECT_TRUE(manager->accountUsersProblem().isEmpty());
    EXPECT_EQ(cloud.requests("POST", "/api/record/").size(), 3u);
    for (const auto &v : cloud.cloudRecords()) {
        const int id = v.toObject()["id"].toInt();
        std::set<QString> ranges;
        std::size_t parts = 0;
        for (const auto &r : cloud.requests("POST", QString("/api/sync/timeline/%1/").arg(id))) {
            ranges.insert(r["headers"].toObject()["Content-Range"].toString());
            ++parts;
        }
        EXPECT_EQ(parts, ranges.size()) << "record " << id << " got a part twice";
    }
}

namespace {

// A module that loses one page read and the 7 packets after it (a USB hiccup): the module drops
// them, and the device object waits 300 ms for each of their answers (for any other answer, as
// long as a test may run, however slow the machine). Both count the same packets: the device
// object writes one at a time, in the order the module receives them, and waits for its answer or
// its time-out before the next.
class EngineEndToEndLostPackets : public EngineEndToEnd {
protected:
    static constexpr int kLost = 8;
    struct Count {
        std::mutex mutex;
        int written = 0;          // packets the device object has written (each one asks the policy)
        bool nextIsPage = false;  // the next packet is the query just observed: a read of the page
        int firstLost = -1;       // as the device object counts
    };

    EngineEndToEndLostPackets() {
        registryConfig.deviceOptions.queryObserver = [count = count_, page = lostPage](const auto &query) {
            std::lock_guard lock(count->mutex);
            count->nextIsPage = query.direction == zvapiusb::ZorvalinQueryDirectionGet &&
                                query.type == zvapiusb::ZorvalinQueryTypePage &&
                                zvtest::leValue(query.parameters, 0, 4) == page;
        };
        registryConfig.deviceOptions.timeoutPolicy = [count = count_](double) -> std::chrono::microseconds {
            std::lock_guard lock(count->mutex);
            const int packet = count->written++;
            if (count->firstLost < 0 && count->nextIsPage)
                count->firstLost = packet;
            count->nextIsPage = false;  // a resynchronisation's packet is observed by no one
            const bool lost = count->firstLost >= 0 && packet < count->firstLost + kLost;
            return lost ? std::chrono::microseconds(300ms) : std::chrono::microseconds(10min);
        };
    }
    /// The module's planner: it drops the first read of the page and the packets after it.
    zvtest::ModuleEmulator::Planner dropping() const {
        return [firstLost = firstLost_, page = lostPage](const zvtest::EmulatedQuery &q, int index) {
            int none = -1;
            if (q.letter == 'G' && zvtest::leValue(q.parameters, 0, 4) == page)
                firstLost->compare_exchange_strong(none, index);
            const int first = firstLost->load();
            zvtest::ReplyPlan plan;
            plan.drop = first >= 0 && index >= first && index < first + kLost;
            return plan;
        };
    }
    /// Where the module dropped the first packet (-1: it did not); where the device object
    /// counted it.
    int droppedFrom() const { return firstLost_->load(); }
    int timedOutFrom() const {
        std::lock_guard lock(count_->mutex);
        return count_->firstLost;
    }

    const SdImageBuilder card = SdImageBuilder::threeSessions();
    const uint64_t lostPage = card.sessions()[1].firstPage + 1;

private:
    const std::shared_ptr<Count> count_ = std::make_shared<Count>();
    const std::shared_ptr<std::atomic<int>> firstLost_ = std::make_shared<std::atomic<int>>(-1);
};

}  // namespace

// The module loses one page read in the middle of a copy and the 7 packets after it (a USB
// hiccup), then answers everything: without a re-plug, the copy goes on with the next session at
// once, and the session that lost its page goes up after one SYNC, all of them byte for byte.
TEST_F(EngineEndToEndLostPackets, AModuleThatLosesAFewPacketsMidCopyIsHeardAgainAndItsSessionsGoUpWithoutARePlug) {
    start();
    manager->updateDeviceList();
    Module &a = plug(kSerialA, kLocationA, card, {}, dropping());
    ASSERT_TRUE(zvtest::waitFor([&] { return fetchEnded(kSerialA) && !manager->isSynching(); }, 120s));
    ASSERT_GE(droppedFrom(), 0) << "the page was never asked";
    ASSERT_EQ(timedOutFrom(), droppedFrom()) << "the module and the device object count the packets alike";
    // Once the module answers again, the copy goes on: every other session is up already.
    const auto sessions = record(kSerialA)->sessions();
    ASSERT_EQ(sessions.size(), 3u);
    for (const auto &s : sessions) {
        if (s->start() != zvapiusb::ZorvalinTime(card.sessions()[1].startTime)) {
            EXPECT_EQ(s->syncStatus(), ZVSessionSyncStatusSynced);
        }
    }
    if (!allSynced(record(kSerialA), 3))
        manager->sync(record(kSerialA));
    ASSERT_TRUE(zvtest::waitFor([&] { return allSynced(record(kSerialA), 3) && completeRecords() == 3; }, 60s));

    std::set<std::size_t> uploaded;
    for (const auto &v : cloud.cloudRecords()) {
        const auto plain = zvfixtures::decryptSessionData(
            QByteArray::fromStdString(cloud.mock->timelineData(v.toObject()["id"].toInt())),
            enginetest::storingKeyPair().privateKeyPem);
        ASSERT_TRUE(plain);
        for (std::size_t i = 0; i < card.sessions().size(); ++i) {
            const auto &s = card.sessions()[i];
            if (*plain == enginetest::imagePages(card.image(), s.firstPage, s.lastPage))
                uploaded.insert(i);
        }
    }
    EXPECT_EQ(uploaded, (std::set<std::size_t>{0, 1, 2})) << "every session goes up byte for byte";
    EXPECT_TRUE(record(kSerialA)->isConnected());
    unplug(a);
}
