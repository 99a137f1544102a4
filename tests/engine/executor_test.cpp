// The command executor on the module emulator: every operation's callback with the module's
// values, failures reported once with the failure values, retries counted on the wire, unplugs,
// refused calls, and every callback on the main thread.

#include "tests/engine/EngineTestSupport.h"

#include "tests/support/fixtures/SdImageFixtures.h"
#include "tests/support/mockcloud/MockCloud.h"
#include "zvapiusb/device/ZorvalinCDCDevice.h"
#include "zvservices/cloud/ZVNetworkTime.h"
#include "zvservices/engine/ZVDeviceCommandExecutor.h"

#include <QTimeZone>

#include <thread>

using namespace zvservices;
using namespace enginetest;
using zvtest::EmulatedModuleState;
using zvtest::EmulatedQuery;
using zvtest::ReplyPlan;

namespace {

// Every success callback in the first test is expected to report this serial for the plugged
// module.
constexpr char kSerial[] = "ZV0000000000000042";

// Returns a date source that answers its handler on a separate thread and joins it, so the date
// comes back before the call returns but off the calling thread; this lets the tests check that
// the executor still delivers its callback on the main thread.
ZVNetworkDateSource dateSource(std::optional<QDateTime> date) {
    return [date](std::function<void(std::optional<QDateTime>)> handler) {
        // Network time answers on a worker of its own.
        std::thread([handler, date] { handler(date); }).join();
    };
}

// A fixed UTC instant; the first test checks that the module's clock ends up holding exactly this
// time in module ticks.
QDateTime clockDate() { return QDateTime(QDate(2024, 5, 1), QTime(12, 0, 0), QTimeZone::utc()); }

// Shortens the retry and erase pauses so that a kind with six sends finishes well inside the
// harness's wait, and pins network time to clockDate so no test reaches the network by default.
ZVDeviceCommandExecutor::Options fastOptions(std::chrono::milliseconds retryPause = 1ms) {
    ZVDeviceCommandExecutor::Options o;
    o.timing.retryPause = retryPause;
    o.timing.erasePause = 5ms;
    o.networkDate = dateSource(clockDate());
    return o;
}

/// Errors every query with this letter.
ReplyPlan errorOn(uint8_t letter, const EmulatedQuery &q) {
    // A letter other than the given one gets a default-constructed plan, so every other query is
    // answered as the emulator would normally answer it.
    ReplyPlan p;
    if (q.letter == letter)
        p.errorCode = 0x0101;
    return p;
}

using Operation = std::function<void(ZVDeviceCommandExecutor &, const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &)>;

// Puts one emulated module, one executor built from the given options, and a recording subscriber
// together; setup runs on the module's state when the module is built, before any command is sent.
struct Harness {
    explicit Harness(ZVDeviceCommandExecutor::Options options = fastOptions(),
                     const std::function<void(EmulatedModuleState &)> &setup = {})
        : module(setup), executor(ZVDeviceCommandExecutor::create(std::move(options))) {
        // The subscriber already exists here because its default member initializer runs before
        // the constructor body.
        executor->addDeviceCommandDelegate(subscriber);
    }
    /// Runs op and waits for n callbacks, then a little longer to see that no more arrive.
    std::vector<Heard> run(const Operation &op, std::size_t n = 1) {
        // The subscriber keeps every callback across runs, so n is a running total and the
        // returned list holds all callbacks so far, not only this run's.
        op(*executor, module.device);
        EXPECT_TRUE(waitFor([&] { return subscriber->size() >= n; }));
        // The extra wait is what lets callers catch a second, unwanted callback for the same
        // command.
        spin(30ms);
        return subscriber->heard();
    }
    PluggedModule module;
    std::shared_ptr<ZVDeviceCommandExecutor> executor;
    std::shared_ptr<RecordingSubscriber> subscriber = std::make_shared<RecordingSubscriber>();
};

}  // namespace

