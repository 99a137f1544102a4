// The users gate on its own, over users that the test loads or fails to load: one waiting entry per
// key, the load tried again with a capped pause while work waits, what waits kept across
// sign-outs for its own account only, late answers for an account that has gone, the owner's
// readiness, and what the screens are told while the users cannot be loaded.

#include "tests/engine/DeviceSyncTestSupport.h"
#include "tests/support/systemfakes/LogRecorder.h"

#include "zvservices/cloud/ZVServiceErrors.h"
#include "zvservices/engine/ZVEngineThreads.h"
#include "zvservices/engine/ZVUsersGate.h"

#include <stdexcept>

using namespace zvservices;
using namespace std::chrono_literals;

namespace {

const QString kCoach = QStringLiteral("coach@example.org");
const QString kRobin = QStringLiteral("robin@example.org");

class UsersGateTest : public ::testing::Test {
protected:
    using Answer = std::function<void(const zvapiusb::ZvResult<void> &)>;

    UsersGateTest() {
        enginetest::app();
        gate = ZVUsersGate::create(hooks());
    }

    ZVUsersGate::Hooks hooks() {
        ZVUsersGate::Hooks h;
        h.users.loaded = [this] { return loaded; };
        h.users.knows = [](uint64_t userId) { return userId == 11; };
        h.users.load = [this](Answer done) {
            ++loads;
            if (holdAnswers) {
                held.push_back(std::move(done));
                return;
            }
            if (answer.ok())
                loaded = true;
            ZVRunOnMainThread([done = std::move(done), a = answer] { done(a); });
        };
        h.account = [this] { return account; };
        h.ready = [this] { return ready; };
        h.loaded = [this] { ++loadedCalls; };
        h.retryDelays = {5ms, 10ms};
        return h;
    }
    /// Work that notes its name when it runs.
    std::function<void()> work(const std::string &name) {
        return [this, name] { ran.push_back(name); };
    }
    void signOut() {
        gate->signedOut();
        account.clear();
        loaded = false;
    }

    const zvapiusb::ZvError serverError{kZVServiceErrorDomain, 500, "Internal Server Error"};
    QString account = kCoach;
    bool loaded = false;
    bool ready = true;
    bool holdAnswers = false;
    zvapiusb::ZvResult<void> answer = serverError;
    int loads = 0;
    int loadedCalls = 0;
    std::vector<Answer> held;
    std::vector<std::string> ran;
    std::shared_ptr<ZVUsersGate> gate;
};

}  // namespace

// Asking again under a key that waits replaces its work: a SYNC pressed ten times, or a session
// handed over twice, waits once. Once the users load, what waited runs once, oldest first, and
// later work runs at once after it.
TEST_F(UsersGateTest, EachKeyWaitsOnceAndRunsOnceTheUsersLoad) {
    for (int press = 0; press < 10; ++press)
        gate->whenLoaded(QStringLiteral("sync ZV42"), work("sync " + std::to_string(press)));
    gate->whenLoaded(QStringLiteral("upload ZV42@256"), work("upload"));
    gate->whenLoaded(QStringLiteral("upload ZV42@256"), work("upload again"));
    EXPECT_EQ(gate->waiting(kCoach), 2u);
    ASSERT_TRUE(zvtest::waitFor([&] { return loads >= 3; }));
    EXPECT_TRUE(ran.empty());

    answer = zvapiusb::ZvResult<void>::success();
    ASSERT_TRUE(zvtest::waitFor([&] { return !ran.empty(); }));
    EXPECT_EQ(ran, (std::vector<std::string>{"sync 9", "upload again"}));
    EXPECT_EQ(gate->waiting(kCoach), 0u);
    EXPECT_EQ(loadedCalls, 1);

    gate->whenLoaded(QStringLiteral("sync ZV42"), work("now"));
    EXPECT_EQ(ran.back(), "now");
    zvtest::spin(30ms);
    EXPECT_EQ(ran.size(), 3u);
}

// While work waits the load is tried again after each failure, past the end of the pauses given
// (the last one repeats), for as long as the account stays signed in; retry() tries at once.
// Nothing is loaded for nobody, and a failed load with nothing waiting is not tried again.
TEST_F(UsersGateTest, TheLoadIsTriedAgainWithACappedPauseWhileWorkWaitsAndTheAccountStays) {
    gate->retry();
    zvtest::spin(30ms);
    EXPECT_EQ(loads, 0);  // nothing waits

    gate->whenLoaded(QStringLiteral("check ZV42"), work("check"));
    ASSERT_TRUE(zvtest::waitFor([&] { return loads >= 8; }));  // four times past the two pauses

    signOut();
    const int atSignOut = loads;
    zvtest::spin(60ms);
    EXPECT_EQ(loads, atSignOut);
    gate->retry();
    EXPECT_EQ(loads, atSignOut);
    EXPECT_TRUE(ran.empty());

    // Signed in again, with no pauses at all: one load per retry(), none after a failure.
    account = kCoach;
    ZVUsersGate::Hooks once = hooks();
    once.retryDelays.clear();
    const auto noPauses = ZVUsersGate::create(std::move(once));
    loads = 0;
    noPauses->whenLoaded(QStringLiteral("check ZV42"), work("check"));
    zvtest::spin(40ms);
    EXPECT_EQ(loads, 1);
    noPauses->retry();
    zvtest::spin(40ms);
    EXPECT_EQ(loads, 2);
}

