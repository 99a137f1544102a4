// The device manager's storing queue on its own, with storers the test ends by hand: one run per
// module and one request waiting behind it, the end of a run told through its very record,
// cancelling, a waiting request whose module has gone or whose run could not be made, a module
// whose action runs, the settling a storing request asks for before its run, and each run's gate
// to uploading and to the cloud, which belongs to the account the run started under.

#include "tests/engine/DeviceSyncTestSupport.h"
#include "tests/support/systemfakes/LogRecorder.h"

#include "zvservices/cloud/ZVServiceErrors.h"
#include "zvservices/engine/ZVSessionStorer.h"
#include "zvservices/engine/ZVStoreScheduler.h"
#include "zvservices/engine/ZVStoringSessions.h"

#include <atomic>
#include <set>

using namespace zvservices;
using namespace synctest;

namespace {

const QString kSerialA = QStringLiteral("ZV0000000000000042");
const QString kSerialB = QStringLiteral("ZV0000000000000043");

/// Records the sessions the gates hand over.
class HandOffs : public ZVDeviceManagerSyncProtocol {
public:
    void syncSession(const std::shared_ptr<ZVSession> &s, const std::shared_ptr<ZVDeviceInfo> &) override {
        made.push_back({s, false});
    }
    void forceSyncSession(const std::shared_ptr<ZVSession> &s, const std::shared_ptr<ZVDeviceInfo> &) override {
        made.push_back({s, true});
    }
    std::vector<std::pair<std::shared_ptr<ZVSession>, bool>> made;  ///< session, forced
};

class StoreSchedulerTest : public ::testing::Test {
protected:
    StoreSchedulerTest() {
        ZVStoreScheduler::Hooks hooks;
        hooks.storers = [this](const ZVSessionStoringRequest &request, const ZVSessionStoringContext &context) {
            return storerCanBeMade ? fakeStorers(request, context) : nullptr;
        };
        hooks.commandFactory = std::make_shared<ZVCommandFactory>();
        hooks.findModule = [this](const QString &serial) { return plugged.count(serial) ? module.device : nullptr; };
        hooks.moduleBusy = [this](const QString &serial) { return busy.count(serial) != 0; };
        hooks.account = [this] { return signedIn ? account : QString(); };
        hooks.usersLoaded = [this] { return usersLoaded.load(); };
        hooks.uploading = handOffs;
        hooks.storing = storing;
        hooks.settle = [this](std::vector<std::shared_ptr<ZVSession>> sessions, std::function<void()> done) {
            settles.push_back({std::move(sessions), std::move(done)});
        };
        hooks.keepForAccount = [this](const QString &owner, const std::shared_ptr<ZVSession> &s,
                                      const std::shared_ptr<ZVDeviceInfo> &, bool force) {
            kept.push_back({owner, s, force});
        };
        scheduler = std::make_unique<ZVStoreScheduler>(std::move(hooks));
    }

    static std::shared_ptr<ZVDeviceInfo> recordOf(const QString &serial) {
        auto r = std::make_shared<ZVDeviceInfo>();
        r->setSerial(serial);
        return r;
    }
    static ZVStoreScheduler::Request fullFlow(const std::shared_ptr<ZVDeviceInfo> &record, bool storePages,
                                              bool syncAfterStoring) {
        ZVStoreScheduler::Request r;
        r.record = record;
        r.fullFlow = true;
        r.storePages = storePages;
        r.syncAfterStoring = syncAfterStoring;
        return r;
    }
    static ZVStoreScheduler::Request forced(const std::shared_ptr<ZVDeviceInfo> &record,
                                            std::vector<std::shared_ptr<ZVSession>> sessions) {
        ZVStoreScheduler::Request r;
        r.record = record;
        r.forcedSessions = std::move(sessions);
        return r;
    }
    /// The run's record gets the status, and the scheduler hears of it as from the notification.
    void end(const std::shared_ptr<FakeStorers::Storer> &run, ZVDeviceFetchStatus status) {
        run->request.deviceInfo->setFetchStatus(status);
        scheduler->runEnded(run->request.deviceInfo);
    }
    const std::vector<std::shared_ptr<FakeStorers::Storer>> &runs() const { return storers.made; }
    /// The context's cloud refuses a request: the context of the refusal, on a cloud worker.
    static std::string refusalOf(const ZVSessionStoringContext &context) {
        const auto cloud = context.service.lock();
        if (!cloud)
            return "no cloud";
        std::atomic<bool> answered{false};
        std::string why;
        cloud->getRecordsByFilter(ZVRecordFilter{}, [&](const ZVServiceProtocol::Result<ZVRecordPage> &page) {
            if (!page && page.error().code == ZVNetworkErrorCancelled)
                why = page.error().context;
            answered = true;
        });
        EXPECT_TRUE(zvtest::waitFor([&] { return answered.load(); }));
        return why;
    }

