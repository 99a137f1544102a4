// The session storer on the module emulator and the mock cloud: the whole flow with its headers,
// status check, storing oldest first and the order of its notifications; users the account does
// not know; storing switched off with the removal of old sessions; a failing list; the outcome of
// several page storers; the migration of old unencrypted data files; data files that are not
// whole and headers that cannot be read; a store that fails for one session; storing given
// sessions only.

#include "tests/engine/StoringTestSupport.h"
#include "tests/engine/SyncTestSupport.h"

#include "zvservices/cloud/ZVDataLookup.h"
#include "zvservices/engine/ZVFileSystem.h"
#include "zvservices/engine/ZVSessionStorer.h"

#include <QDir>
#include <QFileInfo>

using namespace zvservices;
using namespace enginetest;
using zvtest::SdImageBuilder;

namespace {

constexpr char kSerial[] = "ZV0000000000000042";

/// Records the sessions handed over to uploading, with what had happened by then.
class HandOffs : public ZVDeviceManagerSyncProtocol {
public:
    struct HandOff {
        std::shared_ptr<ZVSession> session;
        bool forced;
        std::size_t storedBefore;  ///< "OnSessionStoredSuccess" delivered before the hand-off
        bool onMainThread;
    };
    explicit HandOffs(const NotificationLog &log) : log_(log) {}
    void syncSession(const std::shared_ptr<ZVSession> &s, const std::shared_ptr<ZVDeviceInfo> &) override {
        add(s, false);
    }
    void forceSyncSession(const std::shared_ptr<ZVSession> &s, const std::shared_ptr<ZVDeviceInfo> &) override {
        add(s, true);
    }
    std::vector<HandOff> handOffs;

private:
    void add(const std::shared_ptr<ZVSession> &s, bool forced) {
        handOffs.push_back({s, forced, log_.count(kOnSessionStoredSuccess), onMainThread()});
    }
    const NotificationLog &log_;
};

/// The store on disk (below root), except that one operation fails for the sessions of one user.
class FailingForOneUser : public ZVSessionFileRepository {
public:
    enum class Step { LookUp, Save };
    FailingForOneUser(const QString &root, Step step, qint64 user)
        : ZVSessionFileRepository(root), step_(step), user_(user) {}
    zvapiusb::ZvResult<bool> doesSessionExist(const ZVSession &session) override {
        if (fails(Step::LookUp, session))
            return diskFailure();
        return ZVSessionFileRepository::doesSessionExist(session);
    }
    zvapiusb::ZvResult<void> addSession(const ZVSession &session) override {
        if (fails(Step::Save, session))
            return diskFailure();
        return ZVSessionFileRepository::addSession(session);
    }

private:
    bool fails(Step step, const ZVSession &session) const { return step == step_ && session.userId() == user_; }
    static zvapiusb::ZvError diskFailure() {
        return zvapiusb::ZvError(kZVSessionRepositoryErrorDomain, ZVSessionRepositoryErrorFileOperation,
                                 "the disk failed");
    }
    const Step step_;
    const qint64 user_;
};

class StorerTest : public ::testing::Test {
protected:
    // The mock cloud (one per suite, reset for each test) and the local store in a temporary data
    // home, made before the fixture's other members and gone after them.
    static void SetUpTestSuite() { zvtest::MockCloudAccount::startMock(); }
    static void TearDownTestSuite() { zvtest::MockCloudAccount::stopMock(); }
    zvtest::LocalStore local;
    zvtest::MockCloudAccount cloud;

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(cloud.resetWithNoRecords());
        key.emplace(local.home());
        knowUsers({11, 22, 33});
        users = std::make_unique<ZVDataLookup>(cloud.service);
        countPagesFromTheList();
    }
    void TearDown() override { key.reset(); }

    /// Back to the state of a new test, for the rows of a table.
    void freshCase() {
        ASSERT_TRUE(cloud.mock->reset());
        knowUsers({11, 22, 33});
        users = std::make_unique<ZVDataLookup>(cloud.service);
        ASSERT_TRUE(local.repo.deleteAllSessionsInfo().ok());
        key->use();
        module.reset();
        log.clear();
        handOffs->handOffs.clear();
    }

    /// The users the account may see, besides the coach.
    void knowUsers(const std::vector<int> &ids, const QJsonArray &records = {}) {
        QJsonArray permissions;
        for (int id : ids)
            permissions.append(
                QJsonObject{{"user_allowed", cloud.coach}, {"user_target", zvtest::user(id, "Athlete")}});
        cloud.setState(
            QJsonObject{{"users", QJsonArray{cloud.coach}}, {"permissions", permissions}, {"records", records}});
    }

    /// Plugs a module whose card holds the image and makes its record.
    void plug(const SdImageBuilder &b) {
        image = b.image();
        layout = b.sessions();
        module = std::make_unique<PluggedModule>();
        module->emulator.setSdImage(image, b.firstPage());
        ASSERT_TRUE(module->device);
        info = std::make_shared<ZVDeviceInfo>(ZVDeviceInfo::buildDeviceInfoFromUSBDevice(*module->device));
        info->setIsConnected(true);
        ASSERT_EQ(info->serial(), kSerial);
        queriesBefore = module->emulator.receivedCount();
    }

