// Sleep prevention against a fake systemd-logind on a private D-Bus daemon.
#include "zvservices/engine/SleepManager.h"
#include "zvservices/foundation/ZVNotificationCenter.h"

#include "tests/cloud/CloudTestSupport.h"
#include "tests/support/systemfakes/FakeLogind.h"
#include "tests/support/systemfakes/LogRecorder.h"
#include "tests/support/systemfakes/PrivateBus.h"
#include "tests/support/testutils/EventLoopWait.h"

#include "zvconfig.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <memory>
#include <thread>

using namespace zvservices;
using namespace zvtest;
using namespace std::chrono_literals;

namespace {

// Each test gets its own private D-Bus daemon, a fake logind on it and a log recorder; the manager
// is built only when a test calls makeManager, so a test can set up the fake logind before the
// manager first talks to it.
class SleepManagerTest : public ::testing::Test {
protected:
    // The bus comes first because the fake logind is built on its address. When no private bus can
    // start, the test is skipped and the other members stay null, which TearDown's resets accept.
    void SetUp() override {
        bus = std::make_unique<PrivateBus>();
        if (!bus->ok())
            GTEST_SKIP() << "no private bus here: " << bus->problem().toStdString();
        logind = std::make_unique<FakeLogind>(bus->address());
        ASSERT_TRUE(logind->ok());
        log = std::make_unique<LogRecorder>();
    }
    // The manager goes first, while the fake logind and the bus it talks to still exist; the
    // logind goes before the bus it sits on.
    void TearDown() override {
        manager.reset();
        logind.reset();
        bus.reset();
        log.reset();
    }

