// The device manager on emulated modules plugged in through the fake discovery source, with
// storers and uploads that the test ends by hand: the records it keeps, what it sends to a newly
// plugged module, when storing and uploading are started, cancelled and made to wait, signing in
// and out, sleep prevention, the network's return, one action at a time per module, and the
// modules on the bus as its followers see them.

#include "tests/engine/DeviceSyncTestSupport.h"
#include "tests/engine/HoldingStore.h"
#include "tests/engine/StoreTestSupport.h"
#include "tests/support/systemfakes/DeviceManagerSetup.h"
#include "tests/support/systemfakes/FakeLogind.h"
#include "tests/support/systemfakes/FakeReachability.h"
#include "tests/support/systemfakes/LogRecorder.h"
#include "tests/support/systemfakes/PrivateBus.h"
#include "tests/support/testutils/HeldFirmwareFlash.h"

#include "zvservices/cloud/ZVServiceErrors.h"
#include "zvservices/engine/ZVDeviceManager.h"
#include "zvservices/engine/ZVEngineErrors.h"
#include "zvservices/engine/ZVSessionFileRepository.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>

#include <atomic>

using namespace zvservices;
using namespace synctest;

namespace {

constexpr uint32_t kLocationA = 0x14200000;
constexpr uint32_t kLocationB = 0x14300000;
const QString kSerialA = QStringLiteral("ZV0000000000000042");
const QString kSerialB = QStringLiteral("ZV0000000000000043");

/// An emulated module in normal mode with the serial given.
struct Module {
    Module(const QString &serial, uint32_t location) : serial(serial), location(location) {
        emulator.withState([&](zvtest::EmulatedModuleState &s) {
            s.info = "ZV-M1," + serial.toStdString() + ",2.1,3.4.5,0123456789AB";
            s.defaultUser = 77;
        });
        EXPECT_TRUE(emulator.start());
    }
    std::size_t count(uint8_t letter) const {
        std::size_t n = 0;
        for (const auto &q : emulator.receivedQueries())
            n += q.letter == letter;
        return n;
    }
    std::size_t queries() const { return emulator.receivedQueries().size(); }
    std::string key() const { return "fake " + emulator.path(); }

    QString serial;
    uint32_t location;
    zvtest::ModuleEmulator emulator;
};

class DeviceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        enginetest::app();
        ASSERT_TRUE(dataHome.isValid());
        options.repository = store;
        auto source = std::make_unique<zvtest::FakeModuleDiscovery>();
        bus = source.get();
        zvapiusb::ZorvalinUSBDeviceManager::Config config;
        config.deviceOptions.timeoutPolicy = [](double seconds) -> std::chrono::microseconds {
            return seconds > 2.0 ? std::chrono::seconds(4) : std::chrono::seconds(2);
        };
        registry = std::make_unique<zvapiusb::ZorvalinUSBDeviceManager>(std::move(source), config);
        registry->start();

        options.registry = registry.get();
        options.keepAwake = [this](bool keepAwake) {
            if (awake.empty() || awake.back() != keepAwake)
                awake.push_back(keepAwake);
        };
        options.reachability = reachability;
        options.executor.timing.retryPause = std::chrono::milliseconds(5);
        options.executor.timing.erasePause = std::chrono::milliseconds(1);
        options.executor.networkDate = [](std::function<void(std::optional<QDateTime>)> answer) {
            answer(QDateTime::fromSecsSinceEpoch(1700000000, QTimeZone::utc()));
        };
        options.executor.firmwareFlasher = flash.flasher();
        options.storers = storers.factory();
        options.uploads = [make = uploads.factory()](const auto &session, const auto &service,
                                                     const ZVDataFileSettling &) { return make(session, service); };
        options.rebuild = [this](auto done) {
            ++rebuilds;
            done(rebuildAnswer);
        };
        options.users.loaded = [this] { return usersLoaded.load(); };
        options.users.knows = [](uint64_t userId) { return userId != kOtherAccountsUser; };
        options.users.load = [this](std::function<void(const zvapiusb::ZvResult<void> &)> done) {
            ++userLoads;
            if (usersLoadAnswer.ok())
                usersLoaded = true;
            ZVRunOnMainThread([done, answer = usersLoadAnswer] { done(answer); });
        };
        options.usersRetryDelays = {std::chrono::milliseconds(20), std::chrono::milliseconds(40)};
        options.statusCheck = [this](const std::shared_ptr<ZVServiceProtocol> &,
                                     std::vector<std::shared_ptr<ZVSession>> sessions, std::function<void()> done,
                                     const ZVDataFileSettling &) {
            checked.push_back(std::move(sessions));
            if (done)
                ZVRunOnMainThread(std::move(done));
        };
    }
    void TearDown() override {
        uploads.endAll();
        manager.reset();
        modules.clear();
        registry.reset();
    }

    void start(bool signedIn = true) {
        credentials = signedIn ? signedInAccount() : std::make_shared<zvtest::FakeCredentials>();
        manager = ZVDeviceManager::create(options.complete());
        manager->setCredMgr(credentials);
        manager->setPrefMgr(prefs);
    }
    Module &plug(const QString &serial, uint32_t location) {
        modules.push_back(std::make_unique<Module>(serial, location));
        bus->plug(zvtest::FakeModuleDiscovery::normalModule(modules.back()->emulator.path(), location));
        return *modules.back();
    }
    void unplug(Module &m) {
        m.emulator.unplug();
        bus->unplug(m.key());
    }
    std::shared_ptr<ZVDeviceInfo> record(const QString &serial) {
        for (const auto &r : manager->getDevices())
            if (r->serial() == serial)
                return r;
        return nullptr;
    }
    bool connected(const QString &serial) {
        const auto r = record(serial);
        return r && r->isConnected();
    }
    /// Plugs a module and waits until its record is connected, read and its storer made.
    Module &plugAndWait(const QString &serial, uint32_t location) {
        const std::size_t before = storers.made.size();
        Module &m = plug(serial, location);
        EXPECT_TRUE(zvtest::waitFor([&] {
            const auto r = record(serial);
            return r && r->isConnected() && r->batteryLevel() == 100 && r->defaultUserId() &&
                   storers.made.size() > before && m.count('H') == 1;
        }));
        return m;
    }
    /// Starts, plugs module A and ends its first storing run; its record.
    std::shared_ptr<ZVDeviceInfo> startWithModuleAStored() {
        start();
        manager->updateDeviceList();
        plugAndWait(kSerialA, kLocationA);
        if (storers.made.empty())
            return nullptr;
        storers.made[0]->end(ZVDeviceFetchStatusFetched);
        EXPECT_TRUE(zvtest::waitFor([&] { return !manager->isStoringSessions(); }));
        return record(kSerialA);
    }
    /// Puts a data file in place for the session: a whole one (its size for the session's page
    /// count), or the given number of bytes.
    void storeData(const ZVSession &session, std::optional<qint64> size = std::nullopt) {
        const auto found = store->getSessionDataFilePath(session);
        ASSERT_TRUE(found.ok());
        const QString path = *found;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(size ? *size : ZVSessionFileRepository::wholeDataFileSize(session).value_or(0), 'x'));
    }

    QTemporaryDir dataHome;
    const std::shared_ptr<ZVSessionFileRepository> store = std::make_shared<ZVSessionFileRepository>(dataHome.path());
    zvtest::FakeModuleDiscovery *bus = nullptr;  // owned by the registry
    std::unique_ptr<zvapiusb::ZorvalinUSBDeviceManager> registry;
    std::shared_ptr<zvtest::FakeReachability> reachability = std::make_shared<zvtest::FakeReachability>(false, false);
    FakeStorers storers;
    FakeUploads uploads;
    int rebuilds = 0;
    zvapiusb::ZvResult<std::vector<ZVDeviceInfo>> rebuildAnswer = std::vector<ZVDeviceInfo>{};
    std::vector<std::vector<std::shared_ptr<ZVSession>>> checked;
    // The signed-in account's users: every user but kOtherAccountsUser, loaded unless a test says.
    static constexpr uint64_t kOtherAccountsUser = 99;
    std::atomic<bool> usersLoaded{true};
    zvapiusb::ZvResult<void> usersLoadAnswer = zvapiusb::ZvResult<void>::success();
    int userLoads = 0;
    std::vector<bool> awake;  // each change of the keep-awake request
    zvtest::DeviceManagerSetup options;
    std::shared_ptr<zvtest::FakeCredentials> credentials;
    std::shared_ptr<Preferences> prefs = std::make_shared<Preferences>();
    zvtest::HeldFirmwareFlash flash;  // the executor's flasher (made in SetUp)
    std::shared_ptr<ZVDeviceManager> manager;
    std::vector<std::unique_ptr<Module>> modules;
};