    /// A session of the module as the list command makes it, its header saved and read back
    /// into the record's list as the rebuild from the store puts it there.
    std::shared_ptr<ZVSession> alreadyStored(std::size_t layoutIndex,
                                             const std::function<void(ZVSession &)> &change = {}) {
        const auto listed = moduleSessions(*module);
        auto s = std::make_shared<ZVSession>(*listed[listed.size() - 1 - layoutIndex]);
        s->setZvSession(std::nullopt);
        if (change)
            change(*s);
        local.store(*s);
        auto header = local.storedHeader(*s);
        info->sessions().push_back(header);
        queriesBefore = module->emulator.receivedCount();
        return header;
    }

    std::shared_ptr<ZVSessionStorer> makeStorer(bool storePages, bool syncAfterStoring = false) {
        auto storer = ZVSessionStorer::create(cloud.service, users.get(), repository);
        storer->setCommandFactory(factory);
        storer->setUsbDevice(module->device);
        storer->setDeviceInfo(info);
        storer->setDeviceMgr(handOffs);
        storer->setCommandTiming(fastCommandTiming());
        storer->setStorePages(storePages);
        storer->setSyncAfterStoring(syncAfterStoring);
        return storer;
    }

    /// Waits until the run has reported its end and its last notification has been delivered.
    bool waitForFetchEnd() {
        const bool ended = waitFor([&] {
            const auto f = log.fetchStatuses();
            return !f.empty() && f.back() >= ZVDeviceFetchStatusFetched;
        });
        spin(30ms);
        return ended;
    }

    /// Counts queries from the list's announcement on: the session-list walk reads pages too,
    /// and the page storers start only after the list has been announced.
    void countPagesFromTheList() {
        ZVNotificationCenter::defaultCenter().addObserver(QString::fromLatin1(kOnSessionListChangedForDevice),
                                                          &observing, [this](const ZVNotification &) {
                                                              if (module)
                                                                  queriesBefore = module->emulator.receivedCount();
                                                          });
    }

    /// The SD pages asked for since the baseline, in order.
    std::vector<uint64_t> pagesAsked() const { return sdPagesAsked(module->emulator, queriesBefore); }
    static std::vector<uint64_t> pagesOf(const zvtest::SdSessionLayout &l) {
        std::vector<uint64_t> out;
        for (uint64_t p = l.firstPage; p <= l.lastPage; ++p)
            out.push_back(p);
        return out;
    }

    /// Users of the record's sessions, in list order.
    std::vector<qint64> listedUsers() const {
        std::vector<qint64> out;
        for (const auto &s : info->sessions())
            out.push_back(s->userId().value_or(-1));
        return out;
    }
    /// Users of the headers in the store, ascending.
    std::vector<qint64> storedUsers() {
        std::vector<qint64> out;
        if (const auto all = local.repo.getAllSessions(); all.ok())
            for (const auto &s : *all)
                out.push_back(s->userId().value_or(-1));
        std::sort(out.begin(), out.end());
        return out;
    }
    /// The listed session of the record with that user.
    std::shared_ptr<ZVSession> listedOfUser(qint64 user) const {
        for (const auto &s : info->sessions())
            if (s->userId() == user)
                return s;
        return nullptr;
    }
    std::size_t recordLookups() { return cloud.requests("GET", "/api/record/").size(); }
    /// The session's data file holds the pages of the card's oldest session.
    void expectTheOldestPagesIn(const ZVSession &s) {
        const auto plain = zvfixtures::decryptSessionDataFile(local.dataFilePath(s), storingKeyPair().privateKeyPem);
        ASSERT_TRUE(plain);
        EXPECT_EQ(*plain, imagePages(image, layout[0].firstPage, layout[0].lastPage));
    }
    /// How many times the session was handed over to uploading.
    long handOversOf(const std::shared_ptr<ZVSession> &s) const {
        return long(std::count_if(handOffs->handOffs.begin(), handOffs->handOffs.end(),
                                  [&](const auto &h) { return h.session == s; }));
    }

    std::optional<StoringKey> key;
    std::unique_ptr<ZVDataLookup> users;
    /// The store the storer is made with: the one on disk unless a test gives another.
    std::shared_ptr<ZVSessionRepositoryProtocol> repository = local.repository;
    std::vector<uint8_t> image;
    std::vector<zvtest::SdSessionLayout> layout;
    std::unique_ptr<PluggedModule> module;
    std::shared_ptr<ZVDeviceInfo> info;
    std::size_t queriesBefore = 0;
    std::shared_ptr<ZVCommandFactory> factory = std::make_shared<ZVCommandFactory>();
    NotificationLog log{{kOnDeviceSessionFetchStatusChanged, kOnSessionListChangedForDevice,
                         kOnSessionSyncStatusChanged, kOnSessionStoredSuccess, kOnSessionStoredFailed}};
    std::shared_ptr<HandOffs> handOffs = std::make_shared<HandOffs>(log);
    QObject observing;
};

}  // namespace

