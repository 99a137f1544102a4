// The command session against the emulator: identity chain, every command's result, ordering,
// error replies, time-outs, unplug, lost wake-ups and late replies.

#include "tests/device/DeviceTestSupport.h"
#include "tests/support/testutils/EventLoopWait.h"

#include "zvapiusb/device/ZorvalinPartitionInformation.h"
#include "zvapiusb/protocol/ZorvalinError.h"
#include "zvapiusb/transport/SerialConnectTesting.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

using namespace zvapiusb;
using namespace zvtest;

namespace {

std::optional<ZorvalinInformations> waitIdentity(EmulatedDevice &d) {
    // The three identity queries are the first ones; an empty command after them marks their end.
    Answers<> done;
    EXPECT_TRUE(d.device->identifyAndNotify(done.callback()));
    EXPECT_TRUE(done.waitFor(1));
    return d.device->deviceInformations();
}

// Every byte reaches the device through the port's reader thread.
using ReaderOnlyTransport = ForwardingTransport;

// Hands reading over as the port does, and calls `released` (on the device's worker) each time
// reading goes back to the port's reader thread; the port's reader calls `readerPolled` after
// each of its polls (SerialConnectTesting). Counts the holder's reads that do not wait.
class ReleaseWatchingTransport final : public ForwardingTransport {
public:
    ReleaseWatchingTransport(const std::string &path, std::function<void(bool)> readerPolled,
                             std::function<void()> released)
        : ForwardingTransport(path), released_(std::move(released)) {
        SerialConnectTesting::setReaderPolled(*port_, std::move(readerPolled));
    }
    bool holdReading() override { return port_->holdReading(); }
    void releaseReading() override {
        port_->releaseReading();
        released_();
    }
    HeldRead readHeldNow(uint8_t *buffer, std::size_t capacity) override {
        ++readsNow;
        return port_->readHeldNow(buffer, capacity);
    }
    HeldRead readHeldUntil(uint8_t *buffer, std::size_t capacity, int wakeFd,
                           std::chrono::steady_clock::time_point deadline) override {
        return port_->readHeldUntil(buffer, capacity, wakeFd, deadline);
    }
    std::atomic<int> readsNow{0};

private:
    const std::function<void()> released_;
};

}  // namespace

TEST(CommandSession, IdentityChainReadsIdentityAndRevisions) {
    EmulatedDevice d;
    auto info = waitIdentity(d);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->serial(), "ZV0000000000000042");
    EXPECT_EQ(info->model(), "ZV-M1");
    EXPECT_EQ(info->fwRCRevision(), "07");
    EXPECT_EQ(info->zvBslRevision(), "0.0.0");
    auto q = d.emulator.receivedQueries();
    ASSERT_GE(q.size(), 3u);
    EXPECT_EQ(std::string({char(q[0].letter), char(q[1].letter), char(q[2].letter)}), "I&9");
}

TEST(CommandSession, FailedRevisionGivesXXAndFailedInfoGivesNoIdentity) {
    struct Case {
        uint8_t failing;
        bool identity;
        const char *rc;
        const char *bsl;
    } cases[] = {{'&', true, "XX", "0.0.0"}, {'9', true, "07", "XX"}, {'I', false, "", ""}};
    for (const auto &c : cases) {
        std::optional<std::optional<ZorvalinInformations>> observed;
        std::mutex m;
        ZorvalinCDCDevice::Options options;
        options.identityObserver = [&](const std::shared_ptr<ZorvalinCDCDevice> &,
                                       const std::optional<ZorvalinInformations> &i) {
            std::lock_guard lock(m);
            observed = i;
        };
        EmulatedDevice d(options, false);
        uint8_t failing = c.failing;
        d.emulator.setPlanner([failing](const EmulatedQuery &q, int) {
            ReplyPlan plan;
            if (q.letter == failing)
                plan.errorCode = 0x0100;
            return plan;
        });
        d.open(options);
        auto info = waitIdentity(d);
        std::lock_guard lock(m);
        ASSERT_TRUE(observed) << c.failing;
        EXPECT_EQ(observed->has_value(), c.identity) << c.failing;
        EXPECT_EQ(info.has_value(), c.identity);
        if (info) {
            EXPECT_EQ(info->fwRCRevision(), c.rc);
            EXPECT_EQ(info->zvBslRevision(), c.bsl);
        }
    }
}

