/*
 * Checks ZorvalinTime, a count of 1/256-second ticks since 1970 held in 48 bits. The tests cover
 * its 6-byte little-endian wire form and the all-ones value that marks no time (the distant
 * future). They also cover rounding and clamping when converting from seconds or system_clock
 * points, and text output that ignores the numeric locale.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <vector>

#include "zvapiusb/protocol/ZorvalinTime.h"

using namespace zvapiusb;
using namespace std::chrono;

TEST(ZorvalinTime, WireBytesRoundTripAtTheEdges) {
    // The edge values are zero, a full first byte, the first carry into the second byte, a
    // multi-byte pattern and the two largest 48-bit counts, the last of which is the no-time
    // marker.
    const uint64_t values[] = {0, 1, 255, 256, 0x0102030405ull, (1ull << 48) - 2, (1ull << 48) - 1};
    for (uint64_t v : values) {
        const auto t = ZorvalinTime::dateWithZorvalinTime(v);
        EXPECT_EQ(t.zorvalinTime(), v);
        const auto bytes = t.zorvalinData();
        EXPECT_EQ(ZorvalinTime::dateWithZorvalinData(bytes), t) << v;
        // The seconds form is exact, so it round-trips too.
        EXPECT_EQ(ZorvalinTime::fromSecondsSince1970(t.secondsSince1970()), t) << v;
    }
}

TEST(ZorvalinTime, WireBytesAreLittleEndianAndOnlySixMakeADate) {
    // The first byte is the least significant: 0x00 0x01 is 256 ticks, exactly one second.
    const std::vector<uint8_t> oneSecond = {0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(ZorvalinTime::dateWithZorvalinData(oneSecond).secondsSince1970(), 1.0);
    const std::vector<uint8_t> allOnes(6, 0xFF);
    EXPECT_EQ(ZorvalinTime::dateWithZorvalinData(allOnes).zorvalinTime(), (1ull << 48) - 1);
    const std::vector<uint8_t> five(5, 0x01), seven(7, 0x01);
    // Any length other than six yields the distant future rather than a partial or padded value.
    EXPECT_TRUE(ZorvalinTime::dateWithZorvalinData(five).isDistantFuture());
    EXPECT_TRUE(ZorvalinTime::dateWithZorvalinData(seven).isDistantFuture());
    EXPECT_TRUE(ZorvalinTime::dateWithZorvalinData({}).isDistantFuture());
    // Bytes come out low byte first, so 0x0605040302 starts with 0x02, and the unused sixth byte
    // is zero.
    EXPECT_EQ(ZorvalinTime(0x0605040302ull).zorvalinData(), (std::array<uint8_t, 6>{0x02, 0x03, 0x04, 0x05, 0x06, 0}));
}

TEST(ZorvalinTime, NoTimeIsTheLargestValue) {
    // Counts wider than 48 bits, such as all 64 bits set or 2^50, also read as the no-time marker.
    EXPECT_TRUE(ZorvalinTime::dateWithZorvalinTime(~uint64_t{0}).isDistantFuture());
    EXPECT_EQ(ZorvalinTime::distantFuture().zorvalinTime(), 0xFFFFFFFFFFFFull);
    EXPECT_TRUE(ZorvalinTime(1ull << 50).isDistantFuture());
    EXPECT_LT(ZorvalinTime((1ull << 48) - 2), ZorvalinTime::distantFuture());
    // The marker maps to the largest system_clock point instead of a real date.
    EXPECT_EQ(ZorvalinTime::distantFuture().toTimePoint(), system_clock::time_point::max());
}

TEST(ZorvalinTime, SecondsRoundToTheNearestTickAndClampBefore1970) {
    struct Case {
        double seconds;
        uint64_t ticks;
    };
    // Ticks are seconds times 256, rounded half away from zero: 0.002 s is 0.512 ticks and gives
    // 1, while 1/512 s is exactly 0.5 and also gives 1. Negative input clamps to 0, and huge or
    // infinite input saturates at the 48-bit maximum.
    const Case cases[] = {
        {0.002, 1},      // 0.512 ticks rounds up
        {0.001, 0},      // 0.256 ticks rounds down
        {1.0 / 512, 1},  // exactly half a tick rounds away from zero
        {1.0, 256},
        {-0.001, 0},
        {-1.0, 0},  // before 1970: clamped, never wrapped into a huge value
        {-1e30, 0},
        {1e30, 0xFFFFFFFFFFFFull},
        {std::numeric_limits<double>::infinity(), 0xFFFFFFFFFFFFull},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ZorvalinTime::fromSecondsSince1970(c.seconds).zorvalinTime(), c.ticks) << c.seconds;
    EXPECT_EQ(ZorvalinTime::fromSecondsSince1970(-std::numeric_limits<double>::infinity()).zorvalinTime(), 0u);
    // NaN has no order, so it gets the no-time value instead of zero.
    EXPECT_TRUE(ZorvalinTime::fromSecondsSince1970(std::nan("")).isDistantFuture());
}

TEST(ZorvalinTime, SystemClockConversionsRoundAndClamp) {
    const system_clock::time_point epoch{};
    EXPECT_EQ(ZorvalinTime::fromTimePoint(epoch + milliseconds(2)).zorvalinTime(), 1u);
    EXPECT_EQ(ZorvalinTime::fromTimePoint(epoch + milliseconds(1)).zorvalinTime(), 0u);
    // 1953125 ns is exactly half a tick (1e9 / 512), the rounding boundary; one nanosecond less
    // rounds down.
    EXPECT_EQ(ZorvalinTime::fromTimePoint(epoch + nanoseconds(1953125)).zorvalinTime(), 1u);
    EXPECT_EQ(ZorvalinTime::fromTimePoint(epoch + nanoseconds(1953124)).zorvalinTime(), 0u);
    // A day before 1970 clamps to zero instead of wrapping.
    EXPECT_EQ(ZorvalinTime::fromTimePoint(epoch - hours(24)).zorvalinTime(), 0u);
    // 1325376000 s is the start of 2012 (see the description below); the 77 extra ticks check that
    // the sub-second part survives the trip through system_clock.
    const ZorvalinTime t(1325376000ull * 256 + 77);
    EXPECT_EQ(ZorvalinTime::fromTimePoint(t.toTimePoint()), t);
    const auto now = ZorvalinTime::now();
    EXPECT_GT(now.zorvalinTime(), 1325376000ull * 256);
}

TEST(ZorvalinTime, FormattingIsLocaleIndependent) {
    const char *old = std::setlocale(LC_NUMERIC, nullptr);
    std::string saved = old ? old : "C";
    // A comma-decimal locale; whether or not it is installed, secondsString must print a point.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");  // may be missing; the result must not depend on it
    EXPECT_EQ(ZorvalinTime(256 * 1325376000ull + 128).secondsString(), "1325376000.500000");
    EXPECT_EQ(ZorvalinTime(0).secondsString(), "0.000000");
    std::setlocale(LC_NUMERIC, saved.c_str());
    // 255 ticks is 0.996 s, yet the text shows 00:00:00: description truncates to whole seconds
    // instead of rounding.
    EXPECT_EQ(ZorvalinTime(256 * 1325376000ull + 255).description(), "2012-01-01 00:00:00 +0000");
    EXPECT_EQ(ZorvalinTime(256).description(), "1970-01-01 00:00:01 +0000");
    // The no-time marker prints as a fixed far date rather than as a date derived from its tick
    // count.
    EXPECT_EQ(ZorvalinTime::distantFuture().description(), "4001-01-01 00:00:00 +0000");
}