    enginetest::PluggedModule module;  // a module object to hand to the runs
    std::set<QString> plugged{kSerialA, kSerialB};
    std::set<QString> busy;  // modules whose action runs
    bool signedIn = true;
    QString account = QStringLiteral("coach@example.org");
    std::atomic<bool> usersLoaded{true};
    bool storerCanBeMade = true;
    FakeStorers storers;
    ZVSessionStorerFactory fakeStorers = storers.factory();
    std::shared_ptr<HandOffs> handOffs = std::make_shared<HandOffs>();
    std::shared_ptr<ZVStoringSessions> storing = ZVStoringSessions::create();
    /// The settling steps asked for, each ended when the test calls its done.
    struct Settle {
        std::vector<std::shared_ptr<ZVSession>> sessions;
        std::function<void()> done;
    };
    std::vector<Settle> settles;
    /// The hand-overs of closed gates, kept for their account.
    struct Kept {
        QString account;
        std::shared_ptr<ZVSession> session;
        bool force;
    };
    std::vector<Kept> kept;
    std::unique_ptr<ZVStoreScheduler> scheduler;
};

}  // namespace

TEST_F(StoreSchedulerTest, OneRunPerModuleAndTheRequestsMadeMeanwhileWaitAsOne) {
    const auto a = recordOf(kSerialA);
    const auto s1 = session(kSerialA, 1000, ZVSessionSyncStatusNotStored);
    const auto s2 = session(kSerialA, 2000, ZVSessionSyncStatusSynced, true);
    const auto s1Again = session(kSerialA, 1000, ZVSessionSyncStatusNotStored);  // another object, same start
    scheduler->submit(fullFlow(a, false, false));
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(runs()[0]->request.usbDevice, module.device);
    EXPECT_FALSE(runs()[0]->request.sessionPages.has_value());
    EXPECT_EQ(runs()[0]->context.storing, storing);  // where it marks the sessions it stores

    // Meanwhile: a read without storing, forced sessions (one three times), a manual sync.
    scheduler->submit(fullFlow(a, true, false));
    scheduler->submit(forced(a, {s1}));
    scheduler->submit(forced(a, {s2, s1Again}));
    scheduler->submit(fullFlow(a, false, true));
    scheduler->submit(forced(a, {s1}));
    EXPECT_EQ(runs().size(), 1u);
    // Another module is not held up.
    scheduler->submit(fullFlow(recordOf(kSerialB), true, true));
    ASSERT_EQ(runs().size(), 2u);
    EXPECT_EQ(runs()[1]->request.deviceInfo->serial(), kSerialB);

    // A record that announces it fetches ends nothing.
    end(runs()[0], ZVDeviceFetchStatusFetching);
    EXPECT_EQ(runs().size(), 2u);
    EXPECT_TRUE(scheduler->isStoring(kSerialA));

    // The run ends: the full flow waiting starts, flags OR-ed; then the forced sessions.
    end(runs()[0], ZVDeviceFetchStatusFailed);
    ASSERT_EQ(runs().size(), 3u);
    const auto &second = runs()[2]->request;
    EXPECT_FALSE(second.sessionPages.has_value());
    EXPECT_TRUE(second.storePages);
    EXPECT_TRUE(second.syncAfterStoring);
    EXPECT_FALSE(second.forceStoring);
    end(runs()[2], ZVDeviceFetchStatusFetched);
    ASSERT_EQ(runs().size(), 4u);
    const auto &third = runs()[3]->request;
    ASSERT_TRUE(third.sessionPages.has_value());
    EXPECT_EQ(*third.sessionPages, (std::vector<std::shared_ptr<ZVSession>>{s1, s2}));
    EXPECT_TRUE(third.forceStoring);
    EXPECT_TRUE(third.syncAfterStoring);
    end(runs()[3], ZVDeviceFetchStatusFetched);
    EXPECT_FALSE(scheduler->isStoring(kSerialA));
    EXPECT_TRUE(scheduler->isStoring());  // module B's run goes on
    end(runs()[1], ZVDeviceFetchStatusFetched);
    EXPECT_FALSE(scheduler->isStoring());
    EXPECT_EQ(runs().size(), 4u);
}

