// The session upload against the mock cloud: stretches and their Content-Ranges, the record
// found, created or already complete, each stretch's answer checked, cancel, progress, part
// files of an earlier version, large user ids, and the cloud's side of the whole point: what it
// reassembled decrypts with the private key to the pages that were stored.
#include "tests/engine/SyncTestSupport.h"
#include "tests/support/fixtures/SessionKeyFixtures.h"

#include "zvservices/engine/ZVEncryptor.h"
#include "zvservices/engine/ZVEngineErrors.h"
#include "zvservices/engine/ZVSessionSyncher.h"

#include <QUrlQuery>

using namespace zvservices;
using namespace zvtest;

namespace {

constexpr char kSerial[] = "ZV0000000000001234";
constexpr qint64 kUser = 1;
/// Pages of a session whose data file takes three stretches (12,000,016 bytes).
constexpr uint64_t kThreeStretches = 23'437;

class Upload : public ::testing::Test {
protected:
    // The mock cloud (one per suite, reset for each test) and the local store in a temporary data
    // home, made before the fixture's other members and gone after them.
    static void SetUpTestSuite() { MockCloudAccount::startMock(); }
    static void TearDownTestSuite() { MockCloudAccount::stopMock(); }
    LocalStore local;
    MockCloudAccount cloud;

    void SetUp() override { ASSERT_NO_FATAL_FAILURE(cloud.resetWithNoRecords()); }

    // Runs one upload to its end; true when `finished` came, once, on the main thread.
    bool sync(const std::shared_ptr<ZVSession> &session, std::function<void(ZVSessionSyncher &)> whileRunning = {}) {
        syncher = ZVSessionSyncher::create(cloud.service, session, local.repository);
        int finishedCalls = 0;
        bool onMain = false;
        syncher->start([&] {
            ++finishedCalls;
            onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
        });
        const bool ended = waitFor([&] {
            if (whileRunning)
                whileRunning(*syncher);
            return finishedCalls > 0;
        });
        spin(std::chrono::milliseconds(20));
        EXPECT_EQ(finishedCalls, 1);
        EXPECT_TRUE(onMain);
        EXPECT_TRUE(syncher->isFinished());
        EXPECT_FALSE(syncher->isExecuting());
        return ended;
    }

    std::vector<QString> contentRanges() {
        // Qt's HTTP stack sends a request again, unasked, when the server closed the kept-alive
        // connection before answering; such a repeat of the same stretch is not a new part.
        std::vector<QString> out;
        for (const QJsonObject &r : cloud.requests("POST", "/api/sync/timeline/")) {
            const QString range = r["headers"].toObject()["Content-Range"].toString();
            if (out.empty() || out.back() != range)
                out.push_back(range);
        }
        return out;
    }
    // The id of the only record of the cloud.
    int onlyRecordId() {
        const QJsonArray recs = cloud.cloudRecords();
        EXPECT_EQ(recs.size(), 1);
        return recs.isEmpty() ? -1 : recs[0].toObject()["id"].toInt();
    }
    // Statuses delivered for the session are 3, then 4s whose percentages never fall and stay
    // within 0-100, then the final one.
    void expectStatusRoad(const std::shared_ptr<ZVSession> &s, ZVSessionSyncStatus last) {
        std::vector<SyncStatusLog::Entry> mine;
        for (const auto &e : statusLog.entries)
            if (e.session == s)
                mine.push_back(e);
        ASSERT_GE(mine.size(), 2u);
        EXPECT_EQ(mine.front().status, ZVSessionSyncStatusSyncStarted);
        EXPECT_EQ(mine.back().status, last);
        double previous = 0;
        for (size_t i = 1; i + 1 < mine.size(); ++i) {
            EXPECT_EQ(mine[i].status, ZVSessionSyncStatusSyncing);
            EXPECT_GE(mine[i].percentage, previous);
            EXPECT_LE(mine[i].percentage, 100.0);
            previous = mine[i].percentage;
        }
        EXPECT_TRUE(statusLog.allOnMainThread());
    }

