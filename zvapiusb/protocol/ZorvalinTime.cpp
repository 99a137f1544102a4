/*
 * Converts device time in 1/256 s ticks to and from seconds as a double, system-clock time points,
 * 6-byte little-endian wire data and UTC text. Inputs below 1970 clamp to tick 0, and values
 * beyond 48 bits saturate to the distant future. Outputs the system clock cannot hold become
 * time_point::max().
 */
#include "zvapiusb/protocol/ZorvalinTime.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace zvapiusb {

namespace {
// One tick is exactly 3,906,250 ns.
constexpr uint64_t kNanosPerTick = 1'000'000'000ull / ZorvalinTime::kTicksPerSecond;
}  // namespace

ZorvalinTime ZorvalinTime::now() { return fromTimePoint(std::chrono::system_clock::now()); }

ZorvalinTime ZorvalinTime::dateWithZorvalinData(std::span<const uint8_t> bytes) {
    if (bytes.size() != kWireSize)
        return distantFuture();
    uint64_t v = 0;
    // Walks from the last byte down so byte 0 lands lowest: {0x00,0x01,0,0,0,0} gives 256 ticks,
    // which is one second.
    for (std::size_t i = kWireSize; i-- > 0;)
        v = (v << 8) | bytes[i];
    return dateWithZorvalinTime(v);
}

ZorvalinTime ZorvalinTime::fromSecondsSince1970(double seconds) {
    if (std::isnan(seconds))
        return distantFuture();
    // For example, 1.5 s becomes 384 ticks.
    const double t = seconds * double(kTicksPerSecond);
    if (t <= 0.0)
        return ZorvalinTime(0);  // before 1970: clamp, never wrap into a huge unsigned value
    // Positive infinity also ends here, since it is not below the threshold.
    if (t >= double(kDistantFutureTicks))
        return distantFuture();
    return ZorvalinTime(uint64_t(std::llround(t)));
}

ZorvalinTime ZorvalinTime::fromTimePoint(std::chrono::system_clock::time_point tp) {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
    if (ns <= 0)
        return ZorvalinTime(0);
    // Round half up without overflow near the top of the range.
    const uint64_t u = uint64_t(ns);
    const uint64_t q = u / kNanosPerTick, r = u % kNanosPerTick;
    // For example, 5,859,375 ns is 1.5 ticks: q=1, r=1,953,125, and r*2 equals kNanosPerTick, so
    // the result rounds up to 2.
    return ZorvalinTime(q + (r * 2 >= kNanosPerTick ? 1 : 0));
}

std::chrono::system_clock::time_point ZorvalinTime::toTimePoint() const {
    using namespace std::chrono;
    // Capping the ticks here keeps ticks_ * kNanosPerTick inside int64_t before the
    // multiplication.
    constexpr uint64_t maxTicks = uint64_t(std::numeric_limits<int64_t>::max()) / kNanosPerTick;
    if (isDistantFuture() || ticks_ > maxTicks)
        return system_clock::time_point::max();
    const nanoseconds ns(int64_t(ticks_ * kNanosPerTick));
    // This guards a system_clock duration whose range is narrower than that of nanoseconds.
    if (ns > duration_cast<nanoseconds>(system_clock::duration::max()))
        return system_clock::time_point::max();
    return system_clock::time_point(duration_cast<system_clock::duration>(ns));
}

std::array<uint8_t, ZorvalinTime::kWireSize> ZorvalinTime::zorvalinData() const {
    std::array<uint8_t, kWireSize> out{};
    writeZorvalinData(out.data());
    return out;
}

void ZorvalinTime::writeZorvalinData(uint8_t *dst) const {
    // Only the low 48 bits are written: 256 ticks give 00 01 00 00 00 00.
    for (std::size_t i = 0; i < kWireSize; ++i)
        dst[i] = uint8_t(ticks_ >> (8 * i));
}

std::string zorvalinFormatSecondsF(double seconds) {
    char buf[64];
    // to_chars ignores the locale, so 1.5 always gives "1.500000"; if it fails, the result is
    // "nan".
    const auto res = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 6);
    if (res.ec != std::errc())
        return "nan";
    return std::string(buf, res.ptr);
}

std::string ZorvalinTime::secondsString() const { return zorvalinFormatSecondsF(secondsSince1970()); }

std::string ZorvalinTime::description() const {
    if (isDistantFuture())
        return "4001-01-01 00:00:00 +0000";
    // Integer division drops the fraction, so 383 ticks print as second 1.
    const time_t secs = time_t(ticks_ / kTicksPerSecond);
    struct tm tmv {};
    if (!gmtime_r(&secs, &tmv))
        return "(invalid date)";
    char buf[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1.
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d +0000", (long long)tmv.tm_year + 1900,
                  tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return buf;
}

}  // namespace zvapiusb