TEST_F(StorerTest, ThreeSessionsAreSavedCheckedAndStoredOldestFirstThenHandedToUploading) {
    plug(SdImageBuilder::threeSessions());  // users 11, 22, 33, oldest first
    // The oldest is stored already (data file in place); the middle one failed its check before.
    const auto stored = alreadyStored(0);
    local.writeWholeData(*stored);
    const auto corrupt = alreadyStored(1, [](ZVSession &s) { s.setCrcCorruption(true); });
    std::weak_ptr<ZVSessionStorer> storer;
    {
        auto running = makeStorer(true, true);
        running->storeSessions();
        storer = running;
    }  // the run keeps the storer alive
    EXPECT_FALSE(storer.expired());
    ASSERT_TRUE(waitForFetchEnd());

    EXPECT_EQ(info->fetchStatus(), ZVDeviceFetchStatusFetched);
    EXPECT_EQ(log.fetchStatuses(), (std::vector<int>{ZVDeviceFetchStatusFetching, ZVDeviceFetchStatusFetched}));
    EXPECT_EQ(storedUsers(), (std::vector<qint64>{11, 22, 33}));
    EXPECT_EQ(listedUsers(), (std::vector<qint64>{33, 22, 11}));  // newest first

    // Only the newest is read from the module; the check runs before it and again after it.
    EXPECT_EQ(pagesAsked(), pagesOf(layout[2]));
    EXPECT_EQ(recordLookups(), 2u);
    const auto newest = listedOfUser(33);
    ASSERT_TRUE(newest);
    QString why;
    const auto plain =
        zvfixtures::decryptSessionDataFile(local.dataFilePath(*newest), storingKeyPair().privateKeyPem, &why);
    ASSERT_TRUE(plain) << why.toStdString();
    EXPECT_EQ(*plain, imagePages(image, layout[2].firstPage, layout[2].lastPage));
    EXPECT_EQ(newest->syncStatus(), ZVSessionSyncStatusReadyToSync);
    EXPECT_TRUE(listedOfUser(22)->crcCorruption());
    EXPECT_FALSE(local.hasData(*listedOfUser(22)));
    EXPECT_TRUE(listedOfUser(11)->zvSession().has_value());  // given the module's listed record

    // The stored one goes to uploading while queuing, the new one once stored and checked.
    ASSERT_EQ(handOffs->handOffs.size(), 2u);
    EXPECT_EQ(handOffs->handOffs[0].session, stored);
    EXPECT_EQ(handOffs->handOffs[0].storedBefore, 0u);
    EXPECT_EQ(handOffs->handOffs[1].session, newest);
    EXPECT_EQ(handOffs->handOffs[1].storedBefore, 1u);
    for (const auto &h : handOffs->handOffs) {
        EXPECT_FALSE(h.forced);
        EXPECT_TRUE(h.onMainThread);
    }

    // Fetching, the list, storing, then fetched.
    EXPECT_EQ(log.first(kOnDeviceSessionFetchStatusChanged), 0u);
    EXPECT_LT(log.first(kOnSessionListChangedForDevice), log.first(kOnSessionStoredSuccess));
    EXPECT_EQ(log.count(kOnSessionListChangedForDevice), 1u);
    EXPECT_EQ(log.count(kOnSessionStoredSuccess), 1u);
    EXPECT_LT(log.last(kOnSessionStoredSuccess), log.last(kOnDeviceSessionFetchStatusChanged));
    EXPECT_EQ(log.last(kOnDeviceSessionFetchStatusChanged), log.posted().size() - 1);
    for (const auto &p : log.posted())
        EXPECT_TRUE(p.onMainThread);
    EXPECT_TRUE(storer.expired());  // and lets itself go once it has reported
}

