// The status check's own hand-overs (the cloud's answer on a worker, the statuses on the main
// thread, the file work on a worker, the completion on the main thread) with a scripted cloud
// that answers from the worker pool, so that the check also runs under ThreadSanitizer.
#include "tests/cloud/CloudTestSupport.h"
#include "tests/support/testutils/EventLoopWait.h"

#include "zvservices/engine/ZVEngineThreads.h"
#include "zvservices/engine/ZVSessionFileRepository.h"
#include "zvservices/engine/ZVSessionStatusInquirer.h"

#include <QTemporaryDir>

using namespace zvservices;
using namespace zvtest;

namespace {

// A cloud that knows records and nothing else; every answer comes later on a worker.
class ScriptedCloud : public ZVServiceProtocol {
public:
    explicit ScriptedCloud(QList<ZVRecord> records) : records_(std::move(records)) {}

    // Answers on a worker with every scripted record whose device path names the filter's exact
    // device; no other filter field is read, so all matches come back in one page.
    void getRecordsByFilter(const ZVRecordFilter &filter, RecordPageHandler handler) override {
        // The task captures this, so the cloud must outlive every answer; the test holds it
        // through a shared pointer until both checks have completed.
        ZVRunOnWorker([this, filter, handler] {
            ZVRecordPage page;
            for (const ZVRecord &r : records_)
                if (r.device == QStringLiteral("/api/device/%1/").arg(filter.exact_device))
                    page.records.append(r);
            handler(page);
        });
    }
    void authenticate(const QString &, const QString &, UserHandler h) override { refuse(h); }
    void getTeams(TeamsHandler h) override { refuse(h); }
    void getAthletes(UsersHandler h) override { refuse(h); }
    void createRecord(const ZVRecord &, CreateRecordHandler h) override { refuse(h); }
    void createUploadRecordRequest(const ZVRecord &, const QString &, uint64_t, UploadRequestHandler h) override {
        refuse(h);
    }
    void createUploadRecordRequest(const ZVRecord &, const ZVFileRange &, uint64_t, UploadRequestHandler h) override {
        refuse(h);
    }
    std::shared_ptr<ZVNetworkTask> sendUploadRequest(const ZVUrlRequest &, UploadProgress, UploadHandler h) override {
        refuse(h);
        return nullptr;
    }

private:
    // Fails any handler with an error on a worker, so every call the test does not script also
    // answers later and never on the caller's thread.
    template <class H>
    static void refuse(H handler) {
        ZVRunOnWorker([handler] { handler(zvapiusb::ZvError("test", 1, "not scripted")); });
    }
    const QList<ZVRecord> records_;
};

TEST(StatusCheckThreads, TwoChecksAtOnceAgree) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString serial = QStringLiteral("ZV0000000000001234");
    const auto store = std::make_shared<ZVSessionFileRepository>(home.path());
    ZVSessionFileRepository &repo = *store;
    std::vector<std::shared_ptr<ZVSession>> sessions;
    QList<ZVRecord> records;
    // Forty sessions of one device and user, each with a one-page data file, so both checks have
    // many answers and file steps to interleave.
    for (int i = 0; i < 40; ++i) {
        auto s = std::make_shared<ZVSession>();
        s->setDeviceSerial(serial);
        // Starts differ by seven ticks per index (i = 3 gives base + 21), so every session has a
        // distinct start.
        s->setStart(zvapiusb::ZorvalinTime(1'700'000'000ull * 256 + uint64_t(i) * 7));
        s->setUserId(5);
        s->setPageCount(1);
        ASSERT_TRUE(repo.addSession(*s).ok());
        QFile data(repo.getSessionDataFilePath(*s).value_or(QString()));
        ASSERT_TRUE(data.open(QIODevice::WriteOnly));
        ASSERT_TRUE(data.resize(256 + 512 + 16));  // a whole data file of one page
        sessions.push_back(s);
        // Even i gets a record, and i % 4 == 1 adds 1, 5, 9 and so on, so 3, 7, 11 and the rest
        // get none: i = 0 is Complete, i = 1 Incomplete, i = 3 has no record.
        if (i % 2 == 0 || i % 4 == 1) {
            ZVRecord r;
            r.device = QStringLiteral("/api/device/%1/").arg(serial);
            r.startTimestamp = s->start();
            r.user = ZVUser{};
            r.user->identifier = 5;
            r.status = i % 2 == 0 ? ZVRecordStatusComplete : ZVRecordStatusIncomplete;
            records.append(r);
        }
    }
    auto cloud = std::make_shared<ScriptedCloud>(records);
    // Both inquirers share the cloud, the repository and the very session objects, so their status
    // updates and file work on the same sessions overlap.
    ZVSessionStatusInquirer first(cloud, store), second(cloud, store);
    int done = 0;
    first.updateSessionsStatusAsync(sessions, [&] { ++done; });
    second.updateSessionsStatusAsync(sessions, [&] { ++done; });
    ASSERT_TRUE(waitFor([&] { return done == 2; }));

    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        const bool synced = i % 2 == 0;
        // Only a Complete record (even i) makes a session synced and removes its data file; an
        // Incomplete record (i = 1) and no record (i = 3) both leave it ReadyToSync with its file
        // kept.
        EXPECT_EQ(sessions[i]->syncStatus(), synced ? ZVSessionSyncStatusSynced : ZVSessionSyncStatusReadyToSync);
        EXPECT_EQ(QFile::exists(repo.getSessionDataFilePath(*sessions[i]).value_or(QString())), !synced);
        EXPECT_EQ(sessions[i]->alreadySynced(), synced);
    }
}

}  // namespace