/// Follows the modules on the bus as a module's long action does: each "OnPluggedModulesChanged"
/// with the modules it carries (the device manager's list as it is now when it carries none).
class BusFollower {
public:
    explicit BusFollower(std::function<std::shared_ptr<ZVDeviceManager>()> manager) {
        token_ = ZVNotificationCenter::defaultCenter().addObserver(
            QString::fromLatin1(kOnPluggedModulesChanged), nullptr, [this, manager](const ZVNotification &n) {
                const auto carried = n.objectAs<ZVPluggedModules>();
                const auto mgr = manager();
                seen.push_back(carried ? *carried : mgr ? mgr->pluggedModules() : ZVPluggedModules{});
            });
    }
    ~BusFollower() { ZVNotificationCenter::defaultCenter().removeObserver(token_); }
    /// For each notice: whether the module with that serial was in normal mode.
    std::vector<bool> presence(const QString &serial) const {
        std::vector<bool> present;
        for (const auto &modules : seen)
            present.push_back(std::any_of(modules.begin(), modules.end(), [&](const ZVPluggedModule &m) {
                return m.mode == ZVPluggedModule::Mode::Normal && m.serial == serial;
            }));
        return present;
    }
    std::vector<ZVPluggedModules> seen;

private:
    ZVNotificationCenter::Token token_ = 0;
};

}  // namespace

TEST_F(DeviceManagerTest, APluggedModuleIsReadOnceAndStoredAndASecondListChangeSendsItNothing) {
    NotificationLog log({kOnDeviceListChanged});
    prefs->autoSync = false;
    start();
    manager->updateDeviceList();
    Module &a = plugAndWait(kSerialA, kLocationA);

    const auto r = record(kSerialA);
    EXPECT_EQ(r->name(), "ZV0000042");
    EXPECT_EQ(r->locationId(), int32_t(kLocationA));
    EXPECT_EQ(r->modelNumber(), "ZV-M1");
    EXPECT_EQ(*r->defaultUserId(), 77u);
    ASSERT_EQ(storers.made.size(), 1u);
    const auto &request = storers.made[0]->request;
    EXPECT_EQ(request.deviceInfo, r);
    EXPECT_FALSE(request.sessionPages.has_value());          // the full flow
    EXPECT_TRUE(request.storePages);                         // "Auto Store"
    EXPECT_FALSE(request.syncAfterStoring);                  // "Auto Sync" is off
    EXPECT_TRUE(storers.made[0]->context.deviceMgr.lock());  // the run's own gate, held while it runs
    EXPECT_TRUE(manager->isStoringSessionsForDevice(r));
    ASSERT_TRUE(manager->deviceSyncher(kSerialA));
    EXPECT_EQ(manager->deviceSyncher(kSerialA)->deviceInfo(), r);
    EXPECT_TRUE(manager->isBatteryTimerStarted());
    EXPECT_GE(log.count(kOnDeviceListChanged), 1u);

    // Another module arrives: the first is sent nothing more, and keeps its one storer.
    plugAndWait(kSerialB, kLocationB);
    manager->updateDeviceList();
    zvtest::spin(100ms);
    EXPECT_EQ(a.count('L'), 1u);
    EXPECT_EQ(a.count('H'), 1u);
    EXPECT_EQ(a.count('U'), 1u);
    EXPECT_EQ(storers.made.size(), 2u);
    EXPECT_EQ(manager->getDevices().size(), 2u);
}

TEST_F(DeviceManagerTest, UnpluggingDisconnectsTheRecordAndCancelsItsStoringAndUploadsOnlyThen) {
    start();
    manager->updateDeviceList();
    Module &a = plugAndWait(kSerialA, kLocationA);
    const auto r = record(kSerialA);
    auto s = session(kSerialA, 1000, ZVSessionSyncStatusReadyToSync);
    r->sessions().push_back(s);
    manager->deviceSyncher(kSerialA)->syncSessions(s, true);
    ASSERT_TRUE(zvtest::waitFor([&] { return uploads.started().size() == 1; }));

    unplug(a);
    ASSERT_TRUE(zvtest::waitFor([&] { return !r->isConnected(); }));
    EXPECT_EQ(r->batteryLevel(), -1);
    EXPECT_EQ(r->modelNumber(), "N/A");
    EXPECT_EQ(r->firmwareRevision(), "N/A");
    EXPECT_FALSE(r->defaultUserId().has_value());
    EXPECT_EQ(storers.made[0]->cancels, 1);
    EXPECT_TRUE(uploads.made()[0]->cancelled());
    EXPECT_FALSE(manager->isBatteryTimerStarted());
    EXPECT_EQ(manager->getDevices().size(), 1u);  // the record stays

    // The unplugged module's upload, started again by hand, survives another module's arrival
    // and the list changes that follow.
    storers.made[0]->end(ZVDeviceFetchStatusFailed);
    zvtest::waitFor([&] { return !manager->isStoringSessions(); });
    s->setSyncStatus(ZVSessionSyncStatusSyncFailed);
    storeData(*s);
    manager->sync(r);
    ASSERT_TRUE(zvtest::waitFor([&] { return uploads.made().size() == 2; }));
    Module &b = plugAndWait(kSerialB, kLocationB);
    unplug(b);
    ASSERT_TRUE(zvtest::waitFor([&] { return !connected(kSerialB); }));
    zvtest::spin(50ms);
    EXPECT_FALSE(uploads.made()[1]->cancelled());
    EXPECT_EQ(storers.made[0]->cancels, 1);
    EXPECT_TRUE(manager->isDeviceSynching(r));
}

TEST_F(DeviceManagerTest, SignedOutAPluggedModuleGetsNoRecordAndNothingIsSent) {
    start(false);
    manager->updateDeviceList();
    Module &a = plug(kSerialA, kLocationA);
    ASSERT_TRUE(zvtest::waitFor([&] { return registry->cdcZorvalins().size() == 1; }));
    zvtest::spin(100ms);
    EXPECT_TRUE(manager->getDevices().empty());
    EXPECT_EQ(a.count('L') + a.count('H') + a.count('U'), 0u);
    EXPECT_TRUE(storers.made.empty());
    EXPECT_EQ(rebuilds, 0);
    EXPECT_EQ(awake, (std::vector<bool>{false, true}));  // kept awake all the same
}

