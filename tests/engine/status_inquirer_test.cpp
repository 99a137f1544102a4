// The cloud status check against the mock cloud: the status table with the cloud answering and
// with the cloud out of reach, data files that are not whole, running stores and uploads left alone, paging over 1,200
// records, "next" links that would loop, sessions of two modules, and an empty list.
#include "tests/engine/SyncTestSupport.h"

#include "zvservices/engine/ZVSessionStatusInquirer.h"

#include <QUrlQuery>

using namespace zvservices;
using namespace zvtest;

namespace {

// The device serial used by all tests except the two-module one; kUser is the session owner, and
// "another user" records use kUser + 1.
constexpr char kSerial[] = "ZV0000000000001234";
constexpr qint64 kUser = 1;

// Each test stores sessions in the local store, puts records into the mock cloud, runs the
// inquirer and then checks statuses, flags, data files and the look-up requests the mock logged.
class StatusCheck : public ::testing::Test {
protected:
    // The mock cloud (one per suite, reset for each test) and the local store in a temporary data
    // home, made before the fixture's other members and gone after them.
    static void SetUpTestSuite() { MockCloudAccount::startMock(); }
    static void TearDownTestSuite() { MockCloudAccount::stopMock(); }
    LocalStore local;
    MockCloudAccount cloud;

    // Every test starts with the mock cloud holding no records.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(cloud.resetWithNoRecords()); }

    // Runs one check and waits for its completion; true when it came, on the main thread, after
    // every status notification of the check.
    bool check(std::vector<std::shared_ptr<ZVSession>> sessions, ZVSessionStatusInquirer *inquirer = nullptr) {
        // When no inquirer is passed, one is built here on the fixture's cloud service and local
        // repository, and it lives until check returns.
        std::optional<ZVSessionStatusInquirer> own;
        if (!inquirer)
            inquirer = &own.emplace(cloud.service, local.repository);
        bool done = false;
        bool onMain = false;
        size_t heardBefore = 0;
        // The completion records whether it ran, on which thread, and how many status
        // notifications had arrived at that moment.
        inquirer->updateSessionsStatusAsync(std::move(sessions), [&] {
            done = true;
            onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
            heardBefore = statusLog.entries.size();
        });
        // The completion must not run inside updateSessionsStatusAsync itself.
        EXPECT_FALSE(done) << "the completion ran inside the call";
        if (!waitFor([&] { return done; }))
            return false;
        // The 20 ms spin gives a late status notification time to arrive, so the size comparison
        // below can catch one announced after the completion.
        spin(std::chrono::milliseconds(20));
        EXPECT_TRUE(onMain);
        EXPECT_EQ(heardBefore, statusLog.entries.size()) << "a status was announced after the completion";
        return true;
    }

    // The record look-ups' queries, in order.
    std::vector<QUrlQuery> lookups() {
        // Each GET on /api/record/ that the mock logged gives one query, taken from the path it
        // recorded.
        std::vector<QUrlQuery> out;
        for (const QJsonObject &r : cloud.requests("GET", "/api/record/"))
            out.emplace_back(QUrl(r["path"].toString()).query());
        return out;
    }

