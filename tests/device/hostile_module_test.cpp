// The device object under a hostile or broken module: the emulator's far end of the pty sends
// stray replies of the kind being asked, floods of unsolicited replies, random bytes and error
// replies with codes inside and outside the module's range while queries run. Every query must be
// answered exactly once with a status a query can have, the process's memory must stay bounded,
// the log must stay quiet, and once the module behaves again the device must answer correctly.

#include "tests/device/DeviceTestSupport.h"

#include "zvapiusb/protocol/ZorvalinError.h"
#include "zvapiusb/transport/ZvLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <unistd.h>

using namespace zvapiusb;
using namespace zvtest;

namespace {

// AddressSanitizer: GCC says so with __SANITIZE_ADDRESS__, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define ZV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZV_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(ZV_ADDRESS_SANITIZER)
constexpr bool kQuarantinedFrees = true;  // ASan keeps freed memory aside: resident size says little
#else
constexpr bool kQuarantinedFrees = false;
#endif

uint64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * uint64_t(sysconf(_SC_PAGESIZE));
}

std::vector<uint8_t> repeated(const std::vector<uint8_t> &packet, std::size_t bytes) {
    std::vector<uint8_t> out;
    while (out.size() + packet.size() <= bytes)
        out.insert(out.end(), packet.begin(), packet.end());
    return out;
}

// A status a query can legitimately end with while the port stays open.
bool statusOfAQuery(int64_t status) {
    return status == 0 || status == ZorvalinErrorQueryTimeout || (status <= -256 && status >= -323);
}

// Codes the module may put into an error reply: its own, and ones that would read as library statuses.
constexpr uint16_t kErrorCodes[] = {0x0105, 0x0140, 0x1001, 0x1002, 0x1003, 0x1200, 0x0000, 0xFFFF};

struct Tally {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int> answers;  // per query: how many times it was answered
    std::vector<int64_t> statuses;
    std::size_t answered = 0;

    explicit Tally(std::size_t n) : answers(n, 0), statuses(n, 1) {}
    template <class T>
    ZorvalinCallback<T> callback(std::size_t i) {
        return [this, i](const std::shared_ptr<ZorvalinCDCDevice> &, const ZorvalinResult<T> &r) {
            std::lock_guard lock(mutex);
            if (answers[i]++ == 0)
                ++answered;
            statuses[i] = r.status;
            cv.notify_all();
        };
    }
    bool waitAll(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return answered == answers.size(); });
    }
};

// Queues n queries of mixed kinds (battery, clock, default user, identify, page, set clock).
bool queueMixed(ZorvalinCDCDevice &device, Tally &tally, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        bool ok = false;
        switch (i % 6) {
        case 0:
            ok = device.getBatteryValueAndNotify(tally.callback<uint64_t>(i));
            break;
        case 1:
            ok = device.getRTCAndNotify(tally.callback<ZorvalinTime>(i));
            break;
        case 2:
            ok = device.getDefaultUserAndNotify(tally.callback<int64_t>(i));
            break;
        case 3:
            ok = device.identifyAndNotify(tally.callback<void>(i));
            break;
        case 4:
            ok = device.getSDCardPage(i, tally.callback<std::vector<uint8_t>>(i));
            break;
        case 5:
            ok = device.setRTC(ZorvalinTime(i), tally.callback<void>(i));
            break;
        }
        if (!ok)
            return false;
    }
    return true;
}

// After the module has calmed down, the device answers correctly again.
void expectRecovered(EmulatedDevice &d) {
    d.emulator.setNoise(nullptr);
    d.emulator.setPlanner(nullptr);
    // What is still in the pty drains: wait until no unsolicited reply has come for a while.
    for (uint64_t seen = ~uint64_t(0), i = 0; i < 50 && d.device->unsolicitedReplyCount() != seen; ++i) {
        seen = d.device->unsolicitedReplyCount();
        std::this_thread::sleep_for(100ms);
    }
    for (int round = 0; round < 2; ++round) {
        Answers<uint64_t> battery;
        ASSERT_TRUE(d.device->getBatteryValueAndNotify(battery.callback()));
        ASSERT_TRUE(battery.waitFor(1)) << "the device is stuck";
        if (round == 0 && battery.at(0).status == ZorvalinErrorQueryTimeout)
            continue;  // one late answer of the noise may still need a resynchronisation
        EXPECT_EQ(battery.at(0).status, 0);
        EXPECT_EQ(battery.at(0).value, 3987u);
    }
    EXPECT_TRUE(d.device->connected());
}

}  // namespace