TEST_F(DeviceManagerTest, TheMachineStaysAwakeWhileOneOrMoreModulesArePlugged) {
    start();
    manager->updateDeviceList();
    // Two modules at once: both are listed before the manager hears of either, so it goes from
    // none to two without ever seeing exactly one.
    Module &a = plug(kSerialA, kLocationA);
    Module &b = plug(kSerialB, kLocationB);
    for (int i = 0; i < 5000 && registry->cdcZorvalins().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // no events meanwhile
    ASSERT_EQ(registry->cdcZorvalins().size(), 2u);
    ASSERT_TRUE(zvtest::waitFor([&] { return connected(kSerialA) && connected(kSerialB); }));
    EXPECT_EQ(awake, (std::vector<bool>{false, true}));
    unplug(a);
    ASSERT_TRUE(zvtest::waitFor([&] { return !connected(kSerialA); }));
    zvtest::spin(50ms);
    EXPECT_EQ(awake, (std::vector<bool>{false, true}));
    unplug(b);
    ASSERT_TRUE(zvtest::waitFor([&] { return !connected(kSerialB); }));
    EXPECT_EQ(awake, (std::vector<bool>{false, true, false}));
}

// The same through logind: one inhibitor, held from two modules to none.
TEST_F(DeviceManagerTest, TwoModulesHoldTheLogindInhibitorUntilBothAreGone) {
    zvtest::PrivateBus dbus;
    if (!dbus.ok())
        GTEST_SKIP() << "no private bus here: " << dbus.problem().toStdString();
    zvtest::FakeLogind logind(dbus.address());
    ASSERT_TRUE(logind.ok());
    options.keepAwake = nullptr;
    options.sleepManager = SleepManager::create(dbus.address());
    start();
    manager->updateDeviceList();
    Module &a = plug(kSerialA, kLocationA);
    Module &b = plug(kSerialB, kLocationB);
    ASSERT_TRUE(zvtest::waitFor([&] { return connected(kSerialA) && connected(kSerialB); }));
    ASSERT_TRUE(zvtest::waitFor([&] { return logind.openInhibitors() == 1; }));
    unplug(a);
    ASSERT_TRUE(zvtest::waitFor([&] { return !connected(kSerialA); }));
    zvtest::spin(50ms);
    EXPECT_EQ(logind.openInhibitors(), 1);
    unplug(b);
    ASSERT_TRUE(zvtest::waitFor([&] { return logind.openInhibitors() == 0; }));
    EXPECT_EQ(logind.handedOut(), 1);
    EXPECT_FALSE(options.sleepManager->preventIdleSleep());
}

TEST_F(DeviceManagerTest, WithoutLogindTheModulesAreServedAllTheSame) {
    zvtest::PrivateBus dbus;  // a bus, but nobody answers for logind on it
    if (!dbus.ok())
        GTEST_SKIP() << "no private bus here: " << dbus.problem().toStdString();
    options.keepAwake = nullptr;
    options.sleepManager = SleepManager::create(dbus.address());
    start();
    manager->updateDeviceList();
    plugAndWait(kSerialA, kLocationA);
    EXPECT_TRUE(options.sleepManager->preventIdleSleep());
    EXPECT_FALSE(options.sleepManager->holdsInhibitor());
}

TEST_F(DeviceManagerTest, OneStoringRunPerModuleAndTheRequestsMadeMeanwhileWaitAsOne) {
    start();
    manager->updateDeviceList();
    plugAndWait(kSerialA, kLocationA);
    const auto r = record(kSerialA);
    auto stored = session(kSerialA, 1000, ZVSessionSyncStatusReadyToSync);
    auto missing = session(kSerialA, 2000, ZVSessionSyncStatusNotStored);
    auto missingToo = session(kSerialA, 3000, ZVSessionSyncStatusSynced, true);
    storeData(*stored);
    r->sessions() = {missingToo, missing, stored};

    // During the first run: an erase's re-read, a manual sync, two forced syncs (one twice).
    ASSERT_TRUE(manager->eraseDevice(r).ok());
    manager->sync(r);
    manager->forceSyncSession(missing, r);
    manager->forceSyncSession(missingToo, r);
    manager->forceSyncSession(missing, r);
    ASSERT_TRUE(zvtest::waitFor([&] { return modules[0]->count('J') >= 1; }));  // the erase
    zvtest::spin(100ms);
    ASSERT_EQ(storers.made.size(), 1u);
    EXPECT_TRUE(manager->isStoringSessionsForDevice(r));

    // The first run ends: the waiting request starts once, flags OR-ed, then the forced sessions.
    storers.made[0]->end(ZVDeviceFetchStatusFetched);
    ASSERT_TRUE(zvtest::waitFor([&] { return storers.made.size() == 2; }));
    const auto &second = storers.made[1]->request;
    EXPECT_FALSE(second.sessionPages.has_value());
    EXPECT_TRUE(second.storePages);
    EXPECT_TRUE(second.syncAfterStoring);
    EXPECT_FALSE(second.forceStoring);
    zvtest::spin(30ms);
    EXPECT_EQ(storers.made.size(), 2u);

    storers.made[1]->end(ZVDeviceFetchStatusFailed);
    ASSERT_TRUE(zvtest::waitFor([&] { return storers.made.size() == 3; }));
    const auto &third = storers.made[2]->request;
    ASSERT_TRUE(third.sessionPages.has_value());
    EXPECT_EQ(*third.sessionPages, (std::vector<std::shared_ptr<ZVSession>>{missing, missingToo}));
    EXPECT_TRUE(third.forceStoring);
    EXPECT_TRUE(third.syncAfterStoring);
    storers.made[2]->end(ZVDeviceFetchStatusFetched);
    ASSERT_TRUE(zvtest::waitFor([&] { return !manager->isStoringSessions(); }));
    zvtest::spin(30ms);
    EXPECT_EQ(storers.made.size(), 3u);
}

TEST_F(DeviceManagerTest, SignOutMidStoreKeepsTheStorerAndTheOldStorersEndLeavesTheNewOneRegistered) {
    NotificationLog log({kOnDeviceSyncDone});
    start();
    manager->updateDeviceList();
    plugAndWait(kSerialA, kLocationA);
    const auto oldRecord = record(kSerialA);

    ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(kOnSignOut));
    credentials->user.reset();
    ASSERT_TRUE(zvtest::waitFor([&] { return manager->getDevices().empty(); }));
    ASSERT_TRUE(
        zvtest::waitFor([&] { return log.count(std::string(kOnDeviceSyncDone) + ":" + kSerialA.toStdString()) == 1; }));
    EXPECT_FALSE(manager->isBatteryTimerStarted());
    EXPECT_TRUE(manager->isStoringSessionsForDevice(oldRecord));  // it goes on

    // Signing in again rebuilds the table; the module's new request waits for the old run.
    ZVDeviceInfo known;
    known.setSerial(QStringLiteral("ZV0000000000000099"));
    known.sessions().push_back(session(known.serial(), 500, ZVSessionSyncStatusReadyToSync));
    rebuildAnswer = std::vector<ZVDeviceInfo>{known};
    credentials->user = signedInAccount()->user;
    ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(kOnSignIn));
    ASSERT_TRUE(zvtest::waitFor([&] { return connected(kSerialA) && record(known.serial()); }));
    EXPECT_EQ(rebuilds, 2);
    ASSERT_EQ(checked.size(), 1u);  // the module that is not plugged in
    EXPECT_EQ(checked[0].size(), 1u);
    const auto newRecord = record(kSerialA);
    EXPECT_NE(newRecord, oldRecord);
    zvtest::spin(50ms);
    ASSERT_EQ(storers.made.size(), 1u);

    storers.made[0]->end(ZVDeviceFetchStatusFetched);
    ASSERT_TRUE(zvtest::waitFor([&] { return storers.made.size() == 2; }));
    EXPECT_EQ(storers.made[1]->request.deviceInfo, newRecord);
    storers.made[0]->end(ZVDeviceFetchStatusFailed);  // the old run says its end once more
    zvtest::spin(50ms);
    EXPECT_TRUE(manager->isStoringSessionsForDevice(newRecord));
    storers.made[1]->end(ZVDeviceFetchStatusFetched);
    ASSERT_TRUE(zvtest::waitFor([&] { return !manager->isStoringSessions(); }));
}

// A storer still running when its account signs out reaches uploading and the cloud only
// through the gate the device manager gave its run, which the sign-out closed: when another
// account has signed in meanwhile, the old run's hand-overs queue nothing on the new account's
// syncher and its cloud requests are refused unsent. The new account's own run hands over.
TEST_F(DeviceManagerTest, AStorerOfASignedOutAccountHandsNothingToTheNextAccount) {
    start();
    manager->updateDeviceList();
    plugAndWait(kSerialA, kLocationA);
    const auto oldRun = storers.made[0];
    const auto oldRecord = record(kSerialA);
    auto stored = session(kSerialA, 1000, ZVSessionSyncStatusReadyToSync);
    storeData(*stored);
    oldRecord->sessions() = {stored};

    ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(kOnSignOut));
    credentials->user.reset();
    ASSERT_TRUE(zvtest::waitFor([&] { return manager->getDevices().empty(); }));
    credentials->username = QStringLiteral("other@example.org");
    credentials->password = QStringLiteral("other pw");
    ZVUser other;
    other.identifier = 2;
    credentials->user = other;
    ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(kOnSignIn));
    ASSERT_TRUE(zvtest::waitFor([&] { return connected(kSerialA) && manager->deviceSyncher(kSerialA); }));
    ASSERT_NE(record(kSerialA), oldRecord);

    const auto oldHandOff = oldRun->context.deviceMgr.lock();
    ASSERT_TRUE(oldHandOff);  // held while the old run is registered
    oldHandOff->syncSession(stored, oldRecord);
    oldHandOff->forceSyncSession(stored, oldRecord);
    zvtest::spin(30ms);
    EXPECT_TRUE(uploads.made().empty());
    EXPECT_EQ(manager->deviceSyncher(kSerialA)->operationCount(), 0u);
    const auto oldCloud = oldRun->context.service.lock();
    ASSERT_TRUE(oldCloud);
    std::atomic<bool> answered{false};
    zvapiusb::ZvError refusal;
    oldCloud->getRecordsByFilter(ZVRecordFilter{}, [&](const ZVServiceProtocol::Result<ZVRecordPage> &page) {
        if (!page)
            refusal = page.error();
        answered = true;
    });
    ASSERT_TRUE(zvtest::waitFor([&] { return answered.load(); }));
    EXPECT_EQ(refusal.domain, kZVNetworkErrorDomain);
    EXPECT_EQ(refusal.code, ZVNetworkErrorCancelled);
    EXPECT_NE(refusal.context.find("signed out"), std::string::npos) << refusal.context;

    // The old run ends; the new account's run, which waited for it, hands its sessions over.
    oldRun->end(ZVDeviceFetchStatusFetched);
    ASSERT_TRUE(zvtest::waitFor([&] { return storers.made.size() == 2; }));
    const auto newRun = storers.made[1];
    auto fresh = session(kSerialA, 2000, ZVSessionSyncStatusReadyToSync);
    storeData(*fresh);
    record(kSerialA)->sessions() = {fresh};
    newRun->context.deviceMgr.lock()->syncSession(fresh, record(kSerialA));
    ASSERT_EQ(uploads.made().size(), 1u);
    EXPECT_EQ(uploads.made()[0]->session(), fresh);
}