TEST_F(StorerTest, SessionsOfUsersTheLoadedCacheDoesNotKnowAreLeftOutOnlyWhenTheUsersAreLoaded) {
    struct Case {
        const char *name;
        std::function<void()> cloud;
        std::vector<qint64> listed;  // the record's list after the run
        std::vector<qint64> stored;  // headers in the store after the run
    };
    const Case cases[] = {
        {"user 33 unknown: not saved, and an earlier header of it leaves the list, not the store",
         [this] {
             knowUsers({11, 22});
         },
         {22, 11},
         {11, 22, 33}},
        {"the users cannot be loaded: every session is saved",
         [this] {
             cloud.addRoute(QJsonObject{{"method", "GET"}, {"path", "/api/bundle_permission/"}, {"status", 500}});
         },
         {33, 22, 11},
         {11, 22, 33}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        c.cloud();
        plug(SdImageBuilder::threeSessions());
        alreadyStored(2);  // user 33's session, known from the store
        makeStorer(false)->storeSessions();
        ASSERT_TRUE(waitForFetchEnd());
        EXPECT_EQ(info->fetchStatus(), ZVDeviceFetchStatusFetched);
        EXPECT_EQ(listedUsers(), c.listed);
        EXPECT_EQ(storedUsers(), c.stored);
        EXPECT_TRUE(pagesAsked().empty());
    }
}

TEST_F(StorerTest, WithoutStoringTheListIsSavedCheckedAndCleanedOfOldSessions) {
    plug(SdImageBuilder::threeSessions());
    const uint64_t earliest = layout[0].startTime;
    // Older than the module's earliest session: synced (complete record), not stored, with data.
    const auto oldStart = [&](int hours) { return earliest - uint64_t(hours) * 3600 * 256; };
    const auto syncedOld = zvtest::makeSyncSession(kSerial, oldStart(3), 11);
    const auto notStoredOld = zvtest::makeSyncSession(kSerial, oldStart(2), 11);
    const auto withDataOld = zvtest::makeSyncSession(kSerial, oldStart(1), 11);
    knowUsers({11, 22, 33}, QJsonArray{zvtest::recordJson(7, oldStart(3), kSerial, 11, "complete")});
    for (const auto &s : {syncedOld, notStoredOld, withDataOld}) {
        local.store(*s);
        info->sessions().push_back(s);
    }
    local.writeWholeData(*withDataOld);

    makeStorer(false)->storeSessions();
    ASSERT_TRUE(waitForFetchEnd());

    EXPECT_EQ(info->fetchStatus(), ZVDeviceFetchStatusFetched);
    EXPECT_TRUE(pagesAsked().empty());
    EXPECT_EQ(recordLookups(), 1u);
    EXPECT_EQ(listedUsers(), (std::vector<qint64>{33, 22, 11, 11}));  // the three listed, then the one with data
    EXPECT_EQ(info->sessions().back(), withDataOld);
    EXPECT_EQ(withDataOld->syncStatus(), ZVSessionSyncStatusReadyToSync);
    EXPECT_FALSE(local.storedHeader(*syncedOld));
    EXPECT_FALSE(local.storedHeader(*notStoredOld));
    EXPECT_TRUE(local.storedHeader(*withDataOld));
    for (const auto &s : info->sessions()) {
        if (s != withDataOld) {
            EXPECT_EQ(s->syncStatus(), ZVSessionSyncStatusNotStored);
        }
    }
    EXPECT_EQ(log.count(kOnSessionListChangedForDevice), 1u);
    EXPECT_EQ(log.fetchStatuses(), (std::vector<int>{ZVDeviceFetchStatusFetching, ZVDeviceFetchStatusFetched}));
}

// An older session whose upload or store runs while the list is checked is skipped by the
// check; when that upload or store ends while the check is held, the session keeps the status it
// was given. Its header and data stay, also when that status reads "not stored": whole data that
// the cloud does not hold is never removed with the old sessions.
TEST_F(StorerTest, ASessionWhoseUploadEndsDuringTheCheckIsNeitherMarkedNotStoredNorRemoved) {
    const struct {
        const char *name;
        ZVSessionSyncStatus running;
        ZVSessionSyncStatus endedAs;
    } cases[] = {
        {"an upload that ends failed", ZVSessionSyncStatusSyncing, ZVSessionSyncStatusSyncFailed},
        {"a store that ends not stored", ZVSessionSyncStatusStoring, ZVSessionSyncStatusNotStored},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        plug(SdImageBuilder::threeSessions());
        const auto old = zvtest::makeSyncSession(kSerial, layout[0].startTime - 3600 * 256, 11);
        local.store(*old);
        local.writeWholeData(*old);
        old->setSyncStatus(c.running);
        info->sessions() = {old};
        auto store = std::make_shared<zvtest::HoldingStore>(local.repo.getStoragePath(), old);
        repository = store;

        makeStorer(false)->storeSessions();
        ASSERT_TRUE(waitFor([&] { return store->holding(); }));
        old->setSyncStatus(c.endedAs);
        store->release();
        ASSERT_TRUE(waitForFetchEnd());

        EXPECT_EQ(info->fetchStatus(), ZVDeviceFetchStatusFetched);
        EXPECT_EQ(old->syncStatus(), c.endedAs);
        EXPECT_TRUE(local.storedHeader(*old));
        EXPECT_TRUE(local.hasData(*old));
        EXPECT_NE(std::find(info->sessions().begin(), info->sessions().end(), old), info->sessions().end());
        repository = local.repository;
    }
}

// A store that throws, whatever it throws: the run still ends. File work that throws ends it
// failed with the list-failure text; a status check whose file look throws ends, and its sessions
// keep their status.
TEST_F(StorerTest, AStoreThatThrowsStillEndsTheRun) {
    const struct {
        const char *name;
        zvtest::ThrowingStore::Op op;
        bool standard;
        ZVDeviceFetchStatus ends;
    } cases[] = {
        {"saving the headers, a std::exception", zvtest::ThrowingStore::Op::DoesSessionExist, true,
         ZVDeviceFetchStatusFailed},
        {"saving the headers, anything else", zvtest::ThrowingStore::Op::DoesSessionExist, false,
         ZVDeviceFetchStatusFailed},
        {"the status check", zvtest::ThrowingStore::Op::SettleDataFile, true, ZVDeviceFetchStatusFetched},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        plug(SdImageBuilder::threeSessions());
        repository = std::make_shared<zvtest::ThrowingStore>(local.repo.getStoragePath(), c.op, c.standard);
        makeStorer(false)->storeSessions();
        ASSERT_TRUE(waitForFetchEnd());
        EXPECT_EQ(info->fetchStatus(), c.ends);
        if (c.ends == ZVDeviceFetchStatusFailed) {
            EXPECT_EQ(info->fetchErrorInformation(), ZVSessionStorer::listFailureText());
        }
        repository = local.repository;
    }
}

TEST_F(StorerTest, AModuleListingNoSessionLeavesOnlyStoredSessionsWithData) {
    plug(SdImageBuilder(100));  // a card without sessions
    const auto notStored = zvtest::makeSyncSession(kSerial, zvtest::startTicks(0), 11);
    const auto withData = zvtest::makeSyncSession(kSerial, zvtest::startTicks(60), 11);
    for (const auto &s : {notStored, withData}) {
        local.store(*s);
        info->sessions().push_back(s);
    }
    local.writeWholeData(*withData);
    makeStorer(true)->storeSessions();
    ASSERT_TRUE(waitForFetchEnd());

    EXPECT_EQ(info->fetchStatus(), ZVDeviceFetchStatusFetched);
    EXPECT_EQ(info->sessions(), (std::vector<std::shared_ptr<ZVSession>>{withData}));
    EXPECT_FALSE(local.storedHeader(*notStored));
    EXPECT_EQ(log.count(kOnSessionListChangedForDevice), 1u);
    EXPECT_TRUE(pagesAsked().empty());
}

TEST_F(StorerTest, AFailingListEndsTheFetchFailedWithItsTextAndTouchesNoSession) {
    plug(SdImageBuilder::threeSessions());
    module->emulator.setPlanner([](const zvtest::EmulatedQuery &, int) {
        zvtest::ReplyPlan plan;
        plan.errorCode = 0x0105;
        return plan;
    });
    makeStorer(true)->storeSessions();
    ASSERT_TRUE(waitForFetchEnd());

    EXPECT_EQ(info->fetchStatus(), ZVDeviceFetchStatusFailed);
    EXPECT_EQ(info->fetchErrorInformation(), ZVSessionStorer::listFailureText());
    EXPECT_EQ(info->fetchErrorInformation(),
              "Error in fetching data from the device. Please try to re-insert the device in the usb");
    EXPECT_EQ(log.fetchStatuses(), (std::vector<int>{ZVDeviceFetchStatusFetching, ZVDeviceFetchStatusFailed}));
    EXPECT_TRUE(storedUsers().empty());
    EXPECT_TRUE(info->sessions().empty());
    EXPECT_EQ(log.count(kOnSessionListChangedForDevice), 0u);
    EXPECT_EQ(recordLookups(), 0u);
}

TEST_F(StorerTest, OneStoredAndOneFailedSessionEndTheFetchFailedOnlyOnceBothOutcomesAreIn) {
    for (const std::size_t failing : {std::size_t(0), std::size_t(1)}) {  // the oldest, then the newer one
        SCOPED_TRACE(failing);
        freshCase();
        SdImageBuilder b(100);
        zvtest::SdSessionSpec spec;
        spec.startTime = zvtest::deviceTimeOf(2024, 3, 1);
        spec.pageCount = 3;
        spec.userId = 11;
        b.addSession(spec);
        spec.startTime = zvtest::deviceTimeOf(2024, 3, 2);
        spec.userId = 22;
        b.addSession(spec);
        plug(b);
        const uint64_t badPage = layout[failing].firstPage + 1;
        module->emulator.setPlanner([badPage](const zvtest::EmulatedQuery &q, int) {
            zvtest::ReplyPlan plan;
            if (q.letter == 'G' && zvtest::leValue(q.parameters, 0, 4) == badPage)
                plan.errorCode = 0x0105;
            return plan;
        });
        makeStorer(true)->storeSessions();
        ASSERT_TRUE(waitForFetchEnd());

        EXPECT_EQ(info->fetchStatus(), ZVDeviceFetchStatusFailed);
        EXPECT_EQ(info->fetchErrorInformation(), ZVSessionStorer::savingFailureText());
        EXPECT_EQ(log.fetchStatuses(), (std::vector<int>{ZVDeviceFetchStatusFetching, ZVDeviceFetchStatusFailed}));
        EXPECT_EQ(log.count(kOnSessionStoredSuccess), 1u);
        EXPECT_EQ(log.count(kOnSessionStoredFailed), 1u);
        EXPECT_LT(log.last(kOnSessionStoredSuccess), log.last(kOnDeviceSessionFetchStatusChanged));
        EXPECT_LT(log.last(kOnSessionStoredFailed), log.last(kOnDeviceSessionFetchStatusChanged));
        const auto asked = pagesAsked();
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.front(), layout[0].firstPage);  // oldest first
        EXPECT_EQ(asked.back(), failing == 0 ? layout[1].lastPage : badPage);
    }
}