    SyncStatusLog statusLog;
    std::shared_ptr<ZVSessionSyncher> syncher;
};

TEST_F(Upload, SendsTheDataFileInStretchesWithTheirContentRanges) {
    // Whole data files only (256 + 512 x pages + 16 bytes): three stretches, a last stretch of
    // 272 bytes, and the smallest session.
    const struct {
        uint64_t pages;
        std::vector<QString> ranges;
    } cases[] = {
        {23'437, {"bytes 0-5242879/12000016", "bytes 5242880-10485759/12000016", "bytes 10485760-12000015/12000016"}},
        {10'240, {"bytes 0-5242879/5243152", "bytes 5242880-5243151/5243152"}},
        {1, {"bytes 0-783/784"}},
    };
    // A file of exactly one stretch's size is one stretch.
    ASSERT_EQ(ZVSessionSyncher::partsOf(QStringLiteral("f"), 5'242'880).size(), 1u);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pages);
        cloud.setRecords({});
        ASSERT_TRUE(cloud.mock->reset());
        statusLog.entries.clear();
        auto s = makeSyncSession(kSerial, startTicks(0), kUser, c.pages);
        local.store(*s);
        s->setSyncStatus(ZVSessionSyncStatusReadyToSync);
        const QByteArray bytes = local.writeWholeData(*s);
        // Part files an earlier version left behind go; other files stay.
        writeDataFile(local.folderOf(*s) + "/part_1_5242880_10485759.dat", 10);
        writeDataFile(local.folderOf(*s) + "/part_notes.dat", 10);

        ASSERT_TRUE(sync(s));

        EXPECT_EQ(s->syncStatus(), ZVSessionSyncStatusSynced);
        EXPECT_TRUE(s->alreadySynced());
        EXPECT_TRUE(local.storedHeader(*s)->alreadySynced());
        EXPECT_FALSE(syncher->error());
        EXPECT_EQ(contentRanges(), c.ranges);
        expectStatusRoad(s, ZVSessionSyncStatusSynced);
        EXPECT_EQ(s->percentage(), 100.0);
        // One record made for the session, now complete, holding exactly the file.
        const std::vector<QJsonObject> created = cloud.requests("POST", "/api/record/");
        ASSERT_EQ(created.size(), 1u);
        EXPECT_EQ(created[0]["json"].toObject()["user"].toString(), "/api/user/1/");
        const int id = onlyRecordId();
        EXPECT_EQ(cloud.cloudRecords()[0].toObject()["status"].toString(), "complete");
        EXPECT_EQ(QByteArray::fromStdString(cloud.mock->timelineData(id)), bytes);
        EXPECT_TRUE(local.hasData(*s));
        EXPECT_EQ(QDir(local.folderOf(*s)).entryList(QDir::Files, QDir::Name),
                  QStringList({"part_notes.dat", "session.dat", "session_data.enc"}));
    }
}

TEST_F(Upload, ACompleteRecordMeansNothingIsSent) {
    auto s = makeSyncSession(kSerial, startTicks(0), kUser);
    local.store(*s);
    local.writeWholeData(*s);
    cloud.setRecords(QJsonArray{recordJson(7, startTicks(0), kSerial, kUser, "deleted"),
                                recordJson(8, startTicks(0), kSerial, kUser, "complete")});

    ASSERT_TRUE(sync(s));

    EXPECT_EQ(statusLog.statusesOf(s), (std::vector<int>{ZVSessionSyncStatusSyncStarted, ZVSessionSyncStatusSynced}));
    EXPECT_TRUE(s->alreadySynced());
    EXPECT_TRUE(local.storedHeader(*s)->alreadySynced());
    EXPECT_TRUE(cloud.requests("POST", "/api/").empty());
}

TEST_F(Upload, AnIncompleteRecordIsFilledAndADeletedOneReplaced) {
    for (const char *found : {"incomplete", "deleted"}) {
        SCOPED_TRACE(found);
        ASSERT_TRUE(cloud.mock->reset());
        auto s = makeSyncSession(kSerial, startTicks(0), kUser);
        local.store(*s);
        local.writeWholeData(*s);
        cloud.setRecords(QJsonArray{recordJson(7, startTicks(0), kSerial, kUser, found)});

        ASSERT_TRUE(sync(s));

        EXPECT_EQ(s->syncStatus(), ZVSessionSyncStatusSynced);
        const bool created = QLatin1String(found) == QLatin1String("deleted");
        EXPECT_EQ(cloud.requests("POST", "/api/record/").size(), created ? 1u : 0u);
        const std::vector<QJsonObject> sent = cloud.requests("POST", "/api/sync/timeline/");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]["path"].toString(), created ? "/api/sync/timeline/8/" : "/api/sync/timeline/7/");
    }
}