// While a module's action runs no run starts for it: requests wait as its one pending request
// (also behind a run that ends meanwhile) and start at resume() once the action has ended.
TEST_F(StoreSchedulerTest, AModuleWhoseActionRunsStartsNoRunUntilItIsResumed) {
    const auto a = recordOf(kSerialA);
    const auto s1 = session(kSerialA, 1000, ZVSessionSyncStatusNotStored);
    scheduler->submit(fullFlow(a, false, false));
    ASSERT_EQ(runs().size(), 1u);
    busy.insert(kSerialA);
    scheduler->submit(fullFlow(a, true, true));
    scheduler->submit(forced(a, {s1}));
    end(runs()[0], ZVDeviceFetchStatusFetched);
    EXPECT_EQ(runs().size(), 1u);
    EXPECT_TRUE(scheduler->isStoring(kSerialA));
    scheduler->submit(fullFlow(recordOf(kSerialB), true, false));  // another module is not held up
    ASSERT_EQ(runs().size(), 2u);
    scheduler->resume();
    EXPECT_EQ(runs().size(), 2u);

    busy.clear();
    scheduler->resume();
    ASSERT_EQ(runs().size(), 3u);
    EXPECT_TRUE(runs()[2]->request.storePages);
    EXPECT_TRUE(runs()[2]->request.syncAfterStoring);
    scheduler->resume();  // the run goes on: nothing more starts
    EXPECT_EQ(runs().size(), 3u);
    end(runs()[2], ZVDeviceFetchStatusFetched);
    ASSERT_EQ(runs().size(), 4u);
    EXPECT_EQ(*runs()[3]->request.sessionPages, std::vector<std::shared_ptr<ZVSession>>{s1});
}

// A request that waited through a module's action is not lost to one asked for as the action
// ends: a full run with forced sessions of its own leaves the waiting forced sessions beside its
// own, and all are stored after the full run.
TEST_F(StoreSchedulerTest, WhatWaitedThroughAnActionIsKeptBesideARequestThatStartsAtItsEnd) {
    const auto a = recordOf(kSerialA);
    const auto s1 = session(kSerialA, 1000, ZVSessionSyncStatusSyncFailed);
    const auto s2 = session(kSerialA, 2000, ZVSessionSyncStatusSyncFailed);
    busy.insert(kSerialA);
    scheduler->submit(forced(a, {s1}));
    EXPECT_TRUE(runs().empty());
    busy.clear();
    auto both = fullFlow(a, true, true);
    both.forcedSessions = {s2};
    scheduler->submit(both);  // before resume(): it starts at once
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_FALSE(runs()[0]->request.sessionPages.has_value());
    end(runs()[0], ZVDeviceFetchStatusFetched);
    ASSERT_EQ(runs().size(), 2u);
    EXPECT_EQ(*runs()[1]->request.sessionPages, (std::vector<std::shared_ptr<ZVSession>>{s1, s2}));
}

TEST_F(StoreSchedulerTest, CancellingDropsTheWaitingRequestAndCancelsTheRunWhichStillEndsThroughItsRecord) {
    const auto a = recordOf(kSerialA);
    const auto b = recordOf(kSerialB);
    scheduler->submit(fullFlow(a, true, true));
    scheduler->submit(fullFlow(a, true, true));
    scheduler->cancel(kSerialA);
    EXPECT_EQ(runs()[0]->cancels, 1);
    EXPECT_TRUE(scheduler->isStoring(kSerialA));  // until its record says it has ended
    end(runs()[0], ZVDeviceFetchStatusFailed);
    EXPECT_FALSE(scheduler->isStoring(kSerialA));
    EXPECT_EQ(runs().size(), 1u);

    scheduler->submit(fullFlow(a, true, true));
    scheduler->submit(fullFlow(b, true, true));
    scheduler->submit(forced(b, {session(kSerialB, 1000, ZVSessionSyncStatusNotStored)}));
    scheduler->cancelAll();
    EXPECT_EQ(runs()[1]->cancels, 1);
    EXPECT_EQ(runs()[2]->cancels, 1);
    end(runs()[2], ZVDeviceFetchStatusFailed);
    end(runs()[1], ZVDeviceFetchStatusFailed);
    EXPECT_FALSE(scheduler->isStoring());
    EXPECT_EQ(runs().size(), 3u);
}