TEST(CommandSession, EveryCommandGivesItsResult) {
    EmulatedDevice d;
    d.emulator.withState([](EmulatedModuleState &s) {
        s.clock = 0x0102030405;
        s.defaultUser = 0x80000001u;
        s.sdImage.assign(512 * 4, 0);
        s.recordedFirstPage = 1;
        s.recordedPageCount = 3;
        // A firmware descriptor for partition 3 (the descriptor layout's mark, then its fields).
        s.currentFirmwareInfo.assign(68, 0);
        std::memcpy(s.currentFirmwareInfo.data(), "FTABLE", 6);
        s.currentFirmwareInfo[6] = 3;
        s.sdImage[512 * 2] = 0x0D;
        s.sdImage[512 * 2 + 1] = 0x63;
    });
    // Each row's callback records the status and a check of the typed value, run below in order.
    using Checks = Answers<std::function<void()>>;
    Checks answers;
    auto none = [&answers]() -> ZorvalinCallback<void> {
        return [sink = answers.callback()](const auto &dev, const ZorvalinResult<void> &r) {
            sink(dev, {r.status, std::function<void()>([] {})});
        };
    };
    auto check = [&answers]<class T>(std::function<void(const T &)> verify) -> ZorvalinCallback<T> {
        return [sink = answers.callback(), verify](const auto &dev, const ZorvalinResult<T> &r) {
            sink(dev, {r.status, std::function<void()>([verify, value = r.value] {
                           ASSERT_TRUE(value.has_value());
                           verify(*value);
                       })});
        };
    };
    auto u64 = [&](uint64_t v) { return check.operator()<uint64_t>([v](const uint64_t &r) { EXPECT_EQ(r, v); }); };
    struct Row {
        const char *name;
        std::function<bool(ZorvalinCDCDevice &)> call;
    };
    std::vector<Row> rows = {
        {"getRTC",
         [&](auto &dev) {
             return dev.getRTCAndNotify(
                 check.operator()<ZorvalinTime>([](const ZorvalinTime &r) { EXPECT_EQ(r.ticks(), 0x0102030405u); }));
         }},
        {"setRTC", [&](auto &dev) { return dev.setRTC(ZorvalinTime(77), none()); }},
        {"getDefaultUser",
         [&](auto &dev) {
             return dev.getDefaultUserAndNotify(
                 check.operator()<int64_t>([](const int64_t &r) { EXPECT_EQ(r, int64_t(0x80000001u)); }));
         }},
        {"setDefaultUser", [&](auto &dev) { return dev.setDefaultUser(9, none()); }},
        {"batteryValue", [&](auto &dev) { return dev.getBatteryValueAndNotify(u64(3987)); }},
        {"coreTemperature", [&](auto &dev) { return dev.getCoreTemperatureAndNotify(u64(31)); }},
        {"coreTemperatureValue", [&](auto &dev) { return dev.getCoreTemperatureValueAndNotify(u64(1234)); }},
        {"identify", [&](auto &dev) { return dev.identifyAndNotify(none()); }},
        {"factory", [&](auto &dev) { return dev.resetToFactoryDefaultAndNotify(none()); }},
        {"restart", [&](auto &dev) { return dev.restartAndNotify(none()); }},
        {"enterBSL", [&](auto &dev) { return dev.enterBSLAndNotify(none()); }},
        {"fwPartitionInfo",
         [&](auto &dev) {
             return dev.getFWPartitionInfoAndNotify(check.operator()<std::shared_ptr<ZorvalinPartitionInformation>>(
                 [](const std::shared_ptr<ZorvalinPartitionInformation> &info) {
                     ASSERT_TRUE(info);
                     EXPECT_EQ(info->partitionID(), 3u);
                 }));
         }},
        {"battery",
         [&](auto &dev) {
             return dev.getBatteryInformationsAndNotify(
                 check.operator()<ZorvalinBatteryInformations>([](const ZorvalinBatteryInformations &b) {
                     EXPECT_EQ(b.batteryLevel(), 100u);
                     EXPECT_TRUE(b.isCharging());
                 }));
         }},
        {"diagnostic",
         [&](auto &dev) {
             return dev.performDiagnosticAndNotify(
                 check.operator()<ZorvalinDiagnostic>([](const ZorvalinDiagnostic &r) { EXPECT_TRUE(r.passed); }));
         }},
        {"bluetooth",
         [&](auto &dev) {
             return dev.getBluetoothInformation(check.operator()<ZorvalinBluetoothInformation>(
                 [](const ZorvalinBluetoothInformation &r) { EXPECT_EQ(r.stackRevision(), "2.0"); }));
         }},
        {"coreInformation",
         [&](auto &dev) {
             return dev.getCoreDeviceInformation(check.operator()<ZorvalinCoreDeviceInformation>(
                 [](const ZorvalinCoreDeviceInformation &r) { EXPECT_EQ(r.model(), "2121"); }));
         }},
        {"coreStatus",
         [&](auto &dev) {
             return dev.getCoreDeviceStatus(check.operator()<ZorvalinCoreDeviceStatus>(
                 [](const ZorvalinCoreDeviceStatus &r) { EXPECT_EQ(r.uptime(), 16.0); }));
         }},
        {"listRecords",
         [&](auto &dev) {
             return dev.listRecordAndNotify(check.operator()<ZorvalinSDRange>([](const ZorvalinSDRange &range) {
                 EXPECT_EQ(range.startPage, 1u);
                 EXPECT_EQ(range.lastPage, 4u);
             }));
         }},
        {"findRecord",
         [&](auto &dev) {
             return dev.findRecordWithTime(
                 ZorvalinTime(3),
                 check.operator()<ZorvalinSDRange>([](const ZorvalinSDRange &r) { EXPECT_EQ(r.nPage, 3u); }));
         }},
        {"range",
         [&](auto &dev) {
             return dev.getSDCardRangeWithTime(ZorvalinTime(5), ZorvalinTime(9),
                                               check.operator()<ZorvalinSDRange>([](const ZorvalinSDRange &range) {
                                                   EXPECT_EQ(range.nPage, 3u);
                                                   EXPECT_EQ(range.startTime.ticks(), 5u);
                                               }));
         }},
        {"start", [&](auto &dev) { return dev.startRecorderAndNotify(none()); }},
        {"stop", [&](auto &dev) { return dev.stopRecorderAndNotify(none()); }},
        {"charger",
         [&](auto &dev) {
             return dev.getChargerStatusAndNotify(check.operator()<bool>([](const bool &r) { EXPECT_TRUE(r); }));
         }},
        {"setCharger", [&](auto &dev) { return dev.setChargerStatus(0, none()); }},
        {"page",
         [&](auto &dev) {
             return dev.getSDCardPage(2, check.operator()<std::vector<uint8_t>>([](const std::vector<uint8_t> &page) {
                 ASSERT_EQ(page.size(), 512u);
                 EXPECT_EQ(page[0], 0x0D);
                 EXPECT_EQ(page[1], 0x63);
             }));
         }},
        {"pageSum", [&](auto &dev) { return dev.getSDCardPageChkSum(2, u64(0x0D + 0x63)); }},
        {"erase", [&](auto &dev) { return dev.eraseSDCardAndNotify(none()); }},
    };
    for (auto &row : rows)
        ASSERT_TRUE(row.call(*d.device)) << row.name;
    ASSERT_TRUE(answers.waitFor(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        auto a = answers.at(i);
        EXPECT_EQ(a.status, 0);
        ASSERT_TRUE(a.value);
        (*a.value)();
    }
    d.emulator.withState([](EmulatedModuleState &s) {
        EXPECT_EQ(s.clock, 77u);
        EXPECT_EQ(s.defaultUser, 0u) << "factory reset after setting 9";
        EXPECT_EQ(s.identifyCount, 1);
        EXPECT_EQ(s.eraseCount, 1);
        EXPECT_EQ(s.charger, 0);
    });
    EXPECT_FALSE(d.device->writePartition(std::vector<uint8_t>(31), none()));
}

TEST(CommandSession, BackToBackCommandsRunOneAtATimeInCallOrder) {
    EmulatedDevice d;
    d.emulator.setPlanner([](const EmulatedQuery &, int index) {
        ReplyPlan plan;
        plan.delay = std::chrono::milliseconds(index % 2 ? 1 : 15);
        return plan;
    });
    Answers<int> answers;  // each answer carries the index of its call
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(d.device->getDefaultUserAndNotify(
            [i, sink = answers.callback()](const auto &dev, const ZorvalinResult<int64_t> &r) {
                sink(dev, {r.status, i});
            }));
    }
    ASSERT_TRUE(answers.waitFor(6));
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(answers.at(std::size_t(i)).status, 0);
        EXPECT_EQ(answers.at(std::size_t(i)).value, i);
    }
    // Every query was answered before the next arrived: 3 identity + 6 queries, none overlapping.
    EXPECT_EQ(d.emulator.receivedCount(), 9u);
}