TEST_F(StorerTest, AnOldUnencryptedDataFileIsDeletedOnlyOnceTheSessionsDataFileIsWhole) {
    enum Outcome { Migrated, Kept, CopiedFromTheModule };
    struct Case {
        const char *name;
        int extraBytes;  // beyond page count x 512
        bool withKey;
        bool storePages;
        Outcome outcome;
    };
    const Case cases[] = {
        {"exactly page count x 512 bytes: encrypted, then deleted", 0, true, false, Migrated},
        {"another size: kept, nothing encrypted", 7, true, false, Kept},
        {"no key: kept, nothing encrypted", 0, false, false, Kept},
        {"no key, storing on: kept, as nothing can be stored", 0, false, true, Kept},
        {"another size, storing on: deleted once the copy from the module is whole", 7, true, true,
         CopiedFromTheModule},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        plug(SdImageBuilder::threeSessions());
        const auto old = alreadyStored(0);  // 5 pages
        const QString oldPath = QFileInfo(local.dataFilePath(*old)).absolutePath() + "/session_data.dat";
        const QByteArray pages = zvtest::writeDataFile(oldPath, 5 * 512 + c.extraBytes);
        if (!c.withKey)
            ZVEncryptor::setPublicKeyPath(local.home() + "/missing.pem");
        makeStorer(c.storePages)->storeSessions();
        ASSERT_TRUE(waitForFetchEnd());

        EXPECT_EQ(info->fetchStatus(), c.withKey      ? ZVDeviceFetchStatusFetched
                                       : c.storePages ? ZVDeviceFetchStatusFailed
                                                      : ZVDeviceFetchStatusFetched);
        EXPECT_EQ(QFileInfo::exists(oldPath), c.outcome == Kept);
        EXPECT_EQ(local.hasData(*old), c.outcome != Kept);
        std::vector<double> progress;
        for (const auto &p : log.posted())
            if (p.status == ZVSessionSyncStatusEncrypting)
                progress.push_back(p.percentage);
        if (c.outcome == Kept) {
            QFile kept(oldPath);
            ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
            EXPECT_EQ(kept.readAll(), pages) << "the old data must stay as it was";
            EXPECT_TRUE(progress.empty());
            continue;
        }
        const auto plain = zvfixtures::decryptSessionDataFile(local.dataFilePath(*old), storingKeyPair().privateKeyPem);
        ASSERT_TRUE(plain);
        EXPECT_EQ(*plain, c.outcome == Migrated ? pages : imagePages(image, layout[0].firstPage, layout[0].lastPage));
        EXPECT_EQ(progress, (c.outcome == Migrated ? std::vector<double>{20, 40, 60, 80, 100} : std::vector<double>{}));
        EXPECT_EQ(old->syncStatus(), ZVSessionSyncStatusReadyToSync);
    }
}