TEST_F(DeviceManagerTest, TheRebuildsUnauthorizedAnswerReachesTheCompletionAndOtherErrorsAreSkipped) {
    start();
    const zvapiusb::ZvError unauthorized(kZVServiceErrorDomain, ZVServiceErrorUnauthorized, "Unauthorized");
    std::vector<zvapiusb::ZvError> heard;
    rebuildAnswer = unauthorized;
    manager->updateDeviceList([&](const zvapiusb::ZvError &e) { heard.push_back(e); });
    ASSERT_TRUE(zvtest::waitFor([&] { return heard.size() == 1; }));
    EXPECT_EQ(heard[0], unauthorized);
    EXPECT_FALSE(manager->isUpdatingDeviceList());
    EXPECT_TRUE(manager->getDevices().empty());

    // Signed out and in again: a store error is no reason to call anyone.
    ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(kOnSignOut));
    zvtest::spin(20ms);
    rebuildAnswer = zvapiusb::ZvError("com.drelmontlabs.sessionrepository", 3, "The local store could not be read.");
    manager->updateDeviceList([&](const zvapiusb::ZvError &e) { heard.push_back(e); });
    plugAndWait(kSerialA, kLocationA);
    EXPECT_EQ(heard.size(), 1u);
    EXPECT_EQ(rebuilds, 2);
    EXPECT_FALSE(manager->isUpdatingDeviceList());
}

TEST_F(DeviceManagerTest, CommandsForAModuleThatIsNotPluggedInSayNotFound) {
    start();
    manager->updateDeviceList();
    auto gone = std::make_shared<ZVDeviceInfo>();
    gone->setSerial(QStringLiteral("ZV0000000000000077"));
    gone->setLocationId(0x15000000);
    struct Command {
        const char *log;
        std::function<zvapiusb::ZvResult<void>()> call;
    };
    const std::vector<Command> commands = {
        {"No device ZV0000000000000077 found to send identify command", [&] { return manager->identifyDevice(gone); }},
        {"No device ZV0000000000000077 found to send erase command", [&] { return manager->eraseDevice(gone); }},
        {"No device ZV0000000000000077 found to send reset command", [&] { return manager->resetDevice(gone); }},
        {"No device ZV0000000000000077 found to send update command",
         [&] { return manager->updateDevice(gone, QStringLiteral("/tmp/zorvalin_1_2_3.zff")); }},
        {"No device ZV0000000000000077 found to send recover command",
         [&] { return manager->recoverDevice(gone, QStringLiteral("/tmp/zorvalin_1_2_3.zff")); }},
        {"No device ZV0000000000000077 found to send assign command",
         [&] { return manager->assignDefaultUserToDevice(gone, 5); }},
        {"No device ZV0000000000000077 found to send get user command",
         [&] { return manager->getDefaultUserForDevice(gone); }},
    };
    zvtest::LogRecorder logs;
    for (const auto &c : commands) {
        SCOPED_TRACE(c.log);
        const auto sent = c.call();
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error().domain, "com.drelmontlabs.deviceManager");
        EXPECT_EQ(sent.error().code, 1);
        EXPECT_EQ(sent.error().message, "Device ZV0000000000000077 not found");
        EXPECT_FALSE(c.call().ok());
        EXPECT_EQ(logs.count(QString::fromLatin1(c.log)), 2);
    }
    EXPECT_FALSE(manager->isDeviceRecovering(gone));
}

TEST_F(DeviceManagerTest, ManualAndForcedSyncStoreWhatIsMissingOrUploadWhatIsStored) {
    const auto r = startWithModuleAStored();
    ASSERT_TRUE(r);
    auto ready = session(kSerialA, 1000, ZVSessionSyncStatusReadyToSync);
    auto notStored = session(kSerialA, 2000, ZVSessionSyncStatusNotStored);
    auto synced = session(kSerialA, 3000, ZVSessionSyncStatusSynced, true);
    storeData(*ready);
    storeData(*synced);
    r->sessions() = {synced, notStored, ready};

    // Plugged in, with a session lacking its data: store first, upload after storing.
    manager->sync(r);
    ASSERT_TRUE(zvtest::waitFor([&] { return storers.made.size() == 2; }));
    EXPECT_TRUE(storers.made[1]->request.storePages);
    EXPECT_TRUE(storers.made[1]->request.syncAfterStoring);
    zvtest::spin(30ms);
    EXPECT_TRUE(uploads.made().empty());
    storers.made[1]->end(ZVDeviceFetchStatusFetched);
    ASSERT_TRUE(zvtest::waitFor([&] { return !manager->isStoringSessions(); }));

    // A forced sync of a synced session whose data is there uploads it again.
    manager->forceSyncSession(synced, r);
    ASSERT_EQ(uploads.made().size(), 1u);
    EXPECT_EQ(uploads.made()[0]->session(), synced);
    uploads.endRunning(ZVSessionSyncStatusSynced);

    // Unplugged: the manual sync uploads what is stored; a forced sync without data only logs.
    unplug(*modules[0]);
    ASSERT_TRUE(zvtest::waitFor([&] { return !r->isConnected(); }));
    zvtest::LogRecorder logs;
    manager->sync(r);
    ASSERT_TRUE(zvtest::waitFor([&] { return uploads.made().size() == 2; }));
    EXPECT_EQ(uploads.made()[1]->session(), ready);
    manager->forceSyncSession(notStored, r);
    zvtest::spin(30ms);
    EXPECT_EQ(logs.count(QStringLiteral("No device ZV0000000000000042 found to store session")), 1);
    EXPECT_EQ(storers.made.size(), 2u);
    EXPECT_EQ(uploads.made().size(), 2u);
}

TEST_F(DeviceManagerTest, AForcedSyncOfASessionWhoseDataFileIsNotWholeStoresItAgainInsteadOfUploading) {
    const auto r = startWithModuleAStored();
    ASSERT_TRUE(r);
    auto damaged = session(kSerialA, 1000, ZVSessionSyncStatusReadyToSync);
    storeData(*damaged, 300);  // two pages make 1296 bytes
    r->sessions() = {damaged};

    manager->forceSyncSession(damaged, r);
    ASSERT_TRUE(zvtest::waitFor([&] { return storers.made.size() == 2; }));
    ASSERT_TRUE(storers.made[1]->request.sessionPages.has_value());
    EXPECT_EQ(*storers.made[1]->request.sessionPages, std::vector<std::shared_ptr<ZVSession>>{damaged});
    EXPECT_TRUE(storers.made[1]->request.forceStoring);
    EXPECT_TRUE(zvtest::waitFor(
        [&] { return !QFileInfo::exists(store->getSessionDataFilePath(*damaged).value_or(QString())); }));
    zvtest::spin(30ms);
    EXPECT_TRUE(uploads.made().empty());
}