TEST(CommandSession, ErrorReplyGivesNegatedModuleCode) {
    EmulatedDevice d;
    d.emulator.setPlanner([](const EmulatedQuery &q, int) {
        ReplyPlan plan;
        if (q.letter == 'H')
            plan.errorCode = 0x0105;
        return plan;
    });
    Answers<ZorvalinTime> read;
    Answers<> set;
    ASSERT_TRUE(d.device->getRTCAndNotify(read.callback()));
    ASSERT_TRUE(d.device->setRTC(ZorvalinTime(1), set.callback()));
    ASSERT_TRUE(read.waitFor(1));
    ASSERT_TRUE(set.waitFor(1));
    EXPECT_EQ(read.at(0).status, ZorvalinErrorBadRTCTime);
    EXPECT_EQ(set.at(0).status, -261);
    EXPECT_FALSE(read.at(0).value.has_value());
}

TEST(CommandSession, TimeOutsUseTheTableValuesAndEndWith4099) {
    std::mutex m;
    std::map<uint8_t, double> timeouts;
    ZorvalinCDCDevice::Options options;
    options.timeoutPolicy = shortTimeouts(60ms, 80ms);
    options.queryObserver = [&](const ZorvalinUSBQuery &q) {
        std::lock_guard lock(m);
        timeouts[uint8_t(q.type)] = q.timeout;
    };
    EmulatedDevice d(options);
    d.emulator.setPlanner([](const EmulatedQuery &q, int) {
        ReplyPlan plan;
        plan.drop = q.letter != 'I';
        return plan;
    });
    Answers<> answers;
    auto statusOf = [&answers]<class T>(T) {
        return [sink = answers.callback()](const auto &dev, const ZorvalinResult<T> &r) { sink(dev, {r.status}); };
    };
    ASSERT_TRUE(d.device->eraseSDCardAndNotify(answers.callback()));
    ASSERT_TRUE(d.device->performDiagnosticAndNotify(statusOf(ZorvalinDiagnostic{})));
    ASSERT_TRUE(d.device->getBatteryValueAndNotify(statusOf(uint64_t{})));
    ASSERT_TRUE(d.device->enterZVBSLAndNotify(answers.callback()));
    ASSERT_TRUE(answers.waitFor(4));
    for (auto &a : answers.all())
        EXPECT_EQ(a.status, ZorvalinErrorQueryTimeout);
    std::lock_guard lock(m);
    EXPECT_EQ(timeouts[ZorvalinQueryTypeEraseAll], 20.0);
    EXPECT_EQ(timeouts[ZorvalinQueryTypeDiag], 60.0);
    EXPECT_EQ(timeouts[ZorvalinQueryTypeRawBattVal], 2.0);
    EXPECT_EQ(timeouts[ZorvalinQueryTypeZVBSLInfo], 2.0);
}