TEST_F(Upload, TheFirstRejectedStretchEndsTheUpload) {
    const struct {
        int rejected;  // which stretch (from 1)
        int status;
        const char *body;
        QString information;
    } cases[] = {
        {3, 500, "short body",
         "Failed Syncing. Please try again. Error details: Error: Internal Server Error, short body"},
        {2, 409, "{\"error\": \"conflict\"}",
         "Failed Syncing. Please try again. Error details: Error: Conflict, {\"error\": \"conflict\"}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rejected);
        cloud.setRecords({});
        ASSERT_TRUE(cloud.mock->reset());
        statusLog.entries.clear();
        auto s = makeSyncSession(kSerial, startTicks(0), kUser, kThreeStretches);
        local.store(*s);
        local.writeWholeData(*s);
        ASSERT_TRUE(cloud.mock->failNthRequest("POST", "/api/sync/timeline/", c.rejected, c.status, c.body));

        ASSERT_TRUE(sync(s));

        EXPECT_EQ(s->syncStatus(), ZVSessionSyncStatusSyncFailed);
        EXPECT_EQ(s->syncErrorCode(), c.status);
        EXPECT_EQ(s->syncErrorDomain(), kZVServiceErrorDomain);
        EXPECT_EQ(s->syncErrorInformation(), c.information);
        EXPECT_FALSE(s->alreadySynced());
        EXPECT_FALSE(local.storedHeader(*s)->alreadySynced());
        EXPECT_EQ(contentRanges().size(), size_t(c.rejected));
        EXPECT_NE(cloud.cloudRecords()[0].toObject()["status"].toString(), "complete");
        expectStatusRoad(s, ZVSessionSyncStatusSyncFailed);
    }
}

TEST_F(Upload, FailuresBeforeSendingEndFailedWithTheirError) {
    // Without a whole data file (4 pages make 2320 bytes) nothing is asked of the cloud, no record
    // is made, and what is left of the file is removed.
    const struct {
        const char *name;
        qint64 dataSize;  // -1: no data file
        bool unauthorized;
        const char *domain;
        int code;
        bool askedTheCloud;
    } cases[] = {
        {"no data file", -1, false, kZVSessionSyncherErrorDomain, 2, false},
        {"empty data file", 0, false, kZVSessionSyncherErrorDomain, 2, false},
        {"a data file one byte short", 2319, false, kZVSessionSyncherErrorDomain, 2, false},
        {"a data file one byte long", 2321, false, kZVSessionSyncherErrorDomain, 2, false},
        {"account refused", 2320, true, kZVServiceErrorDomain, ZVServiceErrorUnauthorized, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(cloud.mock->reset());
        statusLog.entries.clear();
        cloud.creds->password = c.unauthorized ? QStringLiteral("wrong") : QStringLiteral("s3cret pw");
        auto s = makeSyncSession(kSerial, startTicks(0), kUser);
        local.store(*s);
        if (c.dataSize >= 0)
            writeDataFile(local.dataFilePath(*s), c.dataSize);

        ASSERT_TRUE(sync(s));

        EXPECT_EQ(s->syncStatus(), ZVSessionSyncStatusSyncFailed);
        EXPECT_EQ(s->syncErrorDomain(), c.domain);
        EXPECT_EQ(s->syncErrorCode(), c.code);
        EXPECT_EQ(ZVIsUnauthorizedError(*s), c.unauthorized);
        EXPECT_EQ(statusLog.statusesOf(s),
                  (std::vector<int>{ZVSessionSyncStatusSyncStarted, ZVSessionSyncStatusSyncFailed}));
        EXPECT_TRUE(contentRanges().empty());
        EXPECT_EQ(!cloud.requests("GET", "/api/record/").empty(), c.askedTheCloud);
        EXPECT_TRUE(cloud.requests("POST", "/api/record/").empty());
        EXPECT_TRUE(cloud.cloudRecords().isEmpty());
        EXPECT_FALSE(s->alreadySynced());
        EXPECT_EQ(local.hasData(*s), c.dataSize == 2320);
    }
}

TEST_F(Upload, CancelWhileSendingEndsCancelled) {
    auto s = makeSyncSession(kSerial, startTicks(0), kUser, kThreeStretches);
    local.store(*s);
    local.writeWholeData(*s);
    // The cloud reads bodies at 4 MB/s: the first stretch takes over a second.
    ASSERT_TRUE(cloud.mock->answerSlowly("/api/sync/timeline/", 4'000'000));
    bool cancelled = false;

    ASSERT_TRUE(sync(s, [&](ZVSessionSyncher &running) {
        if (!cancelled && s->syncStatus() == ZVSessionSyncStatusSyncing && s->percentage() >= 1) {
            cancelled = true;
            running.cancel();
        }
    }));

    EXPECT_TRUE(cancelled);
    EXPECT_EQ(s->syncStatus(), ZVSessionSyncStatusSyncCancelled);
    EXPECT_FALSE(syncher->error());
    EXPECT_FALSE(s->alreadySynced());
    EXPECT_LE(contentRanges().size(), 1u);
    EXPECT_NE(cloud.cloudRecords()[0].toObject()["status"].toString(), "complete");
    expectStatusRoad(s, ZVSessionSyncStatusSyncCancelled);
    EXPECT_EQ(QDir(local.folderOf(*s)).entryList(QDir::Files, QDir::Name),
              QStringList({"session.dat", "session_data.enc"}));
}

TEST_F(Upload, CancelBeforeStartEndsCancelledWithoutAsking) {
    auto s = makeSyncSession(kSerial, startTicks(0), kUser);
    local.store(*s);
    writeDataFile(local.dataFilePath(*s), 100);
    syncher = ZVSessionSyncher::create(cloud.service, s, local.repository);
    syncher->cancel();
    bool finished = false;
    syncher->start([&] { finished = true; });
    ASSERT_TRUE(waitFor([&] { return finished; }));
    spin(std::chrono::milliseconds(20));
    EXPECT_EQ(statusLog.statusesOf(s), std::vector<int>{ZVSessionSyncStatusSyncCancelled});
    EXPECT_TRUE(cloud.log().isEmpty());
}

TEST_F(Upload, AUserIdPast31BitsFindsItsRecord) {
    const qint64 bigUser = 3'000'000'000;
    auto s = makeSyncSession(kSerial, startTicks(0), bigUser);
    local.store(*s);
    local.writeWholeData(*s);
    cloud.setRecords(QJsonArray{recordJson(7, startTicks(0), kSerial, bigUser, "incomplete")});

    ASSERT_TRUE(sync(s));

    EXPECT_EQ(s->syncStatus(), ZVSessionSyncStatusSynced);
    EXPECT_TRUE(cloud.requests("POST", "/api/record/").empty()) << "a duplicate record was made";
    const std::vector<QJsonObject> lookups = cloud.requests("GET", "/api/record/");
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(QUrlQuery(QUrl(lookups[0]["path"].toString()).query()).queryItemValue("user__exact"), "3000000000");
    EXPECT_EQ(cloud.cloudRecords().size(), 1);
    EXPECT_EQ(ZVSessionSyncher::userIdText(-1294967296), "3000000000");
}

// The whole point: pages stored through the encryptor, uploaded by the syncher, reassembled by
// the cloud and decrypted there with the private key are the pages.
TEST_F(Upload, TheCloudDecryptsWhatWasUploadedToThePagesStored) {
    const zvfixtures::RsaKeyPair keys = zvfixtures::generateRsaKeyPair(2048);
    const QString keyPath = local.home() + "/public.pem";
    ASSERT_TRUE(zvfixtures::writeFixtureFile(keyPath, keys.publicKeyPem));
    const int pageCount = 24'000;  // 12 MiB of pages: three stretches
    auto s = makeSyncSession(kSerial, startTicks(0), kUser, pageCount);
    local.store(*s);
    QByteArray pages;
    {
        auto writer = ZVEncryptor::initWithSession(*s, keyPath, local.repo);
        ASSERT_TRUE(writer);
        for (int i = 0; i < pageCount; ++i) {
            QByteArray page(512, '\0');
            for (int j = 0; j < 512; ++j)
                page[j] = char((i * 131 + j * 7 + i / 256) & 0xFF);
            ASSERT_TRUE(writer->Update(page).ok());
            pages += page;
        }
        ASSERT_TRUE(writer->Final().ok());
    }

    ASSERT_TRUE(sync(s));

    ASSERT_EQ(s->syncStatus(), ZVSessionSyncStatusSynced);
    EXPECT_EQ(contentRanges().size(), 3u);
    const QByteArray uploaded = QByteArray::fromStdString(cloud.mock->timelineData(onlyRecordId()));
    ASSERT_EQ(uploaded.size(), 256 + 512 * pageCount + 16);
    QString why;
    const std::optional<QByteArray> decrypted = zvfixtures::decryptSessionData(uploaded, keys.privateKeyPem, &why);
    ASSERT_TRUE(decrypted) << why.toStdString();
    EXPECT_TRUE(*decrypted == pages);
}

}  // namespace