TEST_F(StoreSchedulerTest, AWaitingRequestWhoseModuleHasGoneAndAStorerThatCannotBeMadeLeaveNothingBehind) {
    const auto a = recordOf(kSerialA);
    zvtest::LogRecorder logs;
    scheduler->submit(fullFlow(a, true, true));
    scheduler->submit(forced(a, {session(kSerialA, 1000, ZVSessionSyncStatusNotStored)}));
    plugged.erase(kSerialA);
    end(runs()[0], ZVDeviceFetchStatusFailed);
    EXPECT_EQ(runs().size(), 1u);
    EXPECT_FALSE(scheduler->isStoring());
    EXPECT_EQ(logs.count(QStringLiteral("No device ZV0000000000000042 found to store session")), 1);

    storerCanBeMade = false;
    scheduler->submit(fullFlow(recordOf(kSerialB), true, true));
    EXPECT_FALSE(scheduler->isStoring());
    EXPECT_EQ(logs.count(QStringLiteral("(ZV0000000000000043)-The session storer could not be made")), 1);

    // A request holding a full flow and forced sessions waits as two runs; when the first cannot
    // be made, the second starts in its place (here it cannot be made either): nothing stays
    // pending without a run.
    auto merged = fullFlow(recordOf(kSerialB), true, true);
    merged.forcedSessions = {session(kSerialB, 1000, ZVSessionSyncStatusSyncFailed)};
    scheduler->submit(merged);
    EXPECT_FALSE(scheduler->isStoring());
    EXPECT_EQ(logs.count(QStringLiteral("(ZV0000000000000043)-The session storer could not be made")), 3);

    // Only the full flow cannot be made: the forced sessions get their run.
    fakeStorers = [inner =
                       storers.factory()](const ZVSessionStoringRequest &request,
                                          const ZVSessionStoringContext &context) -> std::shared_ptr<ZVSessionStoring> {
        return request.sessionPages ? inner(request, context) : nullptr;
    };
    storerCanBeMade = true;
    scheduler->submit(merged);
    ASSERT_EQ(runs().size(), 2u);
    EXPECT_EQ(*runs()[1]->request.sessionPages, merged.forcedSessions);
    EXPECT_TRUE(scheduler->isStoring(kSerialB));
}

// Each run hands over and asks the cloud through a gate of its own. The sign-out closes the gates
// of the runs going on: such a run's hand-overs are dropped and its cloud requests refused
// unsent, also once the next account has signed in; that account's own run, which waited for
// it, hands over. Only the run of the very record that ends is forgotten.
TEST_F(StoreSchedulerTest, ARunThatOutlivesItsAccountHandsNothingOverAndTheNextAccountsRunDoes) {
    const auto stored = session(kSerialA, 1000, ZVSessionSyncStatusReadyToSync);
    const auto oldRecord = recordOf(kSerialA);
    scheduler->submit(fullFlow(oldRecord, true, true));
    scheduler->submit(forced(oldRecord, {stored}));  // made for the account that signs out
    const auto oldRun = runs()[0];
    const auto oldGate = oldRun->context.deviceMgr.lock();  // the scheduler holds it while the run is registered
    ASSERT_TRUE(oldGate);
    oldGate->syncSession(stored, oldRecord);
    ASSERT_EQ(handOffs->made.size(), 1u);
    EXPECT_EQ(refusalOf(oldRun->context), "storing sessions without a cloud client");

    scheduler->accountSignedOut();
    signedIn = false;
    oldGate->syncSession(stored, oldRecord);
    oldGate->forceSyncSession(stored, oldRecord);
    EXPECT_EQ(handOffs->made.size(), 1u);
    EXPECT_EQ(refusalOf(oldRun->context), "storing sessions for an account that has signed out");

    // The next account: its record of the module waits for the old run, which ends twice.
    signedIn = true;
    account = QStringLiteral("other@example.org");
    scheduler->accountSignedIn(account);
    const auto newRecord = recordOf(kSerialA);
    scheduler->submit(fullFlow(newRecord, true, true));
    end(runs()[0], ZVDeviceFetchStatusFetched);
    ASSERT_EQ(runs().size(), 2u);
    const auto newRun = runs()[1];
    EXPECT_EQ(newRun->request.deviceInfo, newRecord);
    oldGate->syncSession(stored, oldRecord);
    end(oldRun, ZVDeviceFetchStatusFailed);
    EXPECT_TRUE(scheduler->isStoring(kSerialA));
    newRun->context.deviceMgr.lock()->forceSyncSession(stored, newRecord);
    ASSERT_EQ(handOffs->made.size(), 2u);
    EXPECT_TRUE(handOffs->made[1].second);
    end(newRun, ZVDeviceFetchStatusFetched);
    EXPECT_EQ(runs().size(), 2u);  // the old account's waiting request was dropped

    // A run started while nobody is signed in has its gate closed from the start.
    signedIn = false;
    scheduler->submit(fullFlow(recordOf(kSerialB), true, true));
    runs()[2]->context.deviceMgr.lock()->syncSession(stored, oldRecord);
    EXPECT_EQ(handOffs->made.size(), 2u);
}