TEST(CommandSession, UnplugMidQueryAnswersInFlightAndQueuedWith4098) {
    ZorvalinCDCDevice::Options options;
    options.timeoutPolicy = [](double s) { return std::chrono::microseconds(int64_t(s * 1e6)); };  // real 2 s
    EmulatedDevice d(options);
    ASSERT_TRUE(d.emulator.waitForQueries(3));
    // The module goes at the page read, once the test has queued the battery queries behind it.
    const auto gate = std::make_shared<ReplyGate>();
    d.emulator.setPlanner([gate](const EmulatedQuery &q, int) {
        ReplyPlan plan;
        plan.unplug = q.letter == 'G';
        if (plan.unplug)
            gate->hold();
        return plan;
    });
    Answers<std::vector<uint8_t>> page;
    Answers<uint64_t> answers;
    ASSERT_TRUE(d.device->getSDCardPage(1, page.callback()));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(d.device->getBatteryValueAndNotify(answers.callback()));
    gate->open();
    ASSERT_TRUE(page.waitFor(1));
    ASSERT_TRUE(answers.waitFor(3));
    EXPECT_EQ(page.at(0).status, ZorvalinErrorQueryDisconnected);
    for (auto &a : answers.all())
        EXPECT_EQ(a.status, ZorvalinErrorQueryDisconnected);
    EXPECT_FALSE(d.device->connected());
    Answers<> late;
    EXPECT_FALSE(d.device->identifyAndNotify(late.callback())) << "nothing is accepted once the port is gone";
    EXPECT_TRUE(d.device->waitUntilClosed(2000ms));
}

TEST(CommandSession, InstantReplyIsDeliveredAtOnce) {
    // With a time-out of 30 s, one reply that waited for it (a lost wake-up) takes longer than
    // twenty round trips take on any machine, however busy.
    static constexpr auto kTimeout = 30s;
    ZorvalinCDCDevice::Options options;
    options.timeoutPolicy = [](double) -> std::chrono::microseconds { return kTimeout; };
    EmulatedDevice d(options);
    Answers<> warm;
    ASSERT_TRUE(d.device->identifyAndNotify(warm.callback()));
    ASSERT_TRUE(warm.waitFor(1, kTimeout * 2));
    Answers<uint64_t> answers;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(d.device->getBatteryValueAndNotify(answers.callback()));
    ASSERT_TRUE(answers.waitFor(20, kTimeout * 2));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, kTimeout / 2) << "twenty replies must not wait for any time-out";
    for (auto &a : answers.all())
        EXPECT_EQ(a.status, 0);
}