TEST(ZVDeviceCommandExecutor, EachOperationReachesItsCallbackWithTheModulesValuesOnTheMainThread) {
    // Starting at 31 lets the first getUser tell the module's stored user apart from the
    // 4294967294 that the assign case writes afterwards.
    Harness h(fastOptions(), [](EmulatedModuleState &s) { s.defaultUser = 31; });
    // The three-session image is what makes the sessions case report 3.
    auto image = zvtest::SdImageBuilder::threeSessions();
    h.module.emulator.setSdImage(image.image(), image.firstPage());
    struct Case {
        const char *callback;
        Operation op;
        int64_t value;
    };
    const Case cases[] = {
        {"battery", [](auto &e, auto &d) { e.getBatteryCommandForDevice(d); }, 100},  // 0xE4: 100 %, charging
        {"identify", [](auto &e, auto &d) { e.identifyCommandForDevice(d); }, 0},
        {"getUser", [](auto &e, auto &d) { e.getDefaultUser(d); }, 31},
        {"assign", [](auto &e, auto &d) { e.assignDefaultUser(d, 4294967294u); }, 4294967294},
        {"getUser", [](auto &e, auto &d) { e.getDefaultUser(d); }, 4294967294},
        {"clock", [](auto &e, auto &d) { e.setClockCommandForDevice(d); }, 0},
        {"reset", [](auto &e, auto &d) { e.resetCommandForDevice(d); }, 0},
        {"sessions",
         [](auto &e, auto &d) {
             e.getSessionList(d, zvapiusb::ZorvalinTime(1), zvapiusb::ZorvalinTime::distantFuture());
         },
         0},
        {"erase", [](auto &e, auto &d) { e.eraseCommandForDevice(d); }, 0},
    };
    // n grows by one per case, so each run waits until the total number of callbacks reaches the
    // case's position in the list.
    std::size_t n = 0;
    for (const auto &c : cases) {
        const auto heard = h.run(c.op, ++n);
        ASSERT_EQ(heard.size(), n) << c.callback;
        const Heard &last = heard.back();
        EXPECT_EQ(last.callback, c.callback);
        EXPECT_TRUE(last.success) << c.callback;
        EXPECT_EQ(last.value, c.value) << c.callback;
        EXPECT_EQ(last.serial, kSerial) << c.callback;
        EXPECT_TRUE(last.onMainThread) << c.callback;
    }
    const auto heard = h.subscriber->heard();
    // Index 0 is the battery case, the first in the list.
    EXPECT_EQ(heard[0].recordBattery, 100);  // the fresh record carries the level
    // Index 7 is the sessions case, the eighth in the list.
    EXPECT_EQ(heard[7].sessions, 3u);
    h.module.emulator.withState([](EmulatedModuleState &s) {
        EXPECT_EQ(s.identifyCount, 1);
        EXPECT_EQ(s.factoryCount, 1);
        EXPECT_EQ(s.eraseCount, 1);
        // The expected clock comes from turning clockDate into whole seconds since 1970 and then
        // into ticks, the same instant the fast options hand to the executor.
        EXPECT_EQ(s.clock,
                  zvapiusb::ZorvalinTime::fromSecondsSince1970(double(clockDate().toSecsSinceEpoch())).ticks());
    });
}

// Each case gets a fresh harness, so the per-letter send count only covers that one command.
TEST(ZVDeviceCommandExecutor, AnErrorReplyGivesOneFailureAfterTheKindsRetries) {
    struct Case {
        const char *callback;
        uint8_t letter;
        Operation op;
        // Battery, identify and clock expect one send; erase, reset, assign, getUser and sessions
        // expect six.
        std::size_t sends;  // retryNumber + 1 for the kinds that retry
        int64_t value;
    };
    const Case cases[] = {
        {"battery", 'L', [](auto &e, auto &d) { e.getBatteryCommandForDevice(d); }, 1, -1},
        {"identify", '~', [](auto &e, auto &d) { e.identifyCommandForDevice(d); }, 1, 0},
        {"clock", 'H', [](auto &e, auto &d) { e.setClockCommandForDevice(d); }, 1, 0},
        {"erase", 'J', [](auto &e, auto &d) { e.eraseCommandForDevice(d); }, 6, 0},
        {"reset", 'R', [](auto &e, auto &d) { e.resetCommandForDevice(d); }, 6, 0},
        {"assign", 'U', [](auto &e, auto &d) { e.assignDefaultUser(d, 7); }, 6, -1},
        {"getUser", 'U', [](auto &e, auto &d) { e.getDefaultUser(d); }, 6, -1},
        {"sessions", 'Y',
         [](auto &e, auto &d) { e.getSessionList(d, zvapiusb::ZorvalinTime(1), zvapiusb::ZorvalinTime(2)); }, 6, 0},
    };
    for (const auto &c : cases) {
        Harness h;
        const uint8_t letter = c.letter;
        // The planner errors every query with the letter, retries included, so the kinds that
        // retry send until their count runs out.
        h.module.emulator.setPlanner([letter](const EmulatedQuery &q, int) { return errorOn(letter, q); });
        const auto heard = h.run(c.op);
        ASSERT_EQ(heard.size(), 1u) << c.callback;
        EXPECT_EQ(heard[0].callback, c.callback);
        EXPECT_FALSE(heard[0].success) << c.callback;
        EXPECT_EQ(heard[0].value, c.value) << c.callback;  // -1: the level, or the all-bits user id
        EXPECT_TRUE(heard[0].onMainThread);
        // The send count on the wire is what proves how many retries were made before the single
        // failure.
        EXPECT_EQ(h.module.count(letter), c.sends) << c.callback;
        if (heard[0].callback == "battery") {
            EXPECT_EQ(heard[0].recordBattery, -1);
        }
        if (heard[0].callback == "sessions") {
            EXPECT_FALSE(heard[0].sessions.has_value());
        }
    }
}