TEST_F(StorerTest, ADataFileThatIsNotWholeIsRemovedAndTheSessionCopiedAgainBeforeItIsHandedOver) {
    // The oldest session has 5 pages: its whole data file has 256 + 5 x 512 + 16 = 2832 bytes.
    for (const qint64 size : {qint64(300), qint64(2833)}) {
        SCOPED_TRACE(size);
        freshCase();
        plug(SdImageBuilder::threeSessions());
        const auto damaged = alreadyStored(0);
        local.writeData(*damaged, QByteArray(size, 'x'));
        zvtest::LogRecorder logs;
        makeStorer(true, true)->storeSessions();
        ASSERT_TRUE(waitForFetchEnd());

        EXPECT_EQ(info->fetchStatus(), ZVDeviceFetchStatusFetched);
        EXPECT_EQ(logs.count(QString("The data file of session [%1] is not whole: %2 bytes where 2832 are expected")
                                 .arg(damaged->description())
                                 .arg(size)),
                  1);
        auto expected = pagesOf(layout[0]);
        for (const auto &l : {layout[1], layout[2]})
            for (const uint64_t p : pagesOf(l))
                expected.push_back(p);
        EXPECT_EQ(pagesAsked(), expected);
        const auto plain =
            zvfixtures::decryptSessionDataFile(local.dataFilePath(*damaged), storingKeyPair().privateKeyPem);
        ASSERT_TRUE(plain);
        EXPECT_EQ(*plain, imagePages(image, layout[0].firstPage, layout[0].lastPage));
        // Handed over once, only after its data was copied again.
        std::size_t handedOver = 0;
        for (const auto &h : handOffs->handOffs) {
            if (h.session == damaged) {
                ++handedOver;
                EXPECT_GE(h.storedBefore, 1u);
            }
        }
        EXPECT_EQ(handedOver, 1u);
    }
}

TEST_F(StorerTest, ASessionWhoseHeaderCannotBeReadIsStoredAgainFromTheModule) {
    enum class Data { None, Whole, NotWhole };
    struct Case {
        const char *name;
        QByteArray header;
        Data data;
        bool listed;  // still in the record's list (a re-plug) or not (a restart)
    };
    const Case cases[] = {
        {"damaged header, no data, after a restart", QByteArray("bplist00\0garbage", 16), Data::None, false},
        {"empty header, a whole data file beside it, on a re-plug", QByteArray(), Data::Whole, true},
        {"damaged header, a data file that is not whole, after a restart", QByteArray("bplist00\0garbage", 16),
         Data::NotWhole, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        plug(SdImageBuilder::threeSessions());
        const auto damaged = alreadyStored(0);
        if (!c.listed)
            info->sessions().clear();
        QByteArray kept;
        if (c.data == Data::Whole)
            kept = local.writeWholeData(*damaged);
        else if (c.data == Data::NotWhole)
            local.writeData(*damaged, QByteArray(300, 'x'));
        ASSERT_EQ(
            ZVFileSystem::replaceFileAtomically(local.repo.getSessionFilePath(*damaged).value_or(QString()), c.header),
            0);

        makeStorer(true, true)->storeSessions();
        ASSERT_TRUE(waitForFetchEnd());

        EXPECT_EQ(info->fetchStatus(), ZVDeviceFetchStatusFetched);
        // The header is whole again, and the session is listed once.
        const auto header = local.storedHeader(*damaged);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->start(), damaged->start());
        EXPECT_EQ(header->userId(), 11);
        EXPECT_EQ(storedUsers(), (std::vector<qint64>{11, 22, 33}));
        EXPECT_EQ(listedUsers(), (std::vector<qint64>{33, 22, 11}));
        const auto listed = listedOfUser(11);
        // A whole data file is re-used; otherwise the session's pages are copied again.
        if (c.data == Data::Whole) {
            QFile data(local.dataFilePath(*damaged));
            ASSERT_TRUE(data.open(QIODevice::ReadOnly));
            EXPECT_EQ(data.readAll(), kept);
            EXPECT_EQ(pagesAsked().front(), layout[1].firstPage);
        } else {
            EXPECT_EQ(pagesAsked().front(), layout[0].firstPage);
            expectTheOldestPagesIn(*damaged);
        }
        EXPECT_EQ(handOversOf(listed), 1);
    }
}