TEST(CommandSession, LateReplyIsNotTakenAsTheNextAnswer) {
    ZorvalinCDCDevice::Options options;
    options.timeoutPolicy = shortTimeouts(150ms);
    EmulatedDevice d(options);
    ASSERT_TRUE(d.emulator.waitForQueries(3));
    auto image = std::vector<uint8_t>(512 * 8, 0);
    for (int p = 0; p < 8; ++p)
        image[std::size_t(p) * 512] = uint8_t(p);
    d.emulator.setSdImage(image, 0);
    d.emulator.setPlanner([](const EmulatedQuery &q, int) {
        ReplyPlan plan;
        if (q.letter == 'G' && q.parameters[0] == 5)
            plan.delay = 250ms;  // arrives after the 150 ms time-out, before page 6 is asked
        return plan;
    });
    Answers<std::vector<uint8_t>> answers;
    ASSERT_TRUE(d.device->getSDCardPage(5, answers.callback()));
    ASSERT_TRUE(answers.waitFor(1));
    // Page 5 times out, unless the machine was too busy to see its time-out before its answer
    // came: then that answer is its own. Either way, pages 6 and 7 get theirs.
    const auto five = answers.at(0);
    ASSERT_TRUE(five.status == 0 || five.status == ZorvalinErrorQueryTimeout) << five.status;
    if (five.status == 0) {
        EXPECT_EQ(five.value->at(0), 5);
    } else {  // the late page 5 has arrived, while no query waited
        ASSERT_TRUE(waitFor([&] { return d.device->unsolicitedReplyCount() > 0; }));
    }
    for (uint64_t p : {6, 7})
        ASSERT_TRUE(d.device->getSDCardPage(p, answers.callback()));
    ASSERT_TRUE(answers.waitFor(3));
    for (std::size_t i = 1; i < 3; ++i) {
        ASSERT_EQ(answers.at(i).status, 0);
        EXPECT_EQ(answers.at(i).value->at(0), uint8_t(5 + i));
    }
}