    // The manager is always pointed at the private bus; the Grant case of the last test changes
    // the fake logind before calling this.
    void makeManager() { manager = SleepManager::create(bus->address()); }
    // Closing an inhibitor reaches the fake logind asynchronously, so this polls until it counts
    // none open; it returns false if waitFor gives up first.
    bool inhibitorsClosed() {
        return waitFor([this] { return logind->openInhibitors() == 0; });
    }

    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<FakeLogind> logind;
    std::unique_ptr<LogRecorder> log;
    std::shared_ptr<SleepManager> manager;
};

// Membership goes by pointer, not by value: two ints both holding 0 count as two members, and one
// Inhibit call covers the time from the first register to the last unregister.
TEST_F(SleepManagerTest, HoldsOneInhibitorWhileAnyObjectIsRegistered) {
    makeManager();
    int first = 0;
    int second = 0;  // equal in value, another object
    manager->registerToPreventSleep(&first);
    // Registration returns before logind answers, so the test waits for the manager to report the
    // inhibitor before it looks at the calls.
    ASSERT_TRUE(waitFor([&] { return manager->holdsInhibitor(); }));
    ASSERT_EQ(logind->inhibitCalls().size(), 1u);
    const auto &call = logind->inhibitCalls().front();
    // The fields the manager must pass to logind's Inhibit, in the order what, who, why, mode.
    EXPECT_EQ(call.what, "sleep:idle");
    EXPECT_EQ(call.who, zvconfig::kAppId);
    EXPECT_EQ(call.why, "USB transfers");
    EXPECT_EQ(call.mode, "block");
    EXPECT_EQ(logind->openInhibitors(), 1);

    manager->registerToPreventSleep(&first);  // already a member
    manager->registerToPreventSleep(&second);
    manager->unregisterToPreventSleep(&first);
    // A short spin lets any second Inhibit call arrive before the count of calls is checked.
    spin(100ms);
    EXPECT_TRUE(manager->preventIdleSleep());
    EXPECT_TRUE(manager->holdsInhibitor());
    EXPECT_EQ(logind->inhibitCalls().size(), 1u);
    EXPECT_EQ(logind->openInhibitors(), 1);

    // Dropping the last member clears preventIdleSleep and holdsInhibitor within the call, as the
    // checks without waiting show; only the fake logind's close is waited for.
    manager->unregisterToPreventSleep(&second);
    EXPECT_FALSE(manager->preventIdleSleep());
    EXPECT_FALSE(manager->holdsInhibitor());
    EXPECT_TRUE(inhibitorsClosed());
    manager->unregisterToPreventSleep(&second);  // not a member: only its log line

    // Traced count: register first gives 1, first again stays 1, second gives 2, unregister first
    // gives 1, second gives 0, second again stays 0. Each call logs a line, even one that changes
    // nothing.
    EXPECT_EQ(
        log->lines().filter("in the lock"),
        QStringList({"Object registered, we have 1 in the lock", "Object registered, we have 1 in the lock",
                     "Object registered, we have 2 in the lock", "Object unregistered, we have 1 in the lock",
                     "Object unregistered, we have 0 in the lock", "Object unregistered, we have 0 in the lock"}));
    // Each prevent and allow line appears once in this sequence, so they go with the change from
    // no members to one and back, not with every call.
    for (const char *line : {"Prevent Idle Sleep", "Prevent User Idle Sleep", "Prevent System Sleep",
                             "Allow Idle Sleep", "Allow User Idle Sleep", "Allow Disk Idle"})
        EXPECT_EQ(log->lines().count(line), 1) << line;

    // The next first member asks again.
    manager->registerToPreventSleep(&second);
    ASSERT_TRUE(waitFor([&] { return manager->holdsInhibitor(); }));
    EXPECT_EQ(logind->inhibitCalls().size(), 2u);
    // Destroying the manager while it holds an inhibitor closes that inhibitor at logind.
    manager.reset();
    EXPECT_TRUE(inhibitorsClosed());
}

// The fake logind holds its answer, so the last unregister happens before the inhibitor arrives.
// The late inhibitor is closed on arrival and "Prevent Idle Sleep" is never logged.
TEST_F(SleepManagerTest, AnInhibitorArrivingAfterTheLastUnregisterIsClosedAtOnce) {
    makeManager();
    int object = 0;
    logind->setHoldReplies(true);
    manager->registerToPreventSleep(&object);
    ASSERT_TRUE(waitFor([&] { return logind->inhibitCalls().size() == 1; }));
    manager->unregisterToPreventSleep(&object);
    logind->releaseHeldReplies();
    ASSERT_TRUE(waitFor([&] { return log->count("given back at once") == 1; }));
    EXPECT_FALSE(manager->holdsInhibitor());
    EXPECT_TRUE(inhibitorsClosed());
    EXPECT_EQ(log->count("Prevent Idle Sleep"), 0);

    // Gone and back again while the answer travels: the one answer is kept, nothing asked twice.
    manager->registerToPreventSleep(&object);
    ASSERT_TRUE(waitFor([&] { return logind->inhibitCalls().size() == 2; }));
    // Unregister and register again while the second answer is still held: the arriving inhibitor
    // must be kept for the new member.
    manager->unregisterToPreventSleep(&object);
    manager->registerToPreventSleep(&object);
    logind->releaseHeldReplies();
    ASSERT_TRUE(waitFor([&] { return manager->holdsInhibitor(); }));
    // The spin gives a wrongly repeated Inhibit call time to show in the count below.
    spin(100ms);
    EXPECT_EQ(logind->inhibitCalls().size(), 2u);
    EXPECT_EQ(logind->openInhibitors(), 1);
}

// The member count changes within the call even from another thread: preventIdleSleep is true
// right after join. The inhibitor itself is still waited for.
TEST_F(SleepManagerTest, RegistrationsFromAnotherThreadTakeEffect) {
    makeManager();
    int object = 0;
    std::thread([&] { manager->registerToPreventSleep(&object); }).join();
    EXPECT_TRUE(manager->preventIdleSleep());
    ASSERT_TRUE(waitFor([&] { return manager->holdsInhibitor(); }));
    std::thread([&] { manager->unregisterToPreventSleep(&object); }).join();
    EXPECT_TRUE(inhibitorsClosed());
}

TEST_F(SleepManagerTest, PrepareForSleepPostsTheNotificationsOnTheMainThread) {
    makeManager();
    QObject context;
    struct Heard {
        QString name;
        bool onMainThread;
    };
    // Each notification is recorded with its name and whether its observer ran on the
    // application's main thread.
    std::vector<Heard> heard;
    for (const char *name :
         {kSleepManagerSystemWillSleep, kSleepManagerSystemWillPowerOn, kSleepManagerSystemHasPowerOn})
        ZVNotificationCenter::defaultCenter().addObserver(name, &context, [&heard](const ZVNotification &n) {
            heard.push_back({n.name, QThread::currentThread() == QCoreApplication::instance()->thread()});
        });
    int object = 0;
    manager->registerToPreventSleep(&object);
    ASSERT_TRUE(waitFor([&] { return manager->holdsInhibitor(); }));

    // PrepareForSleep(true) while one member is registered gives one notification and a log line
    // that ends with the member count, 1.
    logind->emitPrepareForSleep(true);
    ASSERT_TRUE(waitFor([&] { return heard.size() == 1; }));
    EXPECT_EQ(log->count("kSleepManagerSystemWillSleep but want more time 1"), 1);
    // PrepareForSleep(false) gives two notifications, WillPowerOn then HasPowerOn, so the total
    // goes from 1 to 3.
    logind->emitPrepareForSleep(false);
    ASSERT_TRUE(waitFor([&] { return heard.size() == 3; }));

    manager->unregisterToPreventSleep(&object);
    // With no members left, the same signal is logged as sleeping right away.
    logind->emitPrepareForSleep(true);
    ASSERT_TRUE(waitFor([&] { return heard.size() == 4; }));
    EXPECT_EQ(log->count("kSleepManagerSystemWillSleep right away"), 1);

    const QStringList expected{kSleepManagerSystemWillSleep, kSleepManagerSystemWillPowerOn,
                               kSleepManagerSystemHasPowerOn, kSleepManagerSystemWillSleep};
    for (size_t i = 0; i < heard.size(); ++i) {
        EXPECT_EQ(heard[i].name, expected[qsizetype(i)]);
        EXPECT_TRUE(heard[i].onMainThread);
    }
}

// Without a bus, without logind, or with a logind that refuses: one log line, and the program
// goes on counting its members without sleep prevention.
TEST_F(SleepManagerTest, WithoutLogindItLogsOnceAndGoesOn) {
    // The three cases are no reachable bus, a bus without logind, and a logind that refuses;
    // SCOPED_TRACE prints them as 0, 1 and 2.
    enum class Missing { Bus, Logind, Grant };
    for (Missing missing : {Missing::Bus, Missing::Logind, Missing::Grant}) {
        SCOPED_TRACE(int(missing));
        // A fresh recorder for each pass, so each count below starts at zero.
        log.reset();
        log = std::make_unique<LogRecorder>();
        std::unique_ptr<PrivateBus> bare;
        if (missing == Missing::Bus) {
            manager = SleepManager::create("unix:path=/nonexistent/zv-no-bus");
        } else if (missing == Missing::Logind) {
            bare = std::make_unique<PrivateBus>();
            ASSERT_TRUE(bare->ok());
            manager = SleepManager::create(bare->address());
        } else {
            // The fake logind answers every Inhibit with this D-Bus error before the manager is
            // made.
            logind->setFailure("org.freedesktop.DBus.Error.AccessDenied");
            makeManager();
        }
        int a = 0;
        int b = 0;
        manager->registerToPreventSleep(&a);
        ASSERT_TRUE(waitFor([&] { return log->count("Sleep prevention is not available") == 1; }));
        // Unregistering and registering again, plus a second member, must not log the
        // unavailability again.
        manager->unregisterToPreventSleep(&a);
        manager->registerToPreventSleep(&a);
        manager->registerToPreventSleep(&b);
        if (missing == Missing::Grant) {
            // In the Grant case logind is asked again on the next first member (at least two
            // calls) and refuses again, yet the line stays at one.
            ASSERT_TRUE(waitFor([&] { return logind->inhibitCalls().size() >= 2; }));
        }
        spin(200ms);
        EXPECT_EQ(log->count("Sleep prevention is not available"), 1);
        // Counting goes on without an inhibitor: a and b are both still members.
        EXPECT_TRUE(manager->preventIdleSleep());
        EXPECT_FALSE(manager->holdsInhibitor());
        // The manager is dropped at the end of each pass; the next pass builds its own.
        manager.reset();
    }
}

}  // namespace