// While its module is plugged in, the module's own description of a session is what its stored
// header must say: a header that says otherwise (its pages, start page, end page or end) is
// written anew from the module, the session listed from it takes the module's description, and
// its pages are copied once and handed over once. A session whose last copy the store refused
// is not copied again by a run started on its own.
TEST_F(StorerTest, AHeaderThatDisagreesWithItsModuleIsWrittenAnewAndItsSessionCopiedOnce) {
    const struct {
        const char *name;
        std::function<void(ZVSession &)> change;
    } rows[] = {
        {"page count one above", [](ZVSession &h) { h.setPageCount(*h.pageCount() + 1); }},
        {"page count one below", [](ZVSession &h) { h.setPageCount(*h.pageCount() - 1); }},
        {"start page one earlier", [](ZVSession &h) { h.setStartPage(*h.startPage() - 1); }},
        {"end page one later", [](ZVSession &h) { h.setEndPage(*h.endPage() + 1); }},
        {"end a second later", [](ZVSession &h) { h.setEnd(zvapiusb::ZorvalinTime(h.end()->ticks() + 256)); }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        freshCase();
        plug(SdImageBuilder::threeSessions());
        const auto fromModule = moduleSessions(*module).back();  // the oldest, as the module lists it
        const auto listed = alreadyStored(0, row.change);
        listed->setStoreRefused(true);  // a refusal of the old description goes with it
        zvtest::LogRecorder logs;
        makeStorer(true, true)->storeSessions();
        ASSERT_TRUE(waitForFetchEnd());

        EXPECT_EQ(info->fetchStatus(), ZVDeviceFetchStatusFetched);
        EXPECT_EQ(logs.count(
                      QString("The header of session [%1] disagrees with its module (").arg(fromModule->description())),
                  1);
        for (const auto &s : {local.storedHeader(*fromModule), listed}) {
            ASSERT_TRUE(s);
            EXPECT_EQ(s->pageCount(), fromModule->pageCount());
            EXPECT_EQ(s->startPage(), fromModule->startPage());
            EXPECT_EQ(s->endPage(), fromModule->endPage());
            EXPECT_EQ(s->start(), fromModule->start());
            EXPECT_EQ(s->end(), fromModule->end());
        }
        EXPECT_FALSE(listed->storeRefused());
        EXPECT_EQ(listedUsers(), (std::vector<qint64>{33, 22, 11}));
        EXPECT_EQ(listedOfUser(11), listed);
        auto expected = pagesOf(layout[0]);
        for (const auto &l : {layout[1], layout[2]})
            for (const uint64_t p : pagesOf(l))
                expected.push_back(p);
        EXPECT_EQ(pagesAsked(), expected);
        EXPECT_EQ(logs.count(QStringLiteral("is not whole")), 0);
        expectTheOldestPagesIn(*listed);
        EXPECT_EQ(handOversOf(listed), 1);
    }

    // A header that agrees: a session whose last copy was refused is left alone.
    freshCase();
    plug(SdImageBuilder::threeSessions());
    const auto refused = alreadyStored(0);
    refused->setStoreRefused(true);
    zvtest::LogRecorder logs;
    makeStorer(true, true)->storeSessions();
    ASSERT_TRUE(waitForFetchEnd());
    EXPECT_EQ(info->fetchStatus(), ZVDeviceFetchStatusFetched);
    auto expected = pagesOf(layout[1]);
    for (const uint64_t p : pagesOf(layout[2]))
        expected.push_back(p);
    EXPECT_EQ(pagesAsked(), expected);
    EXPECT_EQ(logs.count(QString("(%1)-Session [%2] is not copied again on its own: the store refused the data file "
                                 "of its last copy")
                             .arg(QString::fromLatin1(kSerial), refused->description())),
              1);
    EXPECT_EQ(logs.count(QStringLiteral("disagrees with its module")), 0);
    EXPECT_FALSE(local.hasData(*refused));
}

TEST_F(StorerTest, ASessionTheStoreFailsToLookUpOrSaveIsSkippedAndTheOthersGoOn) {
    for (const auto step : {FailingForOneUser::Step::LookUp, FailingForOneUser::Step::Save}) {
        SCOPED_TRACE(step == FailingForOneUser::Step::LookUp ? "look-up" : "save");
        freshCase();
        plug(SdImageBuilder::threeSessions());  // users 11, 22, 33, oldest first
        repository = std::make_shared<FailingForOneUser>(local.repo.getStoragePath(), step, 22);
        zvtest::LogRecorder logs;
        makeStorer(true)->storeSessions();
        ASSERT_TRUE(waitForFetchEnd());

        EXPECT_EQ(info->fetchStatus(), ZVDeviceFetchStatusFetched);
        EXPECT_EQ(listedUsers(), (std::vector<qint64>{33, 11}));
        EXPECT_EQ(storedUsers(), (std::vector<qint64>{11, 33}));
        auto expected = pagesOf(layout[0]);
        for (const uint64_t p : pagesOf(layout[2]))
            expected.push_back(p);
        EXPECT_EQ(pagesAsked(), expected);
        EXPECT_EQ(logs.count(step == FailingForOneUser::Step::LookUp
                                 ? QStringLiteral("Error while checking for already existing session in the DB")
                                 : QStringLiteral("Error while adding session to the DB")),
                  1);
    }
}

TEST_F(StorerTest, StoringOneGivenSessionReportsOnceAndHandsItOverForced) {
    plug(SdImageBuilder::threeSessions());
    const auto listed = moduleSessions(*module);
    const auto session = listed.back();  // the oldest, with its listed record
    local.store(*session);
    info->sessions().push_back(session);
    queriesBefore = module->emulator.receivedCount();
    {
        auto storer = makeStorer(false, true);
        storer->setForceStoring(true);
        storer->storeSessionPages({session});
        ASSERT_TRUE(waitForFetchEnd());
        EXPECT_FALSE(storer->isRunning());
    }  // released after reporting: nothing more is reported
    spin(50ms);

    EXPECT_EQ(info->fetchStatus(), ZVDeviceFetchStatusFetched);
    EXPECT_EQ(log.fetchStatuses(), (std::vector<int>{ZVDeviceFetchStatusFetched}));
    EXPECT_EQ(pagesAsked(), pagesOf(layout[0]));
    ASSERT_EQ(handOffs->handOffs.size(), 1u);
    EXPECT_TRUE(handOffs->handOffs[0].forced);
    EXPECT_EQ(handOffs->handOffs[0].session, session);
    EXPECT_TRUE(local.hasData(*session));
}

// A session given to be stored whatever its state, whose whole data file an interrupted removal
// left moved aside: settled, the file is back in place, so the session is not copied again (a
// writer never replaces a data file) but handed over, forced, and the run ends fetched.
TEST_F(StorerTest, AGivenSessionWhoseDataIsWholeOnceSettledIsHandedOverNotCopiedAgain) {
    plug(SdImageBuilder::threeSessions());
    const auto session = moduleSessions(*module).back();
    local.store(*session);
    info->sessions().push_back(session);
    const QString data = local.dataFilePath(*session);
    const QByteArray whole(ZVSessionFileRepository::wholeDataFileSize(*session).value_or(0), 'w');
    ASSERT_TRUE(zvfixtures::writeFixtureFile(QFileInfo(data).path() + "/.session_data.enc.removing-Q1w2E3", whole));
    queriesBefore = module->emulator.receivedCount();
    auto storer = makeStorer(false, true);
    storer->setForceStoring(true);
    storer->storeSessionPages({session});
    ASSERT_TRUE(waitForFetchEnd());

    EXPECT_EQ(info->fetchStatus(), ZVDeviceFetchStatusFetched);
    EXPECT_TRUE(pagesAsked().empty());
    ASSERT_EQ(handOffs->handOffs.size(), 1u);
    EXPECT_TRUE(handOffs->handOffs[0].forced);
    QFile back(data);
    ASSERT_TRUE(back.open(QIODevice::ReadOnly));
    EXPECT_EQ(back.readAll(), whole);
    EXPECT_EQ(QDir(QFileInfo(data).path()).entryList(QDir::Files | QDir::Hidden),
              (QStringList{"session.dat", "session_data.enc"}));
}

TEST_F(StorerTest, CancellingEndsEveryPageStorerAndTheFetchFailed) {
    plug(SdImageBuilder::threeSessions());
    // The second page's answer waits until the cancel has been made.
    const uint64_t slowPage = layout[0].firstPage + 1;
    const auto gate = std::make_shared<zvtest::ReplyGate>();
    module->emulator.setPlanner([slowPage, gate](const zvtest::EmulatedQuery &q, int) {
        if (q.letter == 'G' && zvtest::leValue(q.parameters, 0, 4) == slowPage)
            gate->hold();
        return zvtest::ReplyPlan{};
    });
    auto storer = makeStorer(true);
    storer->storeSessions();
    ASSERT_TRUE(waitFor([&] { return gate->holding(); }));
    storer->cancelStoring();
    gate->open();
    ASSERT_TRUE(waitForFetchEnd());

    EXPECT_EQ(info->fetchStatus(), ZVDeviceFetchStatusFailed);
    EXPECT_EQ(info->fetchErrorInformation(), ZVSessionStorer::savingFailureText());
    EXPECT_EQ(log.count(kOnSessionStoredFailed), 3u);
    EXPECT_EQ(log.count(kOnSessionStoredSuccess), 0u);
    EXPECT_LE(pagesAsked().size(), 2u);
    EXPECT_EQ(storer->queue()->operationCount(), 0u);
}