TEST(CommandSession, AnAnswerJustPastItsTimeOutIsNeverTakenByALaterQuery) {
    // Page reads whose answer comes 60 ms after the 250 ms time-out, queued back to back as a
    // page storer with retries does: the late answer is still on the wire when the next read is
    // written. Each answer with status 0 must carry its own page.
    static constexpr auto kTimeout = 250ms;
    // Whether a late answer is still taken, or a page times out, depends on how the machine
    // schedules the threads; that no answer carries another page does not.
    struct Case {
        const char *what;
        std::set<uint64_t> slow;
    } cases[] = {
        {"one slow page", {100}},
        {"every page slow", {100, 101, 102, 103}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EmulatedDevice d(withoutIdentity(kTimeout));
        std::vector<uint8_t> image(512 * 104, 0);
        for (std::size_t p = 0; p < 104; ++p)
            image[p * 512] = uint8_t(p);
        d.emulator.setSdImage(image, 0);
        d.emulator.setPlanner([slow = c.slow](const EmulatedQuery &q, int) {
            ReplyPlan plan;
            if (q.letter == 'G' && slow.count(leValue(q.parameters, 0, 4)))
                plan.delay = kTimeout + 60ms;
            return plan;
        });
        Answers<std::vector<uint8_t>> answers;
        for (uint64_t page = 100; page < 104; ++page)
            ASSERT_TRUE(d.device->getSDCardPage(page, answers.callback()));
        ASSERT_TRUE(answers.waitFor(4, 5000ms));
        for (std::size_t i = 0; i < 4; ++i) {
            const auto a = answers.at(i);
            EXPECT_TRUE(a.status == 0 || a.status == ZorvalinErrorQueryTimeout)
                << "page " << 100 + i << " status " << a.status;
            if (a.status == 0) {
                ASSERT_TRUE(a.value);
                EXPECT_EQ(a.value->at(0), uint8_t(100 + i)) << "page " << 100 + i << " answered with another page";
            }
        }
    }
}

TEST(CommandSession, ACancelledQueryNeverAnswersALaterOne) {
    // Another thread cancels the query in flight again and again while page reads follow one
    // another (each asked from the answer of the previous one, as a page storer asks), against a
    // module that answers every query late (past the time-out) or on time. The cancels land on
    // page reads, on the resynchronisations before them and in between; whatever their timing,
    // each read is answered once with a status a cancelled or timed-out read can have, an answer
    // with status 0 carries its own page, and once the cancels stop the pages come through.
    static constexpr auto kTimeout = 5ms;
    static constexpr uint32_t kReads = 300;
    struct Case {
        const char *what;
        std::chrono::microseconds cancelEvery;  // cancels this far apart; zero: at random 0-3 ms
        int lateEvery;                          // every n-th reply comes past the time-out (0: none)
    } cases[] = {
        {"cancels at random 0-3 ms, every third reply late", 0us, 3},
        {"cancels every 1 ms, every second reply late", 1000us, 2},
        {"cancels every 3 ms, every fourth reply late", 3000us, 4},
        {"cancels back to back, replies on time", 1us, 0},
        {"cancels at random 0-3 ms, every reply late", 0us, 1},
    };
    std::vector<uint8_t> image(512 * (kReads + 64), 0);
    for (uint32_t p = 0; p < kReads + 64; ++p)
        std::memcpy(&image[std::size_t(p) * 512], &p, sizeof p);
    const auto pageOf = [](const std::vector<uint8_t> &bytes) {
        uint32_t p = UINT32_MAX;
        if (bytes.size() == 512)
            std::memcpy(&p, bytes.data(), sizeof p);
        return p;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EmulatedDevice d(withoutIdentity(kTimeout));
        d.emulator.setSdImage(image, 0);
        const int lateEvery = c.lateEvery;
        d.emulator.setPlanner([lateEvery](const EmulatedQuery &, int index) {
            // The module's own working time: on time within 0-2 ms, late 1-4 ms past the time-out.
            const auto spread = std::chrono::microseconds((uint32_t(index) * 2654435761u >> 8) % 3000);
            ReplyPlan plan;
            plan.delay = lateEvery && index % lateEvery == 0 ? kTimeout + 1ms + spread : spread * 2 / 3;
            return plan;
        });

        std::mutex m;
        std::condition_variable cv;
        std::vector<std::pair<int64_t, uint32_t>> answers;  // per read: status, page carried
        std::vector<int> times(kReads, 0);
        std::function<void(uint32_t)> read = [&](uint32_t page) {
            ASSERT_TRUE(
                d.device->getSDCardPage(page, [&, page](const auto &, const ZorvalinResult<std::vector<uint8_t>> &r) {
                    {
                        std::lock_guard lock(m);
                        ++times[page];
                        answers.emplace_back(r.status, r.value ? pageOf(*r.value) : UINT32_MAX);
                        cv.notify_all();
                    }
                    if (page + 1 < kReads)
                        read(page + 1);
                }));
        };
        std::atomic<bool> cancelling{true};
        std::thread canceller([&, every = c.cancelEvery] {
            std::mt19937 rng(7);
            while (cancelling) {
                d.device->cancelQuery();
                std::this_thread::sleep_for(every.count() ? every : std::chrono::microseconds(rng() % 3000));
            }
        });
        read(0);
        {
            std::unique_lock lock(m);
            EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return answers.size() >= kReads; }));
        }
        cancelling = false;
        canceller.join();
        {
            std::lock_guard lock(m);
            ASSERT_EQ(answers.size(), std::size_t(kReads));
            for (uint32_t i = 0; i < kReads; ++i) {
                const auto [status, carried] = answers[i];
                EXPECT_EQ(times[i], 1) << "page " << i;
                EXPECT_TRUE(status == 0 || status == ZorvalinErrorQueryCancelled || status == ZorvalinErrorQueryTimeout)
                    << "page " << i << " status " << status;
                if (status == 0) {
                    EXPECT_EQ(carried, i) << "page " << i << " answered with the bytes of page " << carried;
                }
            }
        }

        // The module calms down: once what it still owes has come, every read gets its own page.
        d.emulator.setPlanner(nullptr);
        uint32_t inARow = 0;
        const auto giveUp = std::chrono::steady_clock::now() + 30s;
        for (uint32_t attempt = 0; inARow < 5 && std::chrono::steady_clock::now() < giveUp; ++attempt) {
            const uint32_t page = kReads + attempt % 64;
            Answers<std::vector<uint8_t>> again;
            ASSERT_TRUE(d.device->getSDCardPage(page, again.callback()));
            ASSERT_TRUE(again.waitFor(1));
            const auto a = again.at(0);
            if (a.status == 0) {
                EXPECT_EQ(pageOf(a.value.value_or(std::vector<uint8_t>{})), page);
            }
            inARow = a.status == 0 ? inARow + 1 : 0;
        }
        EXPECT_EQ(inARow, 5u) << "the device does not recover once the cancels stop";
    }
}