// Settling and storing one session never overlap: what is left of a damaged data file is removed
// first, on a worker, and the storing run that copies the session again starts only once that
// has ended (a file that run put in place could otherwise be taken for the damaged one).
TEST_F(DeviceManagerTest, TheStoringRunOfADamagedSessionStartsOnlyOnceItsDataFileIsSettled) {
    const auto holding = std::make_shared<zvtest::HoldingStore>(dataHome.path(), nullptr);
    options.repository = holding;
    const auto r = startWithModuleAStored();
    ASSERT_TRUE(r);
    for (const bool byHand : {false, true}) {
        SCOPED_TRACE(byHand ? "a manual sync" : "a forced sync");
        auto damaged = session(kSerialA, byHand ? 2000 : 1000, ZVSessionSyncStatusSyncFailed);
        storeData(*damaged, 300);
        r->sessions() = {damaged};
        const std::size_t before = storers.made.size();
        if (byHand)
            manager->sync(r);
        else
            manager->forceSyncSession(damaged, r);
        ASSERT_TRUE(zvtest::waitFor([&] { return holding->holding(); }));
        zvtest::spin(30ms);
        EXPECT_EQ(storers.made.size(), before);  // the run waits for the settling
        EXPECT_TRUE(manager->isStoringSessionsForDevice(r));
        holding->release();
        ASSERT_TRUE(zvtest::waitFor([&] { return storers.made.size() == before + 1; }));
        EXPECT_FALSE(QFileInfo::exists(store->getSessionDataFilePath(*damaged).value_or(QString())));
        ASSERT_TRUE(storers.made.back()->request.sessionPages.has_value());
        EXPECT_EQ(*storers.made.back()->request.sessionPages, std::vector<std::shared_ptr<ZVSession>>{damaged});
        storers.made.back()->end(ZVDeviceFetchStatusFetched);
        ASSERT_TRUE(zvtest::waitFor([&] { return !manager->isStoringSessions(); }));
        holding->rearm();
    }
}

TEST_F(DeviceManagerTest, AForcedSyncOfASessionWithoutDataStoresItsPagesFirst) {
    start();
    manager->updateDeviceList();
    plugAndWait(kSerialA, kLocationA);
    storers.made[0]->end(ZVDeviceFetchStatusFetched);
    ASSERT_TRUE(zvtest::waitFor([&] { return !manager->isStoringSessions(); }));
    auto missing = session(kSerialA, 2000, ZVSessionSyncStatusSyncFailed);
    record(kSerialA)->sessions() = {missing};
    manager->forceSyncSession(missing, record(kSerialA));
    ASSERT_EQ(storers.made.size(), 2u);
    const auto &request = storers.made[1]->request;
    ASSERT_TRUE(request.sessionPages.has_value());
    EXPECT_EQ(*request.sessionPages, (std::vector<std::shared_ptr<ZVSession>>{missing}));
    EXPECT_TRUE(request.forceStoring);
    EXPECT_TRUE(request.syncAfterStoring);
    EXPECT_TRUE(uploads.made().empty());
}

TEST_F(DeviceManagerTest, WhenTheNetworkComesBackFailedUploadsRunAgainAndUnknownStatusesAreAskedFor) {
    ZVDeviceInfo known;
    known.setSerial(QStringLiteral("ZV0000000000000099"));
    const QString serial = known.serial();
    auto u1 = session(serial, 100, ZVSessionSyncStatusUnavailable);
    auto u2 = session(serial, 200, ZVSessionSyncStatusUnavailable);
    auto failed = session(serial, 300, ZVSessionSyncStatusSyncFailed);
    auto u3 = session(serial, 400, ZVSessionSyncStatusUnavailable);
    known.sessions() = {u1, u2, failed, u3};
    storeData(*failed);
    rebuildAnswer = std::vector<ZVDeviceInfo>{known};
    start();
    manager->updateDeviceList();
    ASSERT_TRUE(zvtest::waitFor([&] { return record(serial) && !manager->isUpdatingDeviceList(); }));
    checked.clear();

    reachability->setInternetReachable(true);  // the host is still unreachable: nothing
    zvtest::spin(50ms);
    EXPECT_TRUE(checked.empty());
    EXPECT_TRUE(uploads.made().empty());

    reachability->setHostReachable(true);
    ASSERT_TRUE(zvtest::waitFor([&] { return uploads.made().size() == 1 && checked.size() == 1; }));
    EXPECT_EQ(uploads.made()[0]->session(), failed);
    EXPECT_EQ(checked[0], (std::vector<std::shared_ptr<ZVSession>>{u1, u2}));
}

TEST_F(DeviceManagerTest, TheBatteryIsReadAgainWhileAModuleIsPluggedIn) {
    options.batteryInterval = std::chrono::milliseconds(40);
    start();
    manager->updateDeviceList();
    Module &a = plugAndWait(kSerialA, kLocationA);
    ASSERT_TRUE(zvtest::waitFor([&] { return a.count('L') >= 3; }));
    a.emulator.withState([](zvtest::EmulatedModuleState &s) { s.battery = 0x32; });  // 50, not charging
    ASSERT_TRUE(zvtest::waitFor([&] { return record(kSerialA)->batteryLevel() == 50; }));
    unplug(a);
    ASSERT_TRUE(zvtest::waitFor([&] { return !manager->isBatteryTimerStarted(); }));
}

TEST_F(DeviceManagerTest, AManagerNotGivenAllItWorksWithIsRefused) {
    const auto complete = options.complete();
    using Clear = std::function<void(ZVDeviceManager::Options &)>;
    const std::vector<std::pair<const char *, Clear>> cases = {
        {"registry", [](auto &o) { o.registry = nullptr; }},
        {"keepAwake or sleepManager", [](auto &o) { o.keepAwake = nullptr; }},
        {"reachability", [](auto &o) { o.reachability = nullptr; }},
        {"commandExecutor", [](auto &o) { o.commandExecutor = nullptr; }},
        {"commandFactory", [](auto &o) { o.commandFactory = nullptr; }},
        {"repository", [](auto &o) { o.repository = nullptr; }},
        {"firmwareFile", [](auto &o) { o.firmwareFile = nullptr; }},
        {"storers", [](auto &o) { o.storers = nullptr; }},
        {"uploads", [](auto &o) { o.uploads = nullptr; }},
        {"rebuild", [](auto &o) { o.rebuild = nullptr; }},
        {"statusCheck", [](auto &o) { o.statusCheck = nullptr; }},
    };
    for (const auto &[what, clear] : cases) {
        SCOPED_TRACE(what);
        auto o = complete;
        clear(o);
        try {
            ZVDeviceManager::create(o);
            ADD_FAILURE() << "made without its " << what;
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(std::string(e.what()), std::string("the device manager is not given its ") + what);
        }
    }
    EXPECT_TRUE(ZVDeviceManager::create(complete));
}

// While the signed-in account's users are not loaded, nothing of the store goes to the cloud: no
// status check, no hand-over, no manual sync. The users are loaded again a few times with a
// growing delay, and at the network's return; once they are, the sessions of the account's own
// users go up and are checked, and a session of another account's user leaves the list, stored.
TEST_F(DeviceManagerTest, UntilTheAccountsUsersAreLoadedNothingOfTheStoreGoesToTheCloud) {
    usersLoaded = false;
    usersLoadAnswer = zvapiusb::ZvError(kZVServiceErrorDomain, 500, "Internal Server Error");
    ZVDeviceInfo known;
    known.setSerial(QStringLiteral("ZV0000000000000099"));
    const QString serial = known.serial();
    auto mine = session(serial, 100, ZVSessionSyncStatusReadyToSync);
    auto theirs = session(serial, 200, ZVSessionSyncStatusReadyToSync);
    theirs->setUserId(qint64(kOtherAccountsUser));
    auto unavailable = session(serial, 300, ZVSessionSyncStatusUnavailable);
    storeData(*mine);
    storeData(*theirs);
    known.sessions() = {unavailable, theirs, mine};
    rebuildAnswer = std::vector<ZVDeviceInfo>{known};
    start();
    manager->updateDeviceList();
    ASSERT_TRUE(zvtest::waitFor([&] { return record(serial) && !manager->isUpdatingDeviceList(); }));
    const auto r = record(serial);

    manager->sync(r);
    manager->syncSession(theirs, r);
    manager->forceSyncSession(mine, r);
    reachability->setInternetReachable(true);
    reachability->setHostReachable(true);
    // The first load, then one more after each of the two delays; the network's return tries again.
    ASSERT_TRUE(zvtest::waitFor([&] { return userLoads >= 4; }));
    zvtest::spin(100ms);
    EXPECT_TRUE(checked.empty());
    EXPECT_TRUE(uploads.made().empty());
    EXPECT_EQ(r->sessions().size(), 3u);

    // The cloud answers again; the next change of the network loads the users.
    usersLoadAnswer = zvapiusb::ZvResult<void>::success();
    reachability->setHostReachable(false);
    reachability->setHostReachable(true);
    ASSERT_TRUE(zvtest::waitFor([&] { return uploads.made().size() == 1 && !checked.empty(); }));
    zvtest::spin(50ms);
    EXPECT_EQ(uploads.made().size(), 1u);
    EXPECT_EQ(uploads.made()[0]->session(), mine);
    for (const auto &sessions : checked)
        for (const auto &s : sessions)
            EXPECT_NE(s, theirs);
    EXPECT_EQ(r->sessions(), (std::vector<std::shared_ptr<ZVSession>>{unavailable, mine}));
    EXPECT_TRUE(QFileInfo::exists(store->getSessionDataFilePath(*theirs).value_or(QString())));
}