// In contrast to an error reply, an unplug must end even a retrying kind after its first send.
TEST(ZVDeviceCommandExecutor, AnUnplugMidQueryGivesOneFailureAndNoRetry) {
    const std::pair<uint8_t, Operation> cases[] = {
        {'L', [](auto &e, auto &d) { e.getBatteryCommandForDevice(d); }},
        {'U', [](auto &e, auto &d) { e.getDefaultUser(d); }},
        {'J', [](auto &e, auto &d) { e.eraseCommandForDevice(d); }},
    };
    for (const auto &[letter, op] : cases) {
        Harness h;
        // The init-capture copies the structured binding into the lambda; only the first query
        // with the letter can unplug, because the module is gone afterwards.
        h.module.emulator.setPlanner([letter = letter](const EmulatedQuery &q, int) {
            ReplyPlan p;
            p.unplug = q.letter == letter;
            return p;
        });
        const auto heard = h.run(op);
        ASSERT_EQ(heard.size(), 1u) << letter;
        EXPECT_FALSE(heard[0].success);
        // Which of the two values a failure carries depends on the kind: battery and getUser
        // report -1, erase reports 0.
        EXPECT_TRUE(heard[0].value == -1 || heard[0].value == 0);
        EXPECT_EQ(h.module.count(letter), 1u) << letter;
    }
}

TEST(ZVDeviceCommandExecutor, AnUnplugBeforeARetrySendsNothingMore) {
    // A retry pause that no busy machine outlasts between the erase's error reply and the unplug.
    Harness h(fastOptions(/*retryPause=*/2000ms));
    h.module.emulator.setPlanner([](const EmulatedQuery &q, int) { return errorOn('J', q); });
    h.executor->eraseCommandForDevice(h.module.device);
    ASSERT_TRUE(h.module.emulator.waitForQueries(4));  // the identity chain's three, then the erase
    spin(50ms);                                        // the error reply and the erase pause are over; the retry waits
    h.module.unplug();
    // Ending the command needs no further send, so the unplug alone must produce the failure.
    ASSERT_TRUE(waitFor([&] { return h.subscriber->size() == 1; }));
    spin(30ms);
    EXPECT_EQ(h.subscriber->size(), 1u);
    EXPECT_FALSE(h.subscriber->heard()[0].success);
    // Only the first erase was ever sent; the retry that was waiting never reached the wire.
    EXPECT_EQ(h.module.count('J'), 1u);
}

// Each case pairs an id with whether the executor should write it; 4294967294 is the largest id
// that is accepted.
TEST(ZVDeviceCommandExecutor, AssignRefusesIdsTheModuleCannotKeepWithoutSendingAnything) {
    const std::pair<uint64_t, bool> cases[] = {
        {4294967297u, false},  // would write user 1
        {4294967295u, false},  // the module's "no user"
        {~uint64_t{0}, false},
        {4294967294u, true},
    };
    for (const auto &[id, accepted] : cases) {
        Harness h;
        const auto heard = h.run([id = id](auto &e, auto &d) { e.assignDefaultUser(d, id); });
        ASSERT_EQ(heard.size(), 1u) << id;
        EXPECT_EQ(heard[0].success, accepted) << id;
        // A refused id comes back as kZVNoUserId rather than as the id that was asked for.
        EXPECT_EQ(uint64_t(heard[0].value), accepted ? id : kZVNoUserId) << id;
        // Only the set form of 'U' counts as a write, so any read that uses the same letter is
        // left out.
        std::size_t writes = 0;
        for (const auto &q : h.module.emulator.receivedQueries())
            writes += q.letter == 'U' && q.isSet();
        EXPECT_EQ(writes, accepted ? 1u : 0u) << id;
    }
}