TEST(CommandSession, ATransportThatCannotHandReadingOverStillGetsEveryAnswer) {
    ModuleEmulator emulator;
    ASSERT_TRUE(emulator.start());
    std::vector<uint8_t> image(512 * 4, 0);
    for (std::size_t p = 0; p < 4; ++p)
        image[p * 512] = uint8_t(p);
    emulator.setSdImage(image, 0);
    emulator.setPlanner([](const EmulatedQuery &q, int) {
        ReplyPlan plan;
        plan.drop = q.letter == 'B';
        plan.unplug = q.letter == 'L';
        return plan;
    });
    auto device =
        deviceOver(std::make_shared<ReaderOnlyTransport>(emulator.path()), emulator.path(), 0x14300000, 100ms);
    ASSERT_TRUE(device);
    Answers<std::vector<uint8_t>> pages;
    Answers<uint64_t> numbers;  // the dropped raw battery value, then the unplug
    for (uint64_t p = 0; p < 4; ++p)
        ASSERT_TRUE(device->getSDCardPage(p, pages.callback()));
    ASSERT_TRUE(device->getBatteryValueAndNotify(numbers.callback()));
    ASSERT_TRUE(device->getBatteryInformationsAndNotify([sink = numbers.callback()](const auto &dev, const auto &r) {
        sink(dev, {r.status, std::nullopt});
    }));
    ASSERT_TRUE(pages.waitFor(4));
    ASSERT_TRUE(numbers.waitFor(2));
    for (std::size_t p = 0; p < 4; ++p) {
        ASSERT_EQ(pages.at(p).status, 0);
        EXPECT_EQ(pages.at(p).value->at(0), uint8_t(p));
    }
    EXPECT_EQ(numbers.at(0).status, ZorvalinErrorQueryTimeout);
    EXPECT_EQ(numbers.at(1).status, ZorvalinErrorQueryDisconnected);
    EXPECT_TRUE(device->waitUntilClosed(2000ms));
}

TEST(CommandSession, AReplyTheWorkerTookWhileTheReaderWokeForItIsNoUnplug) {
    // A late reply lands while the port's reader thread reads the line. Before that thread reads
    // it, the next query takes reading over, takes the reply off the line, is answered and hands
    // reading back: the reader thread then finds the line empty, which is no unplug.
    ModuleEmulator emulator;
    ASSERT_TRUE(emulator.start());
    emulator.setPlanner([](const EmulatedQuery &, int index) {
        ReplyPlan plan;
        if (index == 0)
            plan.delay = 150ms;  // well after the first query's time-out
        return plan;
    });
    auto gate = std::make_shared<ReaderGate>();
    std::atomic<int> releases{0};
    auto transport = std::make_shared<ReleaseWatchingTransport>(emulator.path(), gate->hook(), [&] {
        if (++releases == 2)  // the second query (and the resynchronisation before it) ended
            gate->open();
    });
    auto device = deviceOver(transport, emulator.path(), 0x14500000, 50ms);
    ASSERT_TRUE(device);
    gate->arm();
    Answers<uint64_t> values;
    ASSERT_TRUE(device->getBatteryValueAndNotify(values.callback()));
    ASSERT_TRUE(values.waitFor(1));
    EXPECT_EQ(values.at(0).status, ZorvalinErrorQueryTimeout);
    ASSERT_TRUE(gate->waitUntilHeldBack()) << "the late reply reached the line";
    ASSERT_TRUE(device->getBatteryValueAndNotify(values.callback()));
    ASSERT_TRUE(values.waitFor(2));
    EXPECT_EQ(values.at(1).status, 0);
    ASSERT_TRUE(waitFor([&] { return gate->polls() > 1 || !device->connected(); }));
    EXPECT_TRUE(device->connected());
    ASSERT_TRUE(device->getBatteryValueAndNotify(values.callback()));
    ASSERT_TRUE(values.waitFor(3));
    EXPECT_EQ(values.at(2).status, 0);
    EXPECT_EQ(values.at(2).value, 3987u);
    device->terminate();
    EXPECT_TRUE(device->waitUntilClosed(2000ms));
}

TEST(CommandSession, AfterACleanAnswerTheNextPacketGoesOutWithoutReadingTheLineFirst) {
    // While queries follow one another, the worker reads the line before a packet only when
    // something can wait there: once it has taken reading over, and after an exchange that saw
    // more than its own reply (here garbage before the fifth answer); not after a clean answer.
    ModuleEmulator emulator;
    ASSERT_TRUE(emulator.start());
    const auto gate = std::make_shared<ReplyGate>();
    emulator.setPlanner([gate](const EmulatedQuery &, int index) {
        ReplyPlan plan;
        if (index == 0)
            gate->hold();  // until every query is queued: they follow one another
        if (index == 4)
            plan.garbageBefore = {0x00, 0xFF, 'x'};
        return plan;
    });
    auto transport = std::make_shared<ReleaseWatchingTransport>(emulator.path(), nullptr, [] {});
    auto device = deviceOver(transport, emulator.path(), 0x14600000, 30s);
    ASSERT_TRUE(device);
    Answers<uint64_t> answers;
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(device->getBatteryValueAndNotify(answers.callback()));
    gate->open();
    ASSERT_TRUE(answers.waitFor(10, 60s));
    for (const auto &a : answers.all()) {
        EXPECT_EQ(a.status, 0);
        EXPECT_EQ(a.value, 3987u);
    }
    EXPECT_EQ(transport->readsNow.load(), 2) << "read first after taking reading over and after the garbage only";
    device->terminate();
    EXPECT_TRUE(device->waitUntilClosed(2000ms));
}