// A manual sync looks at the data file of every session it would upload. A failed session whose
// data file is not whole is stored again, forced, when its module is plugged in; with its module
// away it is marked not stored and nothing is sent. Whole data goes up.
TEST_F(DeviceManagerTest, AManualSyncStoresAgainOrMarksNotStoredWhatIsNotWholeAndUploadsWhatIs) {
    const auto r = startWithModuleAStored();
    ASSERT_TRUE(r);
    auto cut = session(kSerialA, 1000, ZVSessionSyncStatusSyncFailed);
    auto whole = session(kSerialA, 2000, ZVSessionSyncStatusSyncFailed);
    storeData(*cut, 300);
    storeData(*whole);
    r->sessions() = {whole, cut};

    manager->sync(r);
    ASSERT_TRUE(zvtest::waitFor([&] { return storers.made.size() == 2 && uploads.made().size() == 1; }));
    const auto &request = storers.made[1]->request;
    ASSERT_TRUE(request.sessionPages.has_value());
    EXPECT_EQ(*request.sessionPages, std::vector<std::shared_ptr<ZVSession>>{cut});
    EXPECT_TRUE(request.forceStoring);
    EXPECT_TRUE(request.syncAfterStoring);
    EXPECT_EQ(uploads.made()[0]->session(), whole);
    EXPECT_TRUE(
        zvtest::waitFor([&] { return !QFileInfo::exists(store->getSessionDataFilePath(*cut).value_or(QString())); }));
    storers.made[1]->end(ZVDeviceFetchStatusFetched);
    uploads.endRunning(ZVSessionSyncStatusSynced);
    ASSERT_TRUE(zvtest::waitFor([&] { return !manager->isStoringSessions() && !manager->isSynching(); }));

    // The module away: the session is not stored, and nothing is sent for it.
    unplug(*modules[0]);
    ASSERT_TRUE(zvtest::waitFor([&] { return !r->isConnected(); }));
    storeData(*cut, 300);
    cut->setSyncStatus(ZVSessionSyncStatusSyncFailed);
    synctest::NotificationLog log({kOnSessionSyncStatusChanged});
    manager->sync(r);
    ASSERT_TRUE(zvtest::waitFor([&] { return cut->syncStatus() == ZVSessionSyncStatusNotStored; }));
    zvtest::spin(50ms);
    EXPECT_EQ(storers.made.size(), 2u);
    EXPECT_EQ(uploads.made().size(), 1u);
    EXPECT_GE(log.count(kOnSessionSyncStatusChanged), 1u);
}

// A session whose last copy the store refused is not copied again on its own: the network's
// return leaves it alone (and uploads what fails), a manual sync copies it again, forced.
TEST_F(DeviceManagerTest, ASessionWhoseCopyTheStoreRefusedIsCopiedAgainOnlyByHand) {
    const auto r = startWithModuleAStored();
    ASSERT_TRUE(r);
    auto refused = session(kSerialA, 1000, ZVSessionSyncStatusNotStored);
    refused->setStoreRefused(true);
    auto failed = session(kSerialA, 2000, ZVSessionSyncStatusSyncFailed);
    storeData(*failed);
    r->sessions() = {failed, refused};

    reachability->setInternetReachable(true);
    reachability->setHostReachable(true);
    ASSERT_TRUE(zvtest::waitFor([&] { return uploads.made().size() == 1; }));
    EXPECT_EQ(uploads.made()[0]->session(), failed);
    zvtest::spin(30ms);
    EXPECT_EQ(storers.made.size(), 1u);
    uploads.endRunning(ZVSessionSyncStatusSynced);
    ASSERT_TRUE(zvtest::waitFor([&] { return !manager->isSynching(); }));

    manager->sync(r);
    ASSERT_TRUE(zvtest::waitFor([&] { return storers.made.size() == 2; }));
    const auto &request = storers.made[1]->request;
    ASSERT_TRUE(request.sessionPages.has_value());
    EXPECT_EQ(*request.sessionPages, std::vector<std::shared_ptr<ZVSession>>{refused});
    EXPECT_TRUE(request.forceStoring);
    EXPECT_TRUE(request.syncAfterStoring);
}

// The gate of a storing run belongs to its account: signed out and in again, the same account's
// run hands over what it stores, to the session listed in the new table.
TEST_F(DeviceManagerTest, AStorerOfTheSameAccountSignedInAgainHandsOver) {
    start();
    manager->updateDeviceList();
    plugAndWait(kSerialA, kLocationA);
    const auto run = storers.made[0];
    const auto oldRecord = record(kSerialA);
    auto stored = session(kSerialA, 1000, ZVSessionSyncStatusReadyToSync);
    storeData(*stored);
    oldRecord->sessions() = {stored};

    ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(kOnSignOut));
    const auto account = credentials->user.get();
    credentials->user.reset();
    ASSERT_TRUE(zvtest::waitFor([&] { return manager->getDevices().empty(); }));
    auto listedAgain = session(kSerialA, 1000, ZVSessionSyncStatusReadyToSync);
    ZVDeviceInfo known;
    known.setSerial(kSerialA);
    known.sessions().push_back(listedAgain);
    rebuildAnswer = std::vector<ZVDeviceInfo>{known};
    credentials->user = account;
    ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(kOnSignIn));
    ASSERT_TRUE(zvtest::waitFor([&] { return connected(kSerialA) && manager->deviceSyncher(kSerialA); }));

    run->context.deviceMgr.lock()->syncSession(stored, oldRecord);
    ASSERT_TRUE(zvtest::waitFor([&] { return uploads.made().size() == 1; }));
    EXPECT_EQ(uploads.made()[0]->session(), listedAgain);
}

// The log lines keep their words.
TEST_F(DeviceManagerTest, ASessionWithoutAPlaceInTheStoreIsLoggedInTheLinesWords) {
    const auto r = startWithModuleAStored();
    ASSERT_TRUE(r);
    auto placeless = session(QStringLiteral("../.."), 1000, ZVSessionSyncStatusReadyToSync);
    zvtest::LogRecorder logs;
    manager->forceSyncSession(placeless, r);
    EXPECT_EQ(logs.count(QStringLiteral("(ZV0000000000000042)-Error in feth session file path. Session:[")), 1);
}

