// The device syncher: which sessions a manual or forced sync uploads and in which order, one
// upload at a time, and when a run's "OnDeviceSyncStart" and "OnDeviceSyncDone" are posted.

#include "tests/engine/DeviceSyncTestSupport.h"

#include "zvservices/engine/ZVDeviceSyncher.h"

using namespace zvservices;
using namespace synctest;

namespace {

const QString kSerial = QStringLiteral("ZV0000000000000042");
const std::string kStart = std::string(kOnDeviceSyncStart) + ":ZV0000000000000042";
const std::string kDone = std::string(kOnDeviceSyncDone) + ":ZV0000000000000042";

struct Stored {
    uint64_t start;
    ZVSessionSyncStatus status;
    bool alreadySynced = false;
};

enum class Action { Sync, SyncTwice, ForceFirst, SyncThenCancel, FinishUnused };

struct Case {
    const char *name;
    std::vector<Stored> sessions;
    Action action;
    std::vector<uint64_t> uploads;  // starts of the sessions uploaded, in order
    std::size_t starts;
    std::size_t dones;
};

class DeviceSyncherTest : public ::testing::Test {
protected:
    void SetUp() override { enginetest::app(); }

    std::shared_ptr<ZVDeviceSyncher> makeSyncher(const std::vector<Stored> &stored) {
        return makeSyncher(stored, uploads);
    }
    static std::shared_ptr<ZVDeviceSyncher> makeSyncher(const std::vector<Stored> &stored, FakeUploads &uploads) {
        auto record = std::make_shared<ZVDeviceInfo>();
        record->setSerial(kSerial);
        for (const auto &s : stored)
            record->sessions().push_back(session(kSerial, s.start, s.status, s.alreadySynced));
        return ZVDeviceSyncher::initWithDevice(record, uploads.factory());
    }
    /// Ends every upload as it comes, with `status`, until none is left.
    static void endAll(const std::shared_ptr<ZVDeviceSyncher> &syncher, FakeUploads &uploads,
                       ZVSessionSyncStatus status) {
        while (zvtest::waitFor([&] { return syncher->operationCount() == 0 || !uploads.started().empty(); }, 2s) &&
               syncher->operationCount() > 0) {
            const std::size_t before = uploads.started().size();
            uploads.endRunning(status);
            zvtest::waitFor([&] { return uploads.started().size() > before || syncher->operationCount() == 0; }, 2s);
        }
        zvtest::spin(30ms);
    }

    FakeUploads uploads;
    NotificationLog log{{kOnDeviceSyncStart, kOnDeviceSyncDone}};
};

}  // namespace