// The gate belongs to the account: signed out and in again, the same account gets the run's
// hand-overs and cloud requests again; while the account's users are not loaded, the cloud
// requests are refused unsent.
TEST_F(StoreSchedulerTest, TheSameAccountSignedInAgainGetsItsRunsHandOversAndUnloadedUsersHoldTheCloud) {
    const auto stored = session(kSerialA, 1000, ZVSessionSyncStatusReadyToSync);
    const auto record = recordOf(kSerialA);
    scheduler->submit(fullFlow(record, false, true));
    const auto run = runs()[0];
    const auto gate = run->context.deviceMgr.lock();
    ASSERT_TRUE(gate);

    usersLoaded = false;
    EXPECT_EQ(refusalOf(run->context), "storing sessions while the account's users are not loaded");
    usersLoaded = true;

    scheduler->accountSignedOut();
    signedIn = false;
    gate->syncSession(stored, record);
    EXPECT_TRUE(handOffs->made.empty());

    signedIn = true;
    scheduler->accountSignedIn(QStringLiteral("other@example.org"));
    gate->syncSession(stored, record);
    EXPECT_TRUE(handOffs->made.empty());
    scheduler->accountSignedIn(account);
    gate->syncSession(stored, record);
    ASSERT_EQ(handOffs->made.size(), 1u);
    EXPECT_EQ(handOffs->made[0].first, stored);
    EXPECT_EQ(refusalOf(run->context), "storing sessions without a cloud client");
}

// A closed gate does not lose what its run hands over: each hand-over goes to the keeper with the
// account the run belongs to (forced or not), also once another account has signed in, so it can
// wait for that account's next sign-in. A run started while nobody was signed in has nobody to
// keep its hand-overs for.
TEST_F(StoreSchedulerTest, AClosedGateHandsItsHandOversToTheKeeperWithItsAccount) {
    const auto stored = session(kSerialA, 1000, ZVSessionSyncStatusReadyToSync);
    const auto record = recordOf(kSerialA);
    scheduler->submit(fullFlow(record, true, true));
    const auto gate = runs()[0]->context.deviceMgr.lock();
    ASSERT_TRUE(gate);
    gate->syncSession(stored, record);
    EXPECT_TRUE(kept.empty());  // open: it goes to uploading

    scheduler->accountSignedOut();
    signedIn = false;
    gate->syncSession(stored, record);
    signedIn = true;
    account = QStringLiteral("other@example.org");
    scheduler->accountSignedIn(account);
    gate->forceSyncSession(stored, record);
    ASSERT_EQ(kept.size(), 2u);
    for (const auto &k : kept) {
        EXPECT_EQ(k.account, "coach@example.org");
        EXPECT_EQ(k.session, stored);
    }
    EXPECT_FALSE(kept[0].force);
    EXPECT_TRUE(kept[1].force);
    EXPECT_EQ(handOffs->made.size(), 1u);

    signedIn = false;
    scheduler->submit(fullFlow(recordOf(kSerialB), true, true));
    runs()[1]->context.deviceMgr.lock()->syncSession(stored, record);
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_EQ(handOffs->made.size(), 1u);
}