// One action at a time per module: from an update's start to its result the module takes no
// other command, each refusal saying why, and the engine's own traffic (the battery timer, the
// re-sync on the network's return and the storing it starts) sends it nothing. The result ends
// the hold, however long it took: then what waited goes on, once.
TEST_F(DeviceManagerTest, WhileAnUpdateRunsTheModuleTakesNoOtherCommandAndTheEnginesOwnTrafficWaits) {
    options.batteryInterval = std::chrono::milliseconds(20);
    const auto r = startWithModuleAStored();
    ASSERT_TRUE(r);
    Module &a = *modules[0];
    auto failed = session(kSerialA, 1000, ZVSessionSyncStatusSyncFailed);  // no data: stored again first
    r->sessions() = {failed};
    const std::size_t runs = storers.made.size();

    zvtest::LogRecorder logs;
    ASSERT_TRUE(manager->updateDevice(r, QStringLiteral("/tmp/zorvalin_3_5_0.zff")).ok());
    ASSERT_EQ(flash.running(), 1u);
    EXPECT_TRUE(manager->isDeviceActionRunning(r));
    // What the engine asked before the update (a battery read of the fast timer) may still be on
    // its way: a query of the test's own, behind it in the module's queue, has its answer once
    // all of that has reached the module.
    ASSERT_EQ(registry->cdcZorvalins().size(), 1u);
    std::atomic<bool> drained{false};
    ASSERT_TRUE(registry->cdcZorvalins()[0]->getRTCAndNotify([&](auto &&...) { drained = true; }));
    ASSERT_TRUE(zvtest::waitFor([&] { return drained.load(); }));
    const std::size_t sent = a.queries();
    const std::size_t batteryReads = a.count('L');

    using Result = ZVDeviceManager::CommandResult;
    const std::vector<std::pair<const char *, std::function<Result()>>> refused = {
        {"update", [&] { return manager->updateDevice(r, QStringLiteral("/tmp/zorvalin_3_5_0.zff")); }},
        {"erase", [&] { return manager->eraseDevice(r); }},
        {"reset", [&] { return manager->resetDevice(r); }},
        {"identify", [&] { return manager->identifyDevice(r); }},
        {"assign", [&] { return manager->assignDefaultUserToDevice(r, 5); }},
        {"get user", [&] { return manager->getDefaultUserForDevice(r); }},
    };
    for (const auto &[command, call] : refused) {
        SCOPED_TRACE(command);
        const Result result = call();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().domain, "com.drelmontlabs.deviceManager");
        EXPECT_EQ(result.error().code, ZVDeviceManagerErrorModuleBusy);
        EXPECT_EQ(result.error().message, "Device ZV0000000000000042 is busy: its firmware update is still running");
        EXPECT_EQ(logs.count(QStringLiteral("(ZV0000000000000042)-The %1 command is refused: the module's firmware "
                                            "update is still running")
                                 .arg(QString::fromLatin1(command))),
                  1);
    }
    EXPECT_EQ(flash.running(), 1u);

    // The battery timer ticks and the network comes back: both wait for the update's end.
    reachability->setInternetReachable(true);
    reachability->setHostReachable(true);
    ASSERT_TRUE(zvtest::waitFor([&] {
        return logs.count(QStringLiteral("firmware update is running: the battery read waits for its end")) == 1 &&
               logs.count(QStringLiteral("firmware update is running: the re-sync on the network's return waits")) == 1;
    }));
    zvtest::spin(100ms);
    EXPECT_EQ(a.queries(), sent);
    EXPECT_EQ(storers.made.size(), runs);
    EXPECT_FALSE(manager->isStoringSessionsForDevice(r));

    // The update ends (the screens may have given up long ago): the battery is read and the
    // failed session stored again, then the module is free for the next action.
    flash.finish(true);
    ASSERT_TRUE(zvtest::waitFor([&] { return !manager->isDeviceActionRunning(r); }));
    ASSERT_TRUE(zvtest::waitFor([&] { return storers.made.size() == runs + 1 && a.count('L') > batteryReads; }));
    const auto &resync = storers.made.back()->request;
    ASSERT_TRUE(resync.sessionPages.has_value());
    EXPECT_EQ(*resync.sessionPages, std::vector<std::shared_ptr<ZVSession>>{failed});
    EXPECT_TRUE(manager->identifyDevice(r).ok());
    EXPECT_TRUE(manager->updateDevice(r, QStringLiteral("/tmp/zorvalin_3_5_0.zff")).ok());
    EXPECT_EQ(flash.packages.size(), 2u);
    flash.finish(false);
    ASSERT_TRUE(zvtest::waitFor([&] { return !manager->isDeviceActionRunning(r); }));
}

// Settling a session's data file for an upload or a status check waits for a store of that very
// session only: a store marked for one session holds its settling and no other's, and neither the
// module's storing run nor an action on the module holds any.
TEST_F(DeviceManagerTest, SettlingForAnUploadOrACheckWaitsOnlyForAStoreOfThatSession) {
    start();
    manager->updateDeviceList();
    plugAndWait(kSerialA, kLocationA);
    const auto r = record(kSerialA);
    ASSERT_TRUE(r && storers.made.size() == 1);  // its storing run goes on
    auto stored = session(kSerialA, 1000, ZVSessionSyncStatusStoring);
    auto other = session(kSerialA, 2000, ZVSessionSyncStatusReadyToSync);
    const auto dataOf = [&](const ZVSession &s) { return store->getSessionDataFilePath(s).value_or(QString()); };
    storeData(*stored, 300);  // not whole: settling removes it
    storeData(*other, 300);
    const ZVDataFileSettling settling = manager->dataFileSettling();
    ASSERT_TRUE(storers.made[0]->context.storing);
    ZVStoringSessions::Mark mark = storers.made[0]->context.storing->mark(*stored);

    bool bothSettled = false, otherSettled = false;
    settling({stored, other}, [&] { bothSettled = true; });
    settling({other}, [&] { otherSettled = true; });
    ASSERT_TRUE(zvtest::waitFor([&] { return otherSettled; }));
    EXPECT_FALSE(QFileInfo::exists(dataOf(*other)));
    zvtest::spin(50ms);
    EXPECT_FALSE(bothSettled);
    EXPECT_TRUE(QFileInfo::exists(dataOf(*stored)));  // its store is under way
    mark.reset();
    ASSERT_TRUE(zvtest::waitFor([&] { return bothSettled; }));
    EXPECT_FALSE(QFileInfo::exists(dataOf(*stored)));
    EXPECT_TRUE(manager->isStoringSessionsForDevice(r));  // the run went on meanwhile
    storers.made[0]->end(ZVDeviceFetchStatusFetched);
    ASSERT_TRUE(zvtest::waitFor([&] { return !manager->isStoringSessions(); }));

    // An update runs on the module: settling goes on all the same.
    ASSERT_TRUE(manager->updateDevice(r, QStringLiteral("/tmp/zorvalin_3_5_0.zff")).ok());
    ASSERT_EQ(flash.running(), 1u);
    storeData(*stored, 300);
    bool settledDuringTheUpdate = false;
    settling({stored}, [&] { settledDuringTheUpdate = true; });
    ASSERT_TRUE(zvtest::waitFor([&] { return settledDuringTheUpdate; }));
    EXPECT_FALSE(QFileInfo::exists(dataOf(*stored)));
    EXPECT_TRUE(manager->isDeviceActionRunning(r));
    flash.finish(true);
    ASSERT_TRUE(zvtest::waitFor([&] { return !manager->isDeviceActionRunning(r); }));
}

// A storing run asked for while an erase runs (a manual sync) waits for the erase's result, then
// starts; the erase's own re-read of the list follows it.
TEST_F(DeviceManagerTest, AStoringRunAskedForDuringAnEraseStartsOnceTheEraseHasEnded) {
    const auto r = startWithModuleAStored();
    ASSERT_TRUE(r);
    Module &a = *modules[0];
    auto missing = session(kSerialA, 2000, ZVSessionSyncStatusNotStored);
    r->sessions() = {missing};
    ASSERT_TRUE(manager->eraseDevice(r).ok());  // its result comes through the event loop
    manager->sync(r);
    EXPECT_TRUE(manager->isStoringSessionsForDevice(r));  // waiting
    EXPECT_EQ(storers.made.size(), 1u);
    ASSERT_TRUE(zvtest::waitFor([&] { return storers.made.size() == 2; }));
    EXPECT_FALSE(manager->isDeviceActionRunning(r));
    EXPECT_EQ(a.count('J'), 1u);
    EXPECT_TRUE(storers.made[1]->request.storePages);  // the manual sync's run
    storers.made[1]->end(ZVDeviceFetchStatusFetched);
    ASSERT_TRUE(zvtest::waitFor([&] { return storers.made.size() == 3; }));
    EXPECT_FALSE(storers.made[2]->request.storePages);  // the erase's re-read
}

// What the engine keeps for a module while its action runs follows the module, not the device
// object it was asked for: a module that leaves during its update and comes back is read and
// stored at the update's end, once, through the appearance that is there then.
TEST_F(DeviceManagerTest, AModuleBackDuringItsUpdateIsReadAndStoredOnceAtTheUpdatesEnd) {
    const auto r = startWithModuleAStored();
    ASSERT_TRUE(r);
    const std::size_t runs = storers.made.size();
    ASSERT_TRUE(manager->updateDevice(r, QStringLiteral("/tmp/zorvalin_3_5_0.zff")).ok());
    zvtest::LogRecorder logs;
    unplug(*modules[0]);
    ASSERT_TRUE(zvtest::waitFor([&] { return !connected(kSerialA); }));
    Module &back = plug(kSerialA, kLocationA);
    ASSERT_TRUE(zvtest::waitFor([&] { return connected(kSerialA); }));
    EXPECT_EQ(logs.count(QStringLiteral("(ZV0000000000000042)-The module's firmware update is running: the reads of a "
                                        "module plugged in waits for its end")),
              1);
    zvtest::spin(50ms);
    EXPECT_EQ(back.count('L') + back.count('H') + back.count('U'), 0u);
    EXPECT_EQ(storers.made.size(), runs);

    flash.finish(true);
    ASSERT_TRUE(zvtest::waitFor([&] { return back.count('L') == 1 && back.count('H') == 1 && back.count('U') == 1; }));
    ASSERT_TRUE(zvtest::waitFor([&] { return storers.made.size() == runs + 1; }));
    EXPECT_EQ(storers.made.back()->request.usbDevice, registry->cdcZorvalins()[0]);
    zvtest::spin(50ms);
    EXPECT_EQ(back.count('L') + back.count('H') + back.count('U'), 3u);
    EXPECT_FALSE(manager->isDeviceActionRunning(r));
}