TEST_F(DeviceSyncherTest, WhatARunUploadsAndWhatItPosts) {
    using S = Stored;
    const std::vector<Case> cases = {
        {"ready, synced and failed: the ready and the failed one, oldest first, in one run",
         {S{300, ZVSessionSyncStatusReadyToSync}, S{100, ZVSessionSyncStatusSynced, true},
          S{200, ZVSessionSyncStatusSyncFailed}},
         Action::Sync,
         {200, 300},
         1,
         1},
        {"a cancelled upload is uploaded again; one already uploaded is not",
         {S{100, ZVSessionSyncStatusSyncCancelled}, S{200, ZVSessionSyncStatusReadyToSync, true}},
         Action::Sync,
         {100},
         1,
         1},
        {"sessions not yet stored or being stored are left alone",
         {S{100, ZVSessionSyncStatusNotStored}, S{200, ZVSessionSyncStatusStoring},
          S{300, ZVSessionSyncStatusUnavailable}},
         Action::Sync,
         {},
         0,
         1},
        {"all synced: the end alone, once; a second manual sync posts nothing",
         {S{100, ZVSessionSyncStatusSynced, true}, S{200, ZVSessionSyncStatusSynced, true}},
         Action::SyncTwice,
         {},
         0,
         1},
        {"no sessions: the end alone", {}, Action::Sync, {}, 0, 1},
        {"a forced sync uploads a synced session again",
         {S{100, ZVSessionSyncStatusSynced, true}},
         Action::ForceFirst,
         {100},
         1,
         1},
        {"cancelling three queued uploads ends the run once, at the first cancelled status",
         {S{100, ZVSessionSyncStatusReadyToSync}, S{200, ZVSessionSyncStatusReadyToSync},
          S{300, ZVSessionSyncStatusSyncFailed}},
         Action::SyncThenCancel,
         {100, 200, 300},
         1,
         1},
        {"a syncher that never ran says its end once when finished",
         {S{100, ZVSessionSyncStatusReadyToSync}},
         Action::FinishUnused,
         {},
         0,
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeUploads uploads;
        log.clear();
        auto syncher = makeSyncher(c.sessions, uploads);
        switch (c.action) {
        case Action::Sync:
            syncher->sync();
            endAll(syncher, uploads, ZVSessionSyncStatusSynced);
            break;
        case Action::SyncTwice:
            syncher->sync();
            zvtest::spin(20ms);
            syncher->sync();
            zvtest::spin(20ms);
            break;
        case Action::ForceFirst:
            syncher->syncSessions(syncher->deviceInfo()->sessions().front(), true);
            endAll(syncher, uploads, ZVSessionSyncStatusSynced);
            break;
        case Action::SyncThenCancel:
            syncher->sync();
            ASSERT_TRUE(zvtest::waitFor([&] { return uploads.started().size() == 1; }));
            syncher->cancelSync();
            ASSERT_TRUE(zvtest::waitFor([&] { return syncher->operationCount() == 0; }));
            zvtest::spin(20ms);
            for (const auto &u : uploads.made())
                EXPECT_EQ(u->session()->syncStatus(), ZVSessionSyncStatusSyncCancelled);
            break;
        case Action::FinishUnused:
            syncher->finish();
            syncher->finish();
            zvtest::spin(20ms);
            break;
        }
        EXPECT_EQ(uploads.madeStarts(), c.uploads);
        EXPECT_EQ(log.count(kStart), c.starts);
        EXPECT_EQ(log.count(kDone), c.dones);
        EXPECT_FALSE(syncher->isSynching());
        if (c.starts == 1) {
            ASSERT_FALSE(log.entries().empty());
            EXPECT_EQ(log.entries().front(), kStart);
        }
    }
}

TEST_F(DeviceSyncherTest, OneUploadAtATimeAndTheRunEndsAfterTheLastOne) {
    auto syncher = makeSyncher({{100, ZVSessionSyncStatusReadyToSync}, {200, ZVSessionSyncStatusReadyToSync}});
    EXPECT_EQ(syncher->queueName(), "Device syncher queue for ZV0000000000000042");
    syncher->sync();
    ASSERT_TRUE(zvtest::waitFor([&] { return uploads.started().size() == 1; }));
    zvtest::spin(20ms);
    EXPECT_EQ(uploads.started().size(), 1u);  // the second waits for the first
    EXPECT_TRUE(syncher->isSynching());

    // A final status of another module's session does not end this run.
    announce(session(QStringLiteral("ZV0000000000000099"), 100, ZVSessionSyncStatusNone), ZVSessionSyncStatusSynced);
    uploads.endRunning(ZVSessionSyncStatusSyncFailed);
    ASSERT_TRUE(zvtest::waitFor([&] { return uploads.started().size() == 2; }));
    zvtest::spin(20ms);
    EXPECT_EQ(log.count(kDone), 0u);
    EXPECT_TRUE(syncher->isSynching());

    uploads.endRunning(ZVSessionSyncStatusSynced);
    ASSERT_TRUE(zvtest::waitFor([&] { return log.count(kDone) == 1; }));
    EXPECT_FALSE(syncher->isSynching());
    EXPECT_EQ(log.entries(), (std::vector<std::string>{kStart, kDone}));

    // A later hand-over starts a new run; finish() after its end adds nothing, and refuses more.
    syncher->syncSessions(syncher->deviceInfo()->sessions().front());  // failed: may be uploaded again
    ASSERT_TRUE(zvtest::waitFor([&] { return uploads.started().size() == 3; }));
    uploads.endRunning(ZVSessionSyncStatusSynced);
    ASSERT_TRUE(zvtest::waitFor([&] { return log.count(kDone) == 2; }));
    syncher->finish();
    syncher->syncSessions(syncher->deviceInfo()->sessions().back(), true);
    zvtest::spin(30ms);
    EXPECT_EQ(log.entries(), (std::vector<std::string>{kStart, kDone, kStart, kDone}));
    EXPECT_EQ(uploads.made().size(), 3u);
}

TEST_F(DeviceSyncherTest, FinishDuringARunEndsItOnceAndTheQueuedUploadsStillEndCancelled) {
    auto syncher = makeSyncher({{100, ZVSessionSyncStatusReadyToSync}, {200, ZVSessionSyncStatusReadyToSync}});
    syncher->sync();
    ASSERT_TRUE(zvtest::waitFor([&] { return uploads.started().size() == 1; }));
    syncher->cancelSync();
    syncher->finish();
    std::weak_ptr<ZVDeviceSyncher> weak = syncher;
    syncher.reset();  // the owner lets it go, as a sign-out does
    ASSERT_TRUE(zvtest::waitFor([&] { return uploads.started().size() == 2; }));
    zvtest::spin(30ms);
    EXPECT_EQ(log.count(kDone), 1u);
    for (const auto &u : uploads.made())
        EXPECT_EQ(u->session()->syncStatus(), ZVSessionSyncStatusSyncCancelled);
    EXPECT_TRUE(weak.expired());
}

// A session is queued once: asked for again while its upload waits or runs (a second manual
// sync, a hand-over, a forced one, a copy of the same session), nothing more is queued. An upload
// that has ended or was cancelled no longer counts, so the session may then be queued again.
TEST_F(DeviceSyncherTest, ASessionWaitingOrUploadingIsNotQueuedAgain) {
    auto syncher = makeSyncher({{100, ZVSessionSyncStatusReadyToSync}, {200, ZVSessionSyncStatusReadyToSync}});
    const auto first = syncher->deviceInfo()->sessions()[0];
    const auto second = syncher->deviceInfo()->sessions()[1];
    syncher->sync();
    ASSERT_TRUE(zvtest::waitFor([&] { return uploads.started().size() == 1; }));
    ASSERT_EQ(second->syncStatus(), ZVSessionSyncStatusReadyToSync);  // waiting, and may be synced

    syncher->sync();
    syncher->syncSessions(second);
    syncher->syncSessions(second, true);
    syncher->syncSessions(session(kSerial, 200, ZVSessionSyncStatusReadyToSync));
    syncher->syncSessions(first, true);  // uploading
    zvtest::spin(20ms);
    EXPECT_EQ(uploads.madeStarts(), (std::vector<uint64_t>{100, 200}));
    EXPECT_EQ(syncher->operationCount(), 2u);

    // The first upload fails; asked for at once (before its end has reached the queue), it is
    // queued again behind the second.
    uploads.endRunning(ZVSessionSyncStatusSyncFailed);
    syncher->syncSessions(first);
    ASSERT_TRUE(zvtest::waitFor([&] { return uploads.started().size() == 2; }));
    syncher->syncSessions(first);
    EXPECT_EQ(uploads.madeStarts(), (std::vector<uint64_t>{100, 200, 100}));

    // Cancelled uploads are not in the way of a new hand-over.
    syncher->cancelSync();
    syncher->syncSessions(first);
    EXPECT_EQ(uploads.madeStarts(), (std::vector<uint64_t>{100, 200, 100, 100}));
    endAll(syncher, uploads, ZVSessionSyncStatusSynced);
    EXPECT_EQ(uploads.made().size(), 4u);
    EXPECT_EQ(first->syncStatus(), ZVSessionSyncStatusSynced);
}