    // Collects the status notifications of a check; statusesOf filters them by session and
    // allOnMainThread checks where they were delivered.
    SyncStatusLog statusLog;
};

// What the mock cloud holds at a session's start: no record, a record with status complete,
// incomplete or deleted, or a complete record owned by another user.
enum class Cloud { None, Complete, Incomplete, Deleted, OtherUser };
// The session's local data file: none, whole, or 300 bytes written directly by writeData, which
// the table counts as not whole.
enum class Data { None, Whole, NotWhole };

// One row per session, each run with the cloud answering and with the cloud out of reach.
struct Row {
    const char *name;
    Cloud record;
    bool alreadySynced;
    Data dataFile;
    // The status set after the session is stored; it chooses whether the session counts as
    // running.
    ZVSessionSyncStatus before;
    ZVSessionSyncStatus answering;    // the status after a check the cloud answered
    ZVSessionSyncStatus unreachable;  // the status after a check whose look-up failed
};

// For example, "complete record, data" starts NotStored and ends Synced with its data gone when
// the cloud answers, and ReadyToSync with its data kept when it is out of reach.
const Row kRows[] = {
    {"complete record, data", Cloud::Complete, false, Data::Whole, ZVSessionSyncStatusNotStored,
     ZVSessionSyncStatusSynced, ZVSessionSyncStatusReadyToSync},
    {"complete record, no data", Cloud::Complete, false, Data::None, ZVSessionSyncStatusNone, ZVSessionSyncStatusSynced,
     ZVSessionSyncStatusUnavailable},
    {"deleted record, data", Cloud::Deleted, false, Data::Whole, ZVSessionSyncStatusStored, ZVSessionSyncStatusSynced,
     ZVSessionSyncStatusReadyToSync},
    {"incomplete record, data", Cloud::Incomplete, false, Data::Whole, ZVSessionSyncStatusSyncFailed,
     ZVSessionSyncStatusReadyToSync, ZVSessionSyncStatusReadyToSync},
    {"incomplete record, no data", Cloud::Incomplete, false, Data::None, ZVSessionSyncStatusNone,
     ZVSessionSyncStatusNotStored, ZVSessionSyncStatusUnavailable},
    {"no record, already synced, data", Cloud::None, true, Data::Whole, ZVSessionSyncStatusNone,
     ZVSessionSyncStatusSynced, ZVSessionSyncStatusSynced},
    {"no record, already synced, no data", Cloud::None, true, Data::None, ZVSessionSyncStatusNone,
     ZVSessionSyncStatusSynced, ZVSessionSyncStatusSynced},
    {"no record, data", Cloud::None, false, Data::Whole, ZVSessionSyncStatusSyncCancelled,
     ZVSessionSyncStatusReadyToSync, ZVSessionSyncStatusReadyToSync},
    // A data file that is not whole counts as none, and goes.
    {"incomplete record, data not whole", Cloud::Incomplete, false, Data::NotWhole, ZVSessionSyncStatusReadyToSync,
     ZVSessionSyncStatusNotStored, ZVSessionSyncStatusUnavailable},
    {"no record, data not whole", Cloud::None, false, Data::NotWhole, ZVSessionSyncStatusNone,
     ZVSessionSyncStatusNotStored, ZVSessionSyncStatusUnavailable},
    {"no record, no data", Cloud::None, false, Data::None, ZVSessionSyncStatusUnavailable, ZVSessionSyncStatusNotStored,
     ZVSessionSyncStatusUnavailable},
    {"record of another user, no data", Cloud::OtherUser, false, Data::None, ZVSessionSyncStatusNone,
     ZVSessionSyncStatusNotStored, ZVSessionSyncStatusUnavailable},
    {"record of another user, data", Cloud::OtherUser, false, Data::Whole, ZVSessionSyncStatusNone,
     ZVSessionSyncStatusReadyToSync, ZVSessionSyncStatusReadyToSync},
    // A store or an upload under way keeps its status and its data, whatever the cloud says.
    {"upload started", Cloud::Complete, false, Data::Whole, ZVSessionSyncStatusSyncStarted,
     ZVSessionSyncStatusSyncStarted, ZVSessionSyncStatusSyncStarted},
    {"uploading", Cloud::Complete, false, Data::Whole, ZVSessionSyncStatusSyncing, ZVSessionSyncStatusSyncing,
     ZVSessionSyncStatusSyncing},
    {"storing", Cloud::Deleted, false, Data::Whole, ZVSessionSyncStatusStoring, ZVSessionSyncStatusStoring,
     ZVSessionSyncStatusStoring},
    {"encrypting", Cloud::Complete, false, Data::Whole, ZVSessionSyncStatusEncrypting, ZVSessionSyncStatusEncrypting,
     ZVSessionSyncStatusEncrypting},
};

TEST_F(StatusCheck, StatusTableWithTheCloudAnsweringAndOutOfReach) {
    for (const bool reachable : {true, false}) {
        SCOPED_TRACE(reachable ? "cloud answering" : "cloud out of reach");
        statusLog.entries.clear();
        std::vector<std::shared_ptr<ZVSession>> sessions;
        QJsonArray records;
        // Record ids start at 101, because each append uses ++id.
        int id = 100;
        for (size_t i = 0; i < std::size(kRows); ++i) {
            const Row &row = kRows[i];
            // Row i starts at startTicks(600 * i, i); row 3, for instance, is startTicks(1800, 3).
            const uint64_t start = startTicks(600 * i, i);  // ticks past the second: matching is to the tick
            auto s = makeSyncSession(kSerial, start, kUser);
            s->setAlreadySynced(row.alreadySynced);
            local.store(*s);
            s->setSyncStatus(row.before);
            if (row.dataFile == Data::Whole)
                local.writeWholeData(*s);
            else if (row.dataFile == Data::NotWhole)
                local.writeData(*s, QByteArray(300, char(i)));
            // Only used for the kUser record; rows with no record or another user's record append
            // none under kUser.
            const char *status = row.record == Cloud::Complete  ? "complete"
                                 : row.record == Cloud::Deleted ? "deleted"
                                                                : "incomplete";
            if (row.record == Cloud::OtherUser)
                records.append(recordJson(++id, start, kSerial, kUser + 1, "complete"));
            else if (row.record != Cloud::None)
                records.append(recordJson(++id, start, kSerial, kUser, status));
            // A record one tick off never matches.
            records.append(recordJson(++id, start + 1, kSerial, kUser, "complete"));
            sessions.push_back(s);
        }
        cloud.setRecords(records);
        // No server listens on port 1 of the local host, so every look-up of this pass fails.
        if (!reachable)
            cloud.prefs->serverUrl = QStringLiteral("http://127.0.0.1:1/api/");

        ASSERT_TRUE(check(sessions));

        for (size_t i = 0; i < std::size(kRows); ++i) {
            const Row &row = kRows[i];
            const auto &s = sessions[i];
            SCOPED_TRACE(row.name);
            const ZVSessionSyncStatus expected = reachable ? row.answering : row.unreachable;
            EXPECT_EQ(s->syncStatus(), expected);
            const bool running = ZVSessionStatusInquirer::isRunning(row.before);
            // A record marks a session already synced only when the cloud answered, the session is
            // not running and the record is complete or deleted. "deleted record, data" thus
            // becomes already synced and loses its data, while "storing", with the same record,
            // keeps both.
            const bool syncedByRecord =
                reachable && !running && (row.record == Cloud::Complete || row.record == Cloud::Deleted);
            EXPECT_EQ(s->alreadySynced(), row.alreadySynced || syncedByRecord);
            EXPECT_EQ(local.storedHeader(*s)->alreadySynced(), row.alreadySynced || syncedByRecord);
            EXPECT_EQ(local.hasData(*s), row.dataFile == Data::Whole && !syncedByRecord);
            // A running session announces nothing; every other session announces its final status
            // once.
            EXPECT_EQ(statusLog.statusesOf(s), running ? std::vector<int>{} : std::vector<int>{expected});
        }
        EXPECT_TRUE(statusLog.allOnMainThread());
        if (reachable) {
            // All 17 sessions share one serial and the 29 records fit under the limit of 500, so a
            // single look-up covers them.
            ASSERT_EQ(lookups().size(), 1u);
            const QUrlQuery q = lookups()[0];
            EXPECT_EQ(q.queryItemValue("device__exact"), kSerial);
            // The range runs from the earliest session's start to startTicks(9601, 16), one step
            // in the first argument past the last row's startTicks(9600, 16).
            EXPECT_EQ(q.queryItemValue("start__gte"), QString::number(startTicks(0)));
            EXPECT_EQ(q.queryItemValue("start__lte"),
                      QString::number(startTicks(600 * (std::size(kRows) - 1) + 1, std::size(kRows) - 1)));
            EXPECT_EQ(q.queryItemValue("limit"), "500");
        }
        // The server URL is restored and the mock reset, so the next pass starts from the same
        // state.
        cloud.prefs->serverUrl = QString::fromStdString(cloud.mock->serverUrl());
        ASSERT_TRUE(cloud.mock->reset());
    }
}

// With 500 records a page, 1,200 records take three look-ups; the sessions at 0, 700 and 1199 sit
// on pages one, two and three.
TEST_F(StatusCheck, GathersEveryPageOf1200Records) {
    // Records a second apart; sessions on the first, the second and the third page.
    QJsonArray records;
    for (int k = 0; k < 1200; ++k)
        records.append(recordJson(k + 1, startTicks(k), kSerial, kUser, "incomplete"));
    // All records are incomplete except these three, one on each page.
    records[0] = recordJson(1, startTicks(0), kSerial, kUser, "complete");
    records[700] = recordJson(701, startTicks(700), kSerial, kUser, "deleted");
    records[1199] = recordJson(1200, startTicks(1199), kSerial, kUser, "complete");
    cloud.setRecords(records);
    std::vector<std::shared_ptr<ZVSession>> sessions;
    // The session at 650 has only an incomplete record and no data, so it ends NotStored.
    for (int k : {1199, 700, 0, 650}) {
        sessions.push_back(makeSyncSession(kSerial, startTicks(k), kUser));
        local.store(*sessions.back());
    }

    ASSERT_TRUE(check(sessions));

    EXPECT_EQ(sessions[0]->syncStatus(), ZVSessionSyncStatusSynced);
    EXPECT_EQ(sessions[1]->syncStatus(), ZVSessionSyncStatusSynced);
    EXPECT_EQ(sessions[2]->syncStatus(), ZVSessionSyncStatusSynced);
    EXPECT_EQ(sessions[3]->syncStatus(), ZVSessionSyncStatusNotStored);
    const std::vector<QUrlQuery> pages = lookups();
    ASSERT_EQ(pages.size(), 3u);
    // The first page is asked for without an offset; later pages carry offsets of 500 and 1000.
    EXPECT_EQ(pages[0].queryItemValue("offset"), "");
    EXPECT_EQ(pages[1].queryItemValue("offset"), "500");
    EXPECT_EQ(pages[2].queryItemValue("offset"), "1000");
    for (const QUrlQuery &q : pages) {
        EXPECT_EQ(q.queryItemValue("start__gte"), QString::number(startTicks(0)));
        // The upper bound is startTicks(1200), one step past the latest session at
        // startTicks(1199).
        EXPECT_EQ(q.queryItemValue("start__lte"), QString::number(startTicks(1200)));
    }
}

TEST_F(StatusCheck, ANextLinkThatWouldLoopEndsTheLookUp) {
    const auto s = makeSyncSession(kSerial, startTicks(0), kUser);
    local.store(*s);
    // Each link either has an offset that is not a number, repeats the current offset 0, or has
    // none, while total_count claims 9,999 records; each must end the look-up after one request.
    for (const char *next :
         {"/api/record/?limit=500&offset=abc", "/api/record/?limit=500&offset=0", "/api/record/?limit=500"}) {
        SCOPED_TRACE(next);
        ASSERT_TRUE(cloud.mock->reset());
        s->setSyncStatus(ZVSessionSyncStatusNone);
        const QJsonObject page{
            {"meta",
             QJsonObject{{"limit", 500}, {"offset", 0}, {"next", QString::fromLatin1(next)}, {"total_count", 9999}}},
            {"objects", QJsonArray{recordJson(1, startTicks(0), kSerial, kUser, "complete")}}};
        // The route serves this same page for every record look-up, so following the link would
        // return it again and again.
        cloud.addRoute(QJsonObject{{"method", "GET"},
                                   {"path", "/api/record/"},
                                   {"status", 200},
                                   {"body", QString::fromStdString(json(page))}});

        ASSERT_TRUE(check({s}));

        EXPECT_EQ(lookups().size(), 1u);
        // The record on the one page that was fetched still counts.
        EXPECT_EQ(s->syncStatus(), ZVSessionSyncStatusSynced);
    }
}

// Both sessions start at the same moment but on different devices: each device gets its own
// look-up, and only b's device has a record.
TEST_F(StatusCheck, SessionsOfTwoModulesGetALookUpEach) {
    const auto a = makeSyncSession("ZVAAAAAAAAAAA0001", startTicks(10), kUser);
    const auto b = makeSyncSession("ZVBBBBBBBBBBB0002", startTicks(10), kUser);
    local.store(*a);
    local.store(*b);
    cloud.setRecords(QJsonArray{recordJson(1, startTicks(10), "ZVBBBBBBBBBBB0002", kUser, "complete")});

    ASSERT_TRUE(check({a, b}));

    EXPECT_EQ(a->syncStatus(), ZVSessionSyncStatusNotStored);
    EXPECT_EQ(b->syncStatus(), ZVSessionSyncStatusSynced);
    std::vector<QString> devices;
    for (const QUrlQuery &q : lookups())
        devices.push_back(q.queryItemValue("device__exact"));
    // The look-ups are sorted before comparing because their order is not fixed by the check.
    std::sort(devices.begin(), devices.end());
    EXPECT_EQ(devices, (std::vector<QString>{"ZVAAAAAAAAAAA0001", "ZVBBBBBBBBBBB0002"}));
}

TEST_F(StatusCheck, AnEmptyListAsksNothingAndStillCompletes) {
    // An empty list sends no request and announces no status, yet its completion still comes.
    ASSERT_TRUE(check({}));
    EXPECT_TRUE(lookups().empty());
    EXPECT_TRUE(statusLog.entries.empty());
}

// The inquirer is destroyed right after starting the check; the check still completes, marks the
// session Synced and removes its data file.
TEST_F(StatusCheck, ACheckOutlivesItsInquirer) {
    const auto s = makeSyncSession(kSerial, startTicks(0), kUser);
    local.store(*s);
    local.writeData(*s, "bytes");
    cloud.setRecords(QJsonArray{recordJson(1, startTicks(0), kSerial, kUser, "complete")});
    bool done = false;
    {
        ZVSessionStatusInquirer inquirer(cloud.service, local.repository);
        inquirer.updateSessionsStatusAsync({s}, [&] { done = true; });
    }
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(s->syncStatus(), ZVSessionSyncStatusSynced);
    EXPECT_FALSE(local.hasData(*s));
}

}  // namespace