// Settling a module's data files never runs beside a storing run of that module: a request's
// sessions are settled when its turn comes, and its run starts only once they are; what is asked
// meanwhile waits behind the settling. Cancelling lets the settling end and stores nothing after
// it.
TEST_F(StoreSchedulerTest, SettlingAndStoringOneModuleNeverOverlap) {
    const auto a = recordOf(kSerialA);
    const auto s1 = session(kSerialA, 1000, ZVSessionSyncStatusSyncFailed);
    scheduler->submit(fullFlow(a, true, true));
    auto again = forced(a, {s1});
    again.settleFirst = {s1};
    scheduler->submit(again);
    EXPECT_TRUE(settles.empty());  // a run of the module goes on

    end(runs()[0], ZVDeviceFetchStatusFetched);
    ASSERT_EQ(settles.size(), 1u);
    EXPECT_EQ(settles[0].sessions, std::vector<std::shared_ptr<ZVSession>>{s1});
    EXPECT_EQ(runs().size(), 1u);
    EXPECT_TRUE(scheduler->isStoring(kSerialA));
    scheduler->submit(fullFlow(a, true, false));  // waits behind the settling
    EXPECT_EQ(runs().size(), 1u);
    settles[0].done();
    ASSERT_EQ(runs().size(), 2u);  // the full flow first, then the forced session
    EXPECT_FALSE(runs()[1]->request.sessionPages.has_value());
    end(runs()[1], ZVDeviceFetchStatusFetched);
    ASSERT_EQ(runs().size(), 3u);
    EXPECT_EQ(*runs()[2]->request.sessionPages, std::vector<std::shared_ptr<ZVSession>>{s1});
    end(runs()[2], ZVDeviceFetchStatusFetched);
    EXPECT_FALSE(scheduler->isStoring());

    // A request that stores nothing is dropped: settling the sessions of a module that is not
    // plugged in is not the queue's. An action on the module holds a storing request with its
    // settling; both go at the action's end.
    const auto b = recordOf(kSerialB);
    ZVStoreScheduler::Request settleOnly;
    settleOnly.record = b;
    settleOnly.settleFirst = {session(kSerialB, 1000, ZVSessionSyncStatusReadyToSync)};
    scheduler->submit(settleOnly);
    EXPECT_EQ(settles.size(), 1u);
    EXPECT_FALSE(scheduler->isStoring(kSerialB));
    busy.insert(kSerialB);
    auto storeB = fullFlow(b, true, true);
    storeB.settleFirst = settleOnly.settleFirst;
    scheduler->submit(storeB);
    EXPECT_EQ(settles.size(), 1u);
    EXPECT_TRUE(scheduler->isStoring(kSerialB));
    busy.clear();
    scheduler->resume();
    ASSERT_EQ(settles.size(), 2u);
    EXPECT_EQ(runs().size(), 3u);
    settles[1].done();
    ASSERT_EQ(runs().size(), 4u);
    EXPECT_EQ(runs()[3]->request.deviceInfo, b);
    end(runs()[3], ZVDeviceFetchStatusFetched);

    // Cancelled while settling: the settling ends, nothing is stored after it; a late end of an
    // earlier step changes nothing.
    scheduler->submit(again);
    ASSERT_EQ(settles.size(), 3u);
    scheduler->submit(fullFlow(a, true, true));
    scheduler->cancel(kSerialA);
    EXPECT_FALSE(scheduler->isStoring(kSerialA));
    settles[2].done();
    settles[1].done();
    EXPECT_EQ(runs().size(), 4u);
    EXPECT_FALSE(scheduler->isStoring());

    // The account signs out and in again while the sessions are settled: what was asked for the
    // signed-out account's records is not stored after it.
    scheduler->submit(again);
    ASSERT_EQ(settles.size(), 4u);
    scheduler->accountSignedOut();
    scheduler->accountSignedIn(account);
    settles[3].done();
    EXPECT_EQ(runs().size(), 4u);
    EXPECT_FALSE(scheduler->isStoring());

    // A settling step that ends after its scheduler is gone does nothing.
    scheduler->submit(again);
    ASSERT_EQ(settles.size(), 5u);
    scheduler.reset();
    settles[4].done();
    EXPECT_EQ(runs().size(), 4u);
}