// A module that restarts while the main thread is busy: whoever follows the bus sees it leave,
// then come back, in that order, and its record is disconnected (its storing cancelled) and
// connected again, read anew and stored.
TEST_F(DeviceManagerTest, AModuleThatLeavesAndReturnsWhileTheMainThreadIsBusyIsSeenAwayThenBack) {
    start();
    manager->updateDeviceList();
    Module &a = plugAndWait(kSerialA, kLocationA);
    const auto firstRun = storers.made[0];
    BusFollower follower([this] { return manager; });
    const auto before = registry->cdcZorvalins();
    ASSERT_EQ(before.size(), 1u);

    // Unplugged and plugged in again; the main thread handles nothing until it is listed again.
    unplug(a);
    Module &back = plug(kSerialA, kLocationA);
    const auto relisted = [&] {
        const auto now = registry->cdcZorvalins();
        return now.size() == 1 && now[0] != before[0];
    };
    for (int i = 0; i < 5000 && !relisted(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // no events meanwhile
    ASSERT_TRUE(relisted());

    ASSERT_TRUE(zvtest::waitFor([&] { return follower.seen.size() >= 2; }));
    zvtest::spin(50ms);
    EXPECT_EQ(follower.presence(kSerialA), (std::vector<bool>{false, true}));
    ASSERT_TRUE(zvtest::waitFor([&] { return back.count('L') == 1 && back.count('H') == 1 && back.count('U') == 1; }));
    EXPECT_EQ(firstRun->cancels, 1);
    EXPECT_TRUE(connected(kSerialA));
    firstRun->end(ZVDeviceFetchStatusFailed);
    ASSERT_TRUE(zvtest::waitFor([&] { return storers.made.size() == 2; }));
    EXPECT_EQ(storers.made[1]->request.usbDevice, registry->cdcZorvalins()[0]);
}

// Modules plugged in before the device manager is made: its start handles the lists as they stand
// as a change, once: announced, kept awake for as the sleep rule says and, signed in, reconciled.
TEST_F(DeviceManagerTest, ModulesPluggedInBeforeTheManagerIsMadeAreAnnouncedOnceAndKeptAwakeFor) {
    struct Case {
        const char *name;
        int modulesPlugged;
        bool signedIn;
    };
    for (const Case &c : {Case{"none", 0, true}, Case{"one, signed in", 1, true}, Case{"two, signed out", 2, false}}) {
        SCOPED_TRACE(c.name);
        const QString serials[] = {kSerialA, kSerialB};
        const uint32_t locations[] = {kLocationA, kLocationB};
        for (int i = 0; i < c.modulesPlugged; ++i)
            plug(serials[i], locations[i]);
        ASSERT_TRUE(zvtest::waitFor([&] { return int(registry->cdcZorvalins().size()) == c.modulesPlugged; }));
        awake.clear();
        const std::size_t runs = storers.made.size();
        zvtest::LogRecorder logs;
        BusFollower follower([this] { return manager; });

        start(c.signedIn);
        ASSERT_TRUE(zvtest::waitFor([&] { return !follower.seen.empty(); }));
        zvtest::spin(100ms);
        ASSERT_EQ(follower.seen.size(), 1u);
        EXPECT_EQ(follower.seen[0], manager->pluggedModules());
        EXPECT_EQ(int(follower.seen[0].size()), c.modulesPlugged);
        EXPECT_EQ(awake, std::vector<bool>{c.modulesPlugged > 0});
        for (int i = 0; i < c.modulesPlugged; ++i) {
            EXPECT_EQ(logs.count(QStringLiteral("(observeValueForKeyPath)-CDC (%1) LocationId = 0x%2")
                                     .arg(serials[i])
                                     .arg(locations[i], 0, 16)),
                      1);
            EXPECT_EQ(connected(serials[i]), c.signedIn);
        }
        EXPECT_EQ(storers.made.size(), runs + (c.signedIn ? std::size_t(c.modulesPlugged) : 0u));

        for (auto &m : modules)
            unplug(*m);
        ASSERT_TRUE(zvtest::waitFor([&] { return registry->cdcZorvalins().empty(); }));
        for (const auto &run : storers.made)
            run->end(ZVDeviceFetchStatusFailed);
        manager.reset();
        modules.clear();
    }
}

// What waited for the account's users when it signed out, and what its storing run handed over
// after that, goes up once the same account is signed in again and its records and users are
// loaded: to the sessions listed then, whose cloud status is asked first. Nothing of it goes
// while another account is signed in, even one whose users load.
TEST_F(DeviceManagerTest, WhatWaitedForTheUsersGoesUpWhenTheSameAccountIsBack) {
    usersLoaded = false;
    usersLoadAnswer = zvapiusb::ZvError(kZVServiceErrorDomain, 500, "Internal Server Error");
    options.statusCheck = [this](const std::shared_ptr<ZVServiceProtocol> &,
                                 std::vector<std::shared_ptr<ZVSession>> sessions, std::function<void()> done,
                                 const ZVDataFileSettling &) {
        for (const auto &s : sessions)
            if (s->syncStatus() == ZVSessionSyncStatusNone)
                s->setSyncStatus(ZVSessionSyncStatusReadyToSync);  // stored, not on the cloud
        checked.push_back(std::move(sessions));
        if (done)
            ZVRunOnMainThread(std::move(done));
    };
    start();
    manager->updateDeviceList();
    plugAndWait(kSerialA, kLocationA);
    const auto run = storers.made[0];
    const auto oldRecord = record(kSerialA);
    auto waiting = session(kSerialA, 1000, ZVSessionSyncStatusReadyToSync);
    auto late = session(kSerialA, 2000, ZVSessionSyncStatusReadyToSync);
    storeData(*waiting);
    storeData(*late);
    oldRecord->sessions() = {late, waiting};
    const auto gate = run->context.deviceMgr.lock();
    gate->syncSession(waiting, oldRecord);
    gate->syncSession(waiting, oldRecord);
    ASSERT_TRUE(zvtest::waitFor([&] { return !manager->accountUsersProblem().isEmpty(); }));

    const auto signOut = [&] {
        ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(kOnSignOut));
        credentials->user.reset();
        usersLoaded = false;  // the sign-out resets the users
        ASSERT_TRUE(zvtest::waitFor([&] { return manager->getDevices().empty(); }));
    };
    const QString coachName = credentials->username;
    const auto coachUser = credentials->user.get();
    signOut();
    EXPECT_TRUE(manager->accountUsersProblem().isEmpty());
    gate->syncSession(late, oldRecord);  // the run goes on after its account has gone

    // Another account, whose users load.
    credentials->username = QStringLiteral("other@example.org");
    ZVUser other;
    other.identifier = 2;
    credentials->user = other;
    usersLoadAnswer = zvapiusb::ZvResult<void>::success();
    ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(kOnSignIn));
    ASSERT_TRUE(zvtest::waitFor([&] { return connected(kSerialA) && manager->deviceSyncher(kSerialA); }));
    manager->sync(record(kSerialA));  // its users load for it
    ASSERT_TRUE(zvtest::waitFor([&] { return usersLoaded.load(); }));
    gate->syncSession(late, oldRecord);
    zvtest::spin(50ms);
    EXPECT_TRUE(uploads.made().empty());
    signOut();

    // The coach again: the store lists both sessions anew, with no status yet.
    ZVDeviceInfo known;
    known.setSerial(kSerialA);
    auto listedWaiting = session(kSerialA, 1000, ZVSessionSyncStatusNone);
    auto listedLate = session(kSerialA, 2000, ZVSessionSyncStatusNone);
    known.sessions() = {listedLate, listedWaiting};
    rebuildAnswer = std::vector<ZVDeviceInfo>{known};
    credentials->username = coachName;
    credentials->user = coachUser;
    checked.clear();
    ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(kOnSignIn));
    ASSERT_TRUE(zvtest::waitFor([&] { return uploads.made().size() == 2; }));
    zvtest::spin(50ms);
    EXPECT_EQ(uploads.made().size(), 2u);
    std::set<std::shared_ptr<ZVSession>> uploaded;
    for (const auto &u : uploads.made())
        uploaded.insert(u->session());
    EXPECT_EQ(uploaded, (std::set<std::shared_ptr<ZVSession>>{listedWaiting, listedLate}));
    bool askedFirst = false;
    for (const auto &sessions : checked)
        askedFirst = askedFirst || std::find(sessions.begin(), sessions.end(), listedWaiting) != sessions.end();
    EXPECT_TRUE(askedFirst);
}
