// The program's record of the sessions being stored: whoever waits for a session is let go once
// every store of that very session has ended, and never waits for another session's store.

#include "tests/engine/DeviceSyncTestSupport.h"

#include "zvservices/engine/ZVStoringSessions.h"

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

    // Free again: a new waiter goes at once; a mark that outlives the record releases nothing.
    wait(stored, "after the stores");
    ASSERT_TRUE(zvtest::waitFor([&] { return letGo.size() == 5; }));
    ZVStoringSessions::Mark late = ZVStoringSessions::create()->mark(*stored);
    late.reset();
}