TEST(HostileModule, EveryQueryIsAnsweredOnceWhateverTheModuleSends) {
    std::vector<uint8_t> page(512, 0x5A);
    const std::vector<uint8_t> strayBattery = {'?', 'B', 0x01, 0x02, 0x0D};
    const std::vector<uint8_t> unsolicitedInfo = {'?', 'I', 0x0D};
    struct Case {
        const char *what;
        std::function<std::vector<uint8_t>()> noise;
        std::size_t queries;
        bool batteryOnly;   // the fault of the stray reply: the battery asked again and again
        bool errorReplies;  // every third query answered with an error code of the table
    };
    std::mt19937 rng(19);
    const Case cases[] = {
        {"stray replies of the kind asked", [&] { return repeated(strayBattery, 512); }, 400, true, false},
        {"a flood of unsolicited replies", [&] { return repeated(unsolicitedInfo, 1 << 16); }, 60, false, true},
        {"random bytes",
         [&] {
             std::vector<uint8_t> bytes(4096);
             for (auto &b : bytes)
                 b = uint8_t(rng());
             return bytes;
         },
         60, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ZorvalinCDCDevice::Options options;
        options.timeoutPolicy = shortTimeouts(100ms);
        options.readIdentity = false;
        EmulatedDevice d(options);
        if (c.errorReplies) {
            d.emulator.setPlanner([](const EmulatedQuery &, int index) {
                ReplyPlan plan;
                if (index % 3 == 2)
                    plan.errorCode = kErrorCodes[std::size_t(index / 3) % std::size(kErrorCodes)];
                return plan;
            });
        }
        const uint64_t before = residentBytes();
        std::atomic<uint64_t> peak{before};
        std::atomic<bool> sampling{true};
        std::thread sampler([&] {
            while (sampling) {
                peak = std::max<uint64_t>(peak, residentBytes());
                std::this_thread::sleep_for(10ms);
            }
        });
        d.emulator.setNoise(c.noise);
        std::this_thread::sleep_for(500ms);  // the module sends while nobody asks

        Tally tally(c.queries);
        if (c.batteryOnly) {
            for (std::size_t i = 0; i < c.queries; ++i)
                ASSERT_TRUE(d.device->getBatteryValueAndNotify(tally.callback<uint64_t>(i)));
        } else {
            ASSERT_TRUE(queueMixed(*d.device, tally, c.queries));
        }
        // Every query ends by its answer or its time-out (100 ms), plus a resynchronisation each:
        // how long all of them take depends on the machine (the flood is read all along), so the
        // wait is bounded only against a device that is stuck.
        EXPECT_TRUE(tally.waitAll(std::chrono::minutes(2)));
        std::this_thread::sleep_for(20ms);  // a second answer would come now
        sampling = false;
        sampler.join();
        {
            std::lock_guard lock(tally.mutex);
            for (std::size_t i = 0; i < c.queries; ++i) {
                EXPECT_EQ(tally.answers[i], 1) << "query " << i;
                EXPECT_TRUE(statusOfAQuery(tally.statuses[i])) << "query " << i << ": " << tally.statuses[i];
            }
        }
        EXPECT_GT(d.emulator.noiseBytesWritten(), 0u);
        if (!kQuarantinedFrees) {
            EXPECT_LT(peak - before, 96u << 20) << "resident size grew by " << ((peak - before) >> 20) << " MiB";
        }
        expectRecovered(d);
    }
}

// A query ends by its time-out whatever the module sends meanwhile, however much and however
// steadily: its own reply, held back until well past the time-out (15 times it), is never what
// ends it. A query that waited on past its time-out would take that reply instead. The bound on
// the wait itself is only against a device that is stuck.
TEST(HostileModule, AQueryEndsByItsTimeOutWhateverTheModuleSendsMeanwhile) {
    constexpr auto kTimeOut = 100ms;
    constexpr auto kReplyAfter = 1500ms;
    const std::vector<uint8_t> unsolicitedInfo = {'?', 'I', 0x0D};
    struct Case {
        const char *what;
        std::function<std::vector<uint8_t>()> noise;
        std::chrono::microseconds interval;
    };
    const Case cases[] = {
        {"a quiet line", nullptr, {}},
        {"a flood of unsolicited replies, faster than they are read",
         [&] { return repeated(unsolicitedInfo, 1 << 16); },
         {}},
        {"an unsolicited reply every 10 ms", [&] { return unsolicitedInfo; }, 10ms},
        {"a byte of garbage every 5 ms", [] { return std::vector<uint8_t>{0x55}; }, 5ms},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ZorvalinCDCDevice::Options options;
        options.timeoutPolicy = shortTimeouts(kTimeOut, kTimeOut);
        options.readIdentity = false;
        EmulatedDevice d(options);
        d.emulator.setPlanner([&](const EmulatedQuery &q, int) {
            ReplyPlan plan;
            if (q.letter == 'B')
                plan.delay = kReplyAfter;
            return plan;
        });
        if (c.noise)
            d.emulator.setNoise(c.noise, c.interval);
        Answers<uint64_t> battery;
        ASSERT_TRUE(d.device->getBatteryValueAndNotify(battery.callback()));
        ASSERT_TRUE(battery.waitFor(1)) << "the device is stuck";
        EXPECT_EQ(battery.at(0).status, ZorvalinErrorQueryTimeout);
        EXPECT_FALSE(battery.at(0).value.has_value());
        d.emulator.setNoise(nullptr);
    }
}

TEST(HostileModule, ErrorCodesOutsideTheModulesRangeNeverReadAsLibraryStatuses) {
    EmulatedDevice d;
    std::atomic<std::size_t> next{0};
    d.emulator.setPlanner([&](const EmulatedQuery &q, int) {
        ReplyPlan plan;
        if (q.letter == 'B')
            plan.errorCode = kErrorCodes[next++];
        return plan;
    });
    Answers<uint64_t> answers;
    for (std::size_t i = 0; i < std::size(kErrorCodes); ++i)
        ASSERT_TRUE(d.device->getBatteryValueAndNotify(answers.callback()));
    ASSERT_TRUE(answers.waitFor(std::size(kErrorCodes)));
    const int64_t expected[] = {-261,
                                ZorvalinErrorSDCardNotInitialized,
                                ZorvalinErrorUnknownModuleCode,
                                ZorvalinErrorUnknownModuleCode,
                                ZorvalinErrorUnknownModuleCode,
                                ZorvalinErrorUnknownModuleCode,
                                ZorvalinErrorUnknownModuleCode,
                                ZorvalinErrorUnknownModuleCode};
    for (std::size_t i = 0; i < std::size(kErrorCodes); ++i) {
        EXPECT_EQ(answers.at(i).status, expected[i]) << std::hex << kErrorCodes[i];
        EXPECT_FALSE(answers.at(i).value.has_value());
    }
    EXPECT_TRUE(d.device->connected());
}

TEST(HostileModule, GarbageIsTakenInQuietlyOneLinePerWarning) {
    std::mutex m;
    std::vector<std::string> lines;
    setZvLogSink([&](int, const char *line) {
        std::lock_guard lock(m);
        lines.emplace_back(line);
    });
    {
        ZorvalinCDCDevice::Options options;
        options.readIdentity = false;
        EmulatedDevice d(options);
        std::mt19937 rng(3);
        std::atomic<int> chunks{0};
        d.emulator.setNoise([&] {
            std::vector<uint8_t> bytes(chunks < 256 ? 4096 : 0);  // 1 MiB, then silence
            for (auto &b : bytes)
                b = uint8_t(rng());
            ++chunks;
            return bytes;
        });
        for (int i = 0; i < 300 && d.emulator.noiseBytesWritten() < (1u << 20); ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(d.emulator.noiseBytesWritten(), 1u << 20);
        expectRecovered(d);
    }
    setZvLogSink(nullptr);
    std::lock_guard lock(m);
    // A megabyte of noise is thousands of warnings: the log gets a handful of lines.
    EXPECT_LT(lines.size(), 60u);
    EXPECT_GT(lines.size(), 0u);
    for (const auto &line : lines)
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}