TEST(ZVDeviceCommandExecutor, ARefusedCommandGivesExactlyOneCallback) {
    Harness h;
    // Closing the port from the device side makes each of the three calls below fail without
    // touching the module.
    h.module.device->terminate();  // the port is closed: every call is refused at once
    ASSERT_TRUE(h.module.device->waitUntilClosed(2000ms));
    // Taking a snapshot of the received count here leaves out the queries that were answered
    // before the port closed.
    const std::size_t before = h.module.emulator.receivedCount();
    const auto heard = h.run(
        [](auto &e, auto &d) {
            e.identifyCommandForDevice(d);
            e.eraseCommandForDevice(d);  // retries allowed, but the module is gone
            e.getBatteryCommandForDevice(d);
        },
        3);
    spin(50ms);
    ASSERT_EQ(h.subscriber->size(), 3u);
    // The erase may retry: it decides after its retry pause, so its failure comes last.
    EXPECT_EQ(h.subscriber->names(), (std::vector<std::string>{"identify", "battery", "erase"}));
    for (const auto &x : heard)
        EXPECT_FALSE(x.success);
    // No query reached the module after the port closed, the erase's possible retry included.
    EXPECT_EQ(h.module.emulator.receivedCount(), before);
}

TEST(ZVDeviceCommandExecutor, SetClockWithoutADateWritesNoClock) {
    struct Case {
        const char *name;
        ZVNetworkDateSource source;
    };
    // Each source leaves the executor without a usable date, either by answering with none or with
    // an invalid one, or by never answering.
    const Case cases[] = {
        {"no date", dateSource(std::nullopt)},
        {"invalid date", dateSource(QDateTime())},
        // A source that lets its handler go unanswered: the command still ends, once.
        {"handler dropped", [](std::function<void(std::optional<QDateTime>)>) {}},
    };
    for (const auto &c : cases) {
        auto options = fastOptions();
        options.networkDate = c.source;
        Harness h(options);
        const auto heard = h.run([](auto &e, auto &d) { e.setClockCommandForDevice(d); });
        ASSERT_EQ(heard.size(), 1u) << c.name;
        EXPECT_FALSE(heard[0].success) << c.name;
        // With no date there is no clock write at all: no 'H' query reaches the module.
        EXPECT_EQ(h.module.count('H'), 0u) << c.name;
    }
}

TEST(ZVDeviceCommandExecutor, SetClockTakesNetworkTimeAndTheTimeHostDownWritesNothing) {
    zvtest::MockCloud cloud("key", "secret");
    ASSERT_TRUE(cloud.ok());
    // The mock time route answers with a date header set to the same instant that the written case
    // expects to find on the module.
    ASSERT_TRUE(cloud.addRoute(R"({"path": "/time/", "date": "Wed, 01 May 2024 12:00:00 GMT"})"));
    // A 2000 ms limit keeps a stalled time request from outlasting the harness's wait for the
    // single callback.
    ZVNetworkTime::setTimeoutMs(2000);
    struct Case {
        std::string timeHost;
        bool written;
    };
    const Case cases[] = {
        {cloud.timeHostUrl(), true}, {"http://127.0.0.1:9/", false},  // the discard port: refused at once
    };
    for (const auto &c : cases) {
        ::setenv("ZV_TIME_HOST_URL", c.timeHost.c_str(), 1);
        auto options = fastOptions();
        options.networkDate = nullptr;  // the real network time
        Harness h(options);
        const auto heard = h.run([](auto &e, auto &d) { e.setClockCommandForDevice(d); });
        ASSERT_EQ(heard.size(), 1u) << c.timeHost;
        EXPECT_EQ(heard[0].success, c.written) << c.timeHost;
        EXPECT_TRUE(heard[0].onMainThread);
        EXPECT_EQ(h.module.count('H'), c.written ? 1u : 0u) << c.timeHost;
        // When nothing is written, the test expects the module's clock to still read 0.
        const uint64_t expected = c.written ? zvtest::deviceTimeOf(2024, 5, 1, 12) : 0;
        h.module.emulator.withState([&](EmulatedModuleState &s) { EXPECT_EQ(s.clock, expected); });
    }
    ::unsetenv("ZV_TIME_HOST_URL");
}