TEST(CommandSession, GarbageAndSplitRepliesStillFrame) {
    EmulatedDevice d;
    d.emulator.setSdImage(std::vector<uint8_t>(512 * 2, 0x0D), 0);
    d.emulator.setPlanner([](const EmulatedQuery &, int) {
        ReplyPlan plan;
        plan.garbageBefore = {0x00, '?', 'Z', 0x0D, 0xFF};
        plan.splitEvery = 100;
        return plan;
    });
    Answers<std::vector<uint8_t>> answers;
    ASSERT_TRUE(d.device->getSDCardPage(1, answers.callback()));
    ASSERT_TRUE(answers.waitFor(1));
    ASSERT_EQ(answers.at(0).status, 0);
    EXPECT_EQ(answers.at(0).value, std::vector<uint8_t>(512, 0x0D));
}

TEST(CommandSession, CancelEndsTheQueryInFlightWith4097) {
    EmulatedDevice d;
    ASSERT_TRUE(d.emulator.waitForQueries(3));
    d.emulator.setPlanner([](const EmulatedQuery &, int) {
        ReplyPlan plan;
        plan.drop = true;
        return plan;
    });
    Answers<uint64_t> answers;
    ASSERT_TRUE(d.device->getBatteryValueAndNotify(answers.callback()));
    ASSERT_TRUE(d.emulator.waitForQueries(4));
    d.device->cancelQuery();
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_EQ(answers.at(0).status, ZorvalinErrorQueryCancelled);
}

TEST(CommandSession, PartitionCommandsGiveTheirResults) {
    EmulatedDevice d;
    Answers<> a;                // every command, in call order (status only)
    Answers<uint64_t> numbers;  // open partition, size, tell, flag
    Answers<std::vector<uint8_t>> pages;
    // A callback of result type T that records the status in `a` and the value in `sink`.
    auto both = [&a]<class T>(Answers<T> &sink) {
        return [all = a.callback(), one = sink.callback()](const auto &dev, const ZorvalinResult<T> &r) {
            one(dev, r);
            all(dev, {r.status});
        };
    };
    std::vector<uint8_t> chunk(32);
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = uint8_t(0x0D + i);
    auto &dev = *d.device;
    ASSERT_TRUE(dev.openPartition(1, a.callback()));            // 0
    ASSERT_TRUE(dev.getPartitionAndNotify(both(numbers)));      // 1
    ASSERT_TRUE(dev.getPartitionSizeAndNotify(both(numbers)));  // 2
    ASSERT_TRUE(dev.erasePartitionAndNotify(a.callback()));     // 3
    ASSERT_TRUE(dev.seekPartition(0, a.callback()));            // 4
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(dev.writePartition(chunk, a.callback()));      // 5..20
    ASSERT_TRUE(dev.seekPartition(0, a.callback()));               // 21
    ASSERT_TRUE(dev.tellPartitionAndNotify(both(numbers)));        // 22
    ASSERT_TRUE(dev.readPartitionAndNotify(both(pages)));          // 23
    ASSERT_TRUE(dev.getFlaggedPartitionAndNotify(both(numbers)));  // 24
    ASSERT_TRUE(dev.closePartitionAndNotify(a.callback()));        // 25
    ASSERT_TRUE(a.waitFor(26));
    for (std::size_t i = 0; i < 26; ++i)
        EXPECT_EQ(a.at(i).status, 0) << "answer " << i;
    ASSERT_EQ(numbers.size(), 4u);
    EXPECT_EQ(numbers.at(0).value, 1u);
    EXPECT_GT(numbers.at(1).value.value_or(0), 0u);
    EXPECT_EQ(numbers.at(2).value, 0u);
    auto page = pages.at(0).value.value_or(std::vector<uint8_t>{});
    ASSERT_EQ(page.size(), 512u);
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), page.begin()));
    EXPECT_TRUE(numbers.at(3).value.has_value());
    auto sent = d.emulator.receivedQueries();
    EXPECT_EQ(sent.back().letter, '0');
    EXPECT_EQ(sent.back().parameters, std::vector<uint8_t>{255});
}
