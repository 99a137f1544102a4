// The program's record of the sessions being stored: whoever waits for a session is let go once
// every store of that very session has ended, and never waits for another session's store.

#include "tests/engine/DeviceSyncTestSupport.h"

#include "zvservices/engine/ZVEngineThreads.h"
#include "zvservices/engine/ZVStoringSessions.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <thread>

using namespace zvservices;
using namespace synctest;

namespace {

const QString kSerialA = QStringLiteral("ZV0000000000000042");
const QString kSerialB = QStringLiteral("ZV0000000000000043");

}  // namespace

TEST(StoringSessions, WhoWaitsForASessionWaitsForItsOwnStoresOnlyAndIsLetGoOnceTheyHaveEnded) {
    enginetest::app();
    const auto storing = ZVStoringSessions::create();
    const auto stored = session(kSerialA, 1000, ZVSessionSyncStatusStoring);
    const auto sameFolder = session(kSerialA, 1000, ZVSessionSyncStatusReadyToSync);  // another object
    ZVStoringSessions::Mark first = storing->mark(*stored);
    ZVStoringSessions::Mark second = storing->mark(*stored);  // a later run's, queued meanwhile

    // Each waiter names the session by its own object.
    std::vector<std::string> letGo;
    const auto wait = [&](const std::shared_ptr<ZVSession> &s, const char *name) {
        storing->whenFree(*s, [&letGo, name] { letGo.push_back(name); });
    };
    const struct Case {
        const char *name;
        std::shared_ptr<ZVSession> session;
    } others[] = {
        {"another session of the module", session(kSerialA, 2000, ZVSessionSyncStatusStored)},
        {"the same start on another module", session(kSerialB, 1000, ZVSessionSyncStatusStored)},
        {"a session without a start", std::make_shared<ZVSession>()},
    };
    for (const Case &c : others)
        wait(c.session, c.name);
    wait(sameFolder, "the stored session");
    EXPECT_TRUE(letGo.empty());  // never inside the call
    ASSERT_TRUE(zvtest::waitFor([&] { return letGo.size() >= 3; }));
    zvtest::spin(std::chrono::milliseconds(50));
    EXPECT_EQ(letGo, (std::vector<std::string>{"another session of the module", "the same start on another module",
                                               "a session without a start"}));
    EXPECT_TRUE(storing->isStoring(*sameFolder));

    first.reset();
    zvtest::spin(std::chrono::milliseconds(50));
    EXPECT_EQ(letGo.size(), 3u);  // the later store still holds it
    // The last mark goes on another thread, as a page storer's end does.
    std::thread([&second] { second.reset(); }).join();
    ASSERT_TRUE(zvtest::waitFor([&] { return letGo.size() == 4; }));
    EXPECT_EQ(letGo.back(), "the stored session");
    EXPECT_FALSE(storing->isStoring(*stored));

    // Free again: a new waiter goes at once.
    wait(stored, "after the stores");
    ASSERT_TRUE(zvtest::waitFor([&] { return letGo.size() == 5; }));
}

// Whether a session is free is looked at when the work is about to run: a store marked after the
// work was asked for, before its turn, holds it until that store ends. A waiter is let go by the
// last mark also when everyone else has let the record go; the work runs where it was asked to.
TEST(StoringSessions, TheWaitIsLookedAtWhenTheWorkRunsAndAWaiterOutlivesItsRecordsOtherHolders) {
    enginetest::app();
    const auto stored = session(kSerialA, 1000, ZVSessionSyncStatusStored);
    std::vector<std::string> ran;

    auto storing = ZVStoringSessions::create();
    storing->whenFree(*stored, [&ran] { ran.push_back("asked while free"); });
    ZVStoringSessions::Mark mark = storing->mark(*stored);  // before its turn came
    zvtest::spin(std::chrono::milliseconds(50));
    EXPECT_TRUE(ran.empty());
    mark.reset();
    ASSERT_TRUE(zvtest::waitFor([&] { return ran.size() == 1; }));

    // The record's owner goes while the session is marked and a waiter waits on a worker.
    mark = storing->mark(*stored);
    std::atomic<bool> ranOnWorker{false}, ranOnMain{true};
    storing->whenFree(
        *stored,
        [&] {
            ranOnMain = QThread::currentThread() == QCoreApplication::instance()->thread();
            ranOnWorker = true;
        },
        &ZVRunOnWorker);
    storing.reset();
    zvtest::spin(std::chrono::milliseconds(50));
    EXPECT_FALSE(ranOnWorker);
    std::thread([&mark] { mark.reset(); }).join();  // as a page storer's end
    ASSERT_TRUE(zvtest::waitFor([&] { return ranOnWorker.load(); }));
    EXPECT_FALSE(ranOnMain);
}