namespace {

// A session whose upload runs when the check looks at the files, and ends while the check is
// held before it sets the statuses, keeps the status its upload gave it and its data: the check
// never looked at its files.
TEST_F(StatusCheck, ASessionWhoseUploadEndsDuringTheCheckKeepsItsStatusAndItsData) {
    // Both ends of an upload are tried, failure and cancellation, each on a freshly reset mock.
    for (const ZVSessionSyncStatus ended : {ZVSessionSyncStatusSyncFailed, ZVSessionSyncStatusSyncCancelled}) {
        SCOPED_TRACE(int(ended));
        ASSERT_TRUE(cloud.mock->reset());
        statusLog.entries.clear();
        const auto uploading = makeSyncSession(kSerial, startTicks(0), kUser);
        const auto other = makeSyncSession(kSerial, startTicks(600), kUser);
        for (const auto &s : {uploading, other})
            local.store(*s);
        local.writeWholeData(*uploading);
        uploading->setSyncStatus(ZVSessionSyncStatusSyncing);
        // The holding store pauses the check once it has reached the uploading session, until
        // release is called.
        auto store = std::make_shared<HoldingStore>(local.repo.getStoragePath(), uploading);
        ZVSessionStatusInquirer inquirer(cloud.service, store);
        bool done = false;
        inquirer.updateSessionsStatusAsync({uploading, other}, [&] { done = true; });

        // Only once the store holds is the check known to have gone past its look at the files.
        ASSERT_TRUE(waitFor([&] { return store->holding(); }));
        uploading->setSyncStatus(ended);  // the upload's end, on the main thread
        store->release();
        ASSERT_TRUE(waitFor([&] { return done; }));

        EXPECT_EQ(uploading->syncStatus(), ended);
        EXPECT_TRUE(local.hasData(*uploading));
        EXPECT_TRUE(statusLog.statusesOf(uploading).empty());
        // The other session, with no record and no data, is set as usual.
        EXPECT_EQ(other->syncStatus(), ZVSessionSyncStatusNotStored);
    }
}

}  // namespace

namespace {

// A store that throws while the check looks at the files: the check still ends, and the sessions
// it could not look at keep their status.
TEST_F(StatusCheck, AStoreThatThrowsStillEndsTheCheckAndLeavesTheStatuses) {
    const auto s = makeSyncSession(kSerial, startTicks(0), kUser);
    local.store(*s);
    local.writeWholeData(*s);
    s->setSyncStatus(ZVSessionSyncStatusReadyToSync);
    // The store throws during SettleDataFile, the step that settles a session's data file.
    ZVSessionStatusInquirer inquirer(
        cloud.service,
        std::make_shared<ThrowingStore>(local.repo.getStoragePath(), ThrowingStore::Op::SettleDataFile, true));
    ASSERT_TRUE(check({s}, &inquirer));
    // The session keeps the status it had before the check, keeps its data and announces nothing.
    EXPECT_EQ(s->syncStatus(), ZVSessionSyncStatusReadyToSync);
    EXPECT_TRUE(local.hasData(*s));
    EXPECT_TRUE(statusLog.statusesOf(s).empty());
}

}  // namespace