// What an account left waiting is its own: it runs when that account has signed in again and its
// users are loaded, however many sign-outs and other accounts came between, never under another
// account. Work asked for an account that is not signed in waits for it; with nobody signed in,
// work is not kept at all.
TEST_F(UsersGateTest, WhatWaitsIsKeptAcrossSignOutsForItsOwnAccountOnly) {
    gate->whenLoaded(QStringLiteral("upload ZV42@256"), work("coach's upload"));
    ASSERT_TRUE(zvtest::waitFor([&] { return loads >= 1; }));
    signOut();
    gate->whenLoaded(QStringLiteral("upload ZV42@512"), work("nobody's"));
    EXPECT_EQ(gate->waiting(QString()), 0u);

    // Robin signs in and his users load: the coach's work stays where it is, and what the
    // coach's storing run hands over meanwhile waits for the coach too.
    account = kRobin;
    answer = zvapiusb::ZvResult<void>::success();
    gate->whenLoaded(QStringLiteral("upload ZV42@768"), work("robin's"));
    ASSERT_TRUE(zvtest::waitFor([&] { return !ran.empty(); }));
    gate->whenLoadedFor(kCoach, QStringLiteral("force ZV42@1024"), work("coach's forced"));
    gate->retry();
    zvtest::spin(30ms);
    EXPECT_EQ(ran, std::vector<std::string>{"robin's"});
    EXPECT_EQ(gate->waiting(kCoach), 2u);

    // Robin signs out; a sign-out without anything waiting, then the coach again.
    signOut();
    account = kRobin;
    signOut();
    account = kCoach;
    gate->retry();
    ASSERT_TRUE(zvtest::waitFor([&] { return ran.size() == 3; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"robin's", "coach's upload", "coach's forced"}));
    EXPECT_EQ(gate->waiting(kCoach), 0u);
}

// A load answered after its account signed out is dropped: it neither runs the next account's
// work nor starts pauses or tells the screens of a problem.
TEST_F(UsersGateTest, AnAnswerForAnAccountThatHasSignedOutIsDropped) {
    synctest::NotificationLog told({kOnAccountUsersChanged});
    holdAnswers = true;
    gate->whenLoaded(QStringLiteral("upload ZV42@256"), work("coach's"));
    ASSERT_EQ(held.size(), 1u);
    signOut();
    account = kRobin;
    gate->whenLoaded(QStringLiteral("upload ZV42@512"), work("robin's"));
    ASSERT_EQ(held.size(), 2u);

    held[0](serverError);
    loaded = true;
    held[0](zvapiusb::ZvResult<void>::success());
    zvtest::spin(40ms);
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(gate->problem().isEmpty());
    EXPECT_EQ(told.entries().size(), 0u);
    EXPECT_EQ(loads, 2);

    held[1](zvapiusb::ZvResult<void>::success());
    ASSERT_TRUE(zvtest::waitFor([&] { return !ran.empty(); }));
    EXPECT_EQ(ran, std::vector<std::string>{"robin's"});
}

// Loaded users are not enough while the owner is not ready (its records of this sign-in are not
// in place): the work waits, no load starts, and retry() runs it once the owner is ready.
TEST_F(UsersGateTest, WorkWaitsForTheOwnerToBeReady) {
    loaded = true;
    ready = false;
    gate->whenLoaded(QStringLiteral("upload ZV42@256"), work("upload"));
    gate->retry();
    zvtest::spin(30ms);
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(loads, 0);
    ready = true;
    gate->retry();
    EXPECT_EQ(ran, std::vector<std::string>{"upload"});
    EXPECT_EQ(loadedCalls, 1);
}

// While the users cannot be loaded and work waits, the gate says why (the cloud's words) and the
// screens are told; a load that succeeds or a sign-out clears it. The log says it at each failure.
TEST_F(UsersGateTest, TheScreensAreToldWhileTheUsersCannotBeLoaded) {
    zvtest::LogRecorder logs;
    synctest::NotificationLog told({kOnAccountUsersChanged});
    gate->whenLoaded(QStringLiteral("sync ZV42"), work("sync"));
    ASSERT_TRUE(zvtest::waitFor([&] { return !gate->problem().isEmpty(); }));
    EXPECT_EQ(gate->problem(), "Internal Server Error");
    ASSERT_TRUE(zvtest::waitFor([&] { return loads >= 3; }));
    EXPECT_EQ(told.entries().size(), 1u);  // once per change, not per failure
    EXPECT_GE(logs.count(QStringLiteral("The signed-in account's users could not be loaded")), 2);

    answer = zvapiusb::ZvResult<void>::success();
    ASSERT_TRUE(zvtest::waitFor([&] { return gate->problem().isEmpty(); }));
    ASSERT_TRUE(zvtest::waitFor([&] { return told.entries().size() == 2; }));

    loaded = false;
    answer = serverError;
    gate->whenLoaded(QStringLiteral("sync ZV42"), work("sync"));
    ASSERT_TRUE(zvtest::waitFor([&] { return !gate->problem().isEmpty(); }));
    signOut();
    EXPECT_TRUE(gate->problem().isEmpty());
}

TEST_F(UsersGateTest, AGateNotGivenTheUsersOrTheAccountIsRefused) {
    auto noUsers = hooks();
    noUsers.users.load = nullptr;
    EXPECT_THROW(ZVUsersGate::create(noUsers), std::invalid_argument);
    auto noAccount = hooks();
    noAccount.account = nullptr;
    EXPECT_THROW(ZVUsersGate::create(noAccount), std::invalid_argument);
}
