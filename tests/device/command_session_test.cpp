// The command session against the emulator: identity chain, every command's result, ordering,
// error replies, time-outs, unplug, lost wake-ups and late replies.

#include "tests/device/DeviceTestSupport.h"

#include "zvapiusb/firmware/ZorvalinPartitionInformation.h"
#include "zvapiusb/protocol/ZorvalinError.h"

#include <cstring>

#include <gtest/gtest.h>

using namespace zvapiusb;
using namespace zvtest;

namespace {

std::optional<ZorvalinInformations> waitIdentity(EmulatedDevice &d)
{
    // The three identity queries are the first ones; an empty command after them marks their end.
    Answers done;
    EXPECT_TRUE(d.device->identifyAndNotify(done.callback()));
    EXPECT_TRUE(done.waitFor(1));
    return d.device->deviceInformations();
}

} // namespace

TEST(CommandSession, IdentityChainReadsIdentityAndRevisions)
{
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

TEST(CommandSession, FailedRevisionGivesXXAndFailedInfoGivesNoIdentity)
{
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
        options.identityObserver = [&](const std::shared_ptr<ZorvalinCDCDevice> &, const std::optional<ZorvalinInformations> &i) {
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

TEST(CommandSession, EveryCommandGivesItsResult)
{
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
    using Cmd = std::function<bool(ZorvalinCDCDevice &, ZorvalinDeviceCallback)>;
    using Check = std::function<void(const std::any &)>;
    auto none = [](const std::any &r) { EXPECT_FALSE(r.has_value()); };
    auto u64 = [](uint64_t v) { return Check([v](const std::any &r) { ASSERT_TRUE(std::any_cast<uint64_t>(&r)); EXPECT_EQ(std::any_cast<uint64_t>(r), v); }); };
    struct Row {
        const char *name;
        Cmd call;
        Check check;
    };
    std::vector<Row> rows = {
        {"getRTC", [](auto &dev, auto cb) { return dev.getRTCAndNotify(cb); },
         [](const std::any &r) { EXPECT_EQ(std::any_cast<ZorvalinTime>(r).ticks(), 0x0102030405u); }},
        {"setRTC", [](auto &dev, auto cb) { return dev.setRTC(ZorvalinTime(77), cb); }, none},
        {"getDefaultUser", [](auto &dev, auto cb) { return dev.getDefaultUserAndNotify(cb); },
         [](const std::any &r) { EXPECT_EQ(std::any_cast<int64_t>(r), int64_t(0x80000001u)); }},
        {"setDefaultUser", [](auto &dev, auto cb) { return dev.setDefaultUser(9, cb); }, none},
        {"batteryValue", [](auto &dev, auto cb) { return dev.getBatteryValueAndNotify(cb); }, u64(3987)},
        {"coreTemperature", [](auto &dev, auto cb) { return dev.getCoreTemperatureAndNotify(cb); }, u64(31)},
        {"coreTemperatureValue", [](auto &dev, auto cb) { return dev.getCoreTemperatureValueAndNotify(cb); }, u64(1234)},
        {"identify", [](auto &dev, auto cb) { return dev.identifyAndNotify(cb); }, none},
        {"factory", [](auto &dev, auto cb) { return dev.resetToFactoryDefaultAndNotify(cb); }, none},
        {"restart", [](auto &dev, auto cb) { return dev.restartAndNotify(cb); }, none},
        {"enterBSL", [](auto &dev, auto cb) { return dev.enterBSLAndNotify(cb); }, none},
        {"fwPartitionInfo", [](auto &dev, auto cb) { return dev.getFWPartitionInfoAndNotify(cb); },
         [](const std::any &r) {
             auto info = std::any_cast<std::shared_ptr<ZorvalinPartitionInformation>>(r);
             ASSERT_TRUE(info);
             EXPECT_EQ(info->partitionID(), 3u);
         }},
        {"battery", [](auto &dev, auto cb) { return dev.getBatteryInformationsAndNotify(cb); },
         [](const std::any &r) {
             auto b = std::any_cast<ZorvalinBatteryInformations>(r);
             EXPECT_EQ(b.batteryLevel(), 100u);
             EXPECT_TRUE(b.isCharging());
         }},
        {"diagnostic", [](auto &dev, auto cb) { return dev.performDiagnosticAndNotify(cb); },
         [](const std::any &r) { EXPECT_TRUE(std::any_cast<ZorvalinDiagnostic>(r).passed); }},
        {"bluetooth", [](auto &dev, auto cb) { return dev.getBluetoothInformation(cb); },
         [](const std::any &r) { EXPECT_EQ(std::any_cast<ZorvalinBluetoothInformation>(r).stackRevision(), "2.0"); }},
        {"coreInformation", [](auto &dev, auto cb) { return dev.getCoreDeviceInformation(cb); },
         [](const std::any &r) { EXPECT_EQ(std::any_cast<ZorvalinCoreDeviceInformation>(r).model(), "2121"); }},
        {"coreStatus", [](auto &dev, auto cb) { return dev.getCoreDeviceStatus(cb); },
         [](const std::any &r) { EXPECT_EQ(std::any_cast<ZorvalinCoreDeviceStatus>(r).uptime(), 16.0); }},
        {"listRecords", [](auto &dev, auto cb) { return dev.listRecordAndNotify(cb); },
         [](const std::any &r) {
             auto range = std::any_cast<ZorvalinSDRange>(r);
             EXPECT_EQ(range.startPage, 1u);
             EXPECT_EQ(range.lastPage, 4u);
         }},
        {"findRecord", [](auto &dev, auto cb) { return dev.findRecordWithTime(ZorvalinTime(3), cb); },
         [](const std::any &r) { EXPECT_EQ(std::any_cast<ZorvalinSDRange>(r).nPage, 3u); }},
        {"range", [](auto &dev, auto cb) { return dev.getSDCardRangeWithTime(ZorvalinTime(5), ZorvalinTime(9), cb); },
         [](const std::any &r) {
             auto range = std::any_cast<ZorvalinSDRange>(r);
             EXPECT_EQ(range.nPage, 3u);
             EXPECT_EQ(range.startTime.ticks(), 5u);
         }},
        {"start", [](auto &dev, auto cb) { return dev.startRecorderAndNotify(cb); }, none},
        {"stop", [](auto &dev, auto cb) { return dev.stopRecorderAndNotify(cb); }, none},
        {"charger", [](auto &dev, auto cb) { return dev.getChargerStatusAndNotify(cb); },
         [](const std::any &r) { EXPECT_TRUE(std::any_cast<bool>(r)); }},
        {"setCharger", [](auto &dev, auto cb) { return dev.setChargerStatus(0, cb); }, none},
        {"page", [](auto &dev, auto cb) { return dev.getSDCardPage(2, cb); },
         [](const std::any &r) {
             auto page = std::any_cast<std::vector<uint8_t>>(r);
             ASSERT_EQ(page.size(), 512u);
             EXPECT_EQ(page[0], 0x0D);
             EXPECT_EQ(page[1], 0x63);
         }},
        {"pageSum", [](auto &dev, auto cb) { return dev.getSDCardPageChkSum(2, cb); }, u64(0x0D + 0x63)},
        {"erase", [](auto &dev, auto cb) { return dev.eraseSDCardAndNotify(cb); }, none},
    };
    Answers answers;
    for (auto &row : rows)
        ASSERT_TRUE(row.call(*d.device, answers.callback())) << row.name;
    ASSERT_TRUE(answers.waitFor(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        auto a = answers.at(i);
        EXPECT_EQ(a.status, 0);
        rows[i].check(a.result);
    }
    d.emulator.withState([](EmulatedModuleState &s) {
        EXPECT_EQ(s.clock, 77u);
        EXPECT_EQ(s.defaultUser, 0u) << "factory reset after setting 9";
        EXPECT_EQ(s.identifyCount, 1);
        EXPECT_EQ(s.eraseCount, 1);
        EXPECT_EQ(s.charger, 0);
    });
    EXPECT_FALSE(d.device->writePartition(std::vector<uint8_t>(31), answers.callback()));
}

TEST(CommandSession, BackToBackCommandsRunOneAtATimeInCallOrder)
{
    EmulatedDevice d;
    d.emulator.setPlanner([](const EmulatedQuery &, int index) {
        ReplyPlan plan;
        plan.delay = std::chrono::milliseconds(index % 2 ? 1 : 15);
        return plan;
    });
    Answers answers;
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(d.device->getDefaultUserAndNotify(answers.callback(), i));
    ASSERT_TRUE(answers.waitFor(6));
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(answers.at(std::size_t(i)).status, 0);
        EXPECT_EQ(std::any_cast<int>(answers.at(std::size_t(i)).userinfo), i);
    }
    // Every query was answered before the next arrived: 3 identity + 6 queries, none overlapping.
    EXPECT_EQ(d.emulator.receivedCount(), 9u);
}

TEST(CommandSession, ErrorReplyGivesNegatedModuleCode)
{
    EmulatedDevice d;
    d.emulator.setPlanner([](const EmulatedQuery &q, int) {
        ReplyPlan plan;
        if (q.letter == 'H')
            plan.errorCode = 0x0105;
        return plan;
    });
    Answers answers;
    ASSERT_TRUE(d.device->getRTCAndNotify(answers.callback()));
    ASSERT_TRUE(d.device->setRTC(ZorvalinTime(1), answers.callback()));
    ASSERT_TRUE(answers.waitFor(2));
    EXPECT_EQ(answers.at(0).status, ZorvalinErrorBadRTCTime);
    EXPECT_EQ(answers.at(1).status, -261);
    EXPECT_FALSE(answers.at(0).result.has_value());
}

TEST(CommandSession, TimeOutsUseTheTableValuesAndEndWith4099)
{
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
    Answers answers;
    ASSERT_TRUE(d.device->eraseSDCardAndNotify(answers.callback()));
    ASSERT_TRUE(d.device->performDiagnosticAndNotify(answers.callback()));
    ASSERT_TRUE(d.device->getBatteryValueAndNotify(answers.callback()));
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

TEST(CommandSession, UnplugMidQueryAnswersInFlightAndQueuedWith4098)
{
    EmulatedDevice d;
    ASSERT_TRUE(d.emulator.waitForQueries(3));
    d.emulator.setPlanner([](const EmulatedQuery &q, int) {
        ReplyPlan plan;
        plan.unplug = q.letter == 'G';
        return plan;
    });
    Answers answers;
    ASSERT_TRUE(d.device->getSDCardPage(1, answers.callback()));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(d.device->getBatteryValueAndNotify(answers.callback()));
    ASSERT_TRUE(answers.waitFor(4));
    for (auto &a : answers.all())
        EXPECT_EQ(a.status, ZorvalinErrorQueryDisconnected);
    EXPECT_FALSE(d.device->connected());
    EXPECT_FALSE(d.device->identifyAndNotify(answers.callback())) << "nothing is accepted once the port is gone";
    EXPECT_TRUE(d.device->waitUntilClosed(2000ms));
}

TEST(CommandSession, InstantReplyIsDeliveredAtOnce)
{
    ZorvalinCDCDevice::Options options;
    options.timeoutPolicy = [](double s) { return std::chrono::microseconds(int64_t(s * 1e6)); };  // real 2 s
    EmulatedDevice d(options);
    Answers warm;
    ASSERT_TRUE(d.device->identifyAndNotify(warm.callback()));
    ASSERT_TRUE(warm.waitFor(1));
    Answers answers;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(d.device->getBatteryValueAndNotify(answers.callback()));
    ASSERT_TRUE(answers.waitFor(20));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, 1000ms) << "twenty replies must not wait for any time-out";
    for (auto &a : answers.all())
        EXPECT_EQ(a.status, 0);
}

TEST(CommandSession, LateReplyIsNotTakenAsTheNextAnswer)
{
    ZorvalinCDCDevice::Options options;
    options.timeoutPolicy = shortTimeouts(60ms);
    EmulatedDevice d(options);
    ASSERT_TRUE(d.emulator.waitForQueries(3));
    auto image = std::vector<uint8_t>(512 * 8, 0);
    for (int p = 0; p < 8; ++p)
        image[std::size_t(p) * 512] = uint8_t(p);
    d.emulator.setSdImage(image, 0);
    d.emulator.setPlanner([](const EmulatedQuery &q, int) {
        ReplyPlan plan;
        if (q.letter == 'G' && q.parameters[0] == 5)
            plan.delay = 100ms;  // arrives after the 60 ms time-out, before page 6 is asked
        return plan;
    });
    Answers answers;
    ASSERT_TRUE(d.device->getSDCardPage(5, answers.callback()));
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_EQ(answers.at(0).status, ZorvalinErrorQueryTimeout);
    std::this_thread::sleep_for(80ms);  // the late page 5 is now in the decoder
    for (uint64_t p : {6, 7})
        ASSERT_TRUE(d.device->getSDCardPage(p, answers.callback()));
    ASSERT_TRUE(answers.waitFor(3));
    for (std::size_t i = 1; i < 3; ++i) {
        ASSERT_EQ(answers.at(i).status, 0);
        EXPECT_EQ(std::any_cast<std::vector<uint8_t>>(answers.at(i).result)[0], uint8_t(5 + i));
    }
}

TEST(CommandSession, GarbageAndSplitRepliesStillFrame)
{
    EmulatedDevice d;
    d.emulator.setSdImage(std::vector<uint8_t>(512 * 2, 0x0D), 0);
    d.emulator.setPlanner([](const EmulatedQuery &, int) {
        ReplyPlan plan;
        plan.garbageBefore = {0x00, '?', 'Z', 0x0D, 0xFF};
        plan.splitEvery = 100;
        return plan;
    });
    Answers answers;
    ASSERT_TRUE(d.device->getSDCardPage(1, answers.callback()));
    ASSERT_TRUE(answers.waitFor(1));
    ASSERT_EQ(answers.at(0).status, 0);
    EXPECT_EQ(std::any_cast<std::vector<uint8_t>>(answers.at(0).result), std::vector<uint8_t>(512, 0x0D));
}

TEST(CommandSession, CancelEndsTheQueryInFlightWith4097)
{
    EmulatedDevice d;
    ASSERT_TRUE(d.emulator.waitForQueries(3));
    d.emulator.setPlanner([](const EmulatedQuery &, int) {
        ReplyPlan plan;
        plan.drop = true;
        return plan;
    });
    Answers answers;
    ASSERT_TRUE(d.device->getBatteryValueAndNotify(answers.callback()));
    ASSERT_TRUE(d.emulator.waitForQueries(4));
    d.device->cancelQuery();
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_EQ(answers.at(0).status, ZorvalinErrorQueryCancelled);
}

TEST(CommandSession, PartitionCommandsGiveTheirResults)
{
    EmulatedDevice d;
    Answers a;
    std::vector<uint8_t> chunk(32);
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = uint8_t(0x0D + i);
    auto &dev = *d.device;
    ASSERT_TRUE(dev.openPartition(1, a.callback()));          // 0
    ASSERT_TRUE(dev.getPartitionAndNotify(a.callback()));      // 1
    ASSERT_TRUE(dev.getPartitionSizeAndNotify(a.callback()));  // 2
    ASSERT_TRUE(dev.erasePartitionAndNotify(a.callback()));    // 3
    ASSERT_TRUE(dev.seekPartition(0, a.callback()));           // 4
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(dev.writePartition(chunk, a.callback()));  // 5..20
    ASSERT_TRUE(dev.seekPartition(0, a.callback()));           // 21
    ASSERT_TRUE(dev.tellPartitionAndNotify(a.callback()));     // 22
    ASSERT_TRUE(dev.readPartitionAndNotify(a.callback()));     // 23
    ASSERT_TRUE(dev.getFlaggedPartitionAndNotify(a.callback())); // 24
    ASSERT_TRUE(dev.closePartitionAndNotify(a.callback()));    // 25
    ASSERT_TRUE(a.waitFor(26));
    for (std::size_t i = 0; i < 26; ++i)
        EXPECT_EQ(a.at(i).status, 0) << "answer " << i;
    EXPECT_EQ(std::any_cast<uint64_t>(a.at(1).result), 1u);
    EXPECT_GT(std::any_cast<uint64_t>(a.at(2).result), 0u);
    EXPECT_EQ(std::any_cast<uint64_t>(a.at(22).result), 0u);
    auto page = std::any_cast<std::vector<uint8_t>>(a.at(23).result);
    ASSERT_EQ(page.size(), 512u);
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), page.begin()));
    auto flagAnswer = a.at(24);
    EXPECT_TRUE(std::any_cast<uint64_t>(&flagAnswer.result));
    auto sent = d.emulator.receivedQueries();
    EXPECT_EQ(sent.back().letter, '0');
    EXPECT_EQ(sent.back().parameters, std::vector<uint8_t>{255});
}
