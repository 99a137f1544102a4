#pragma once
// Device time: the module's clock value, an unsigned count of 1/256 s since 1970-01-01 00:00 UTC.
// On the USB wire it travels as its low 6 bytes, little-endian. This one value type carries
// device times and cloud time stamps end to end; it never goes through a millisecond type.
//
// Threads: a value type; no callbacks.

#include "zvapiusb/protocol/ZvApiExport.h"

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <span>
#include <string>

namespace zvapiusb {

class ZVAPIUSB_EXPORT ZorvalinTime {
public:
    /// Ticks per second of a device time.
    static constexpr uint64_t kTicksPerSecond = 256;
    /// The one tick value meaning "no time" (the distant future): all 48 wire bits set.
    /// Every other value of the type is below it, so it compares after every real date.
    static constexpr uint64_t kDistantFutureTicks = 0xFFFFFFFFFFFFull;
    /// The 64-bit all-ones raw value that the library's interfaces take as "no time".
    static constexpr uint64_t kNoTimeRawValue = ~uint64_t{0};
    /// Number of bytes of a device time on the wire.
    static constexpr std::size_t kWireSize = 6;

    /// 1970-01-01 00:00:00 UTC (tick 0).
    constexpr ZorvalinTime() = default;
    /// The given tick count; any count at or above kDistantFutureTicks is the distant future.
    constexpr explicit ZorvalinTime(uint64_t ticks)
        : ticks_(ticks >= kDistantFutureTicks ? kDistantFutureTicks : ticks) {}

    /// The "no time" value (distant future).
    static constexpr ZorvalinTime distantFuture() { return ZorvalinTime(kDistantFutureTicks); }
    /// The current time of the system clock, rounded to the nearest tick.
    static ZorvalinTime now();

    /// A date from a raw device-time value: the distant future for the 64-bit all-ones value,
    /// otherwise that many ticks after 1970 (values past 48 bits saturate to the distant future).
    static constexpr ZorvalinTime dateWithZorvalinTime(uint64_t value) {
        return value == kNoTimeRawValue ? distantFuture() : ZorvalinTime(value);
    }
    /// A date from wire bytes: exactly 6 bytes give the little-endian value b0 + b1*2^8 + ... + b5*2^40;
    /// any other length (empty included) gives the distant future.
    static ZorvalinTime dateWithZorvalinData(std::span<const uint8_t> bytes);
    /// Seconds since 1970 (may be fractional) rounded to the nearest tick, halves away from zero.
    /// A time before 1970 gives 0; NaN, infinity and times past the 48-bit range give the distant future.
    static ZorvalinTime fromSecondsSince1970(double seconds);
    /// A system-clock time rounded to the nearest tick; before 1970 gives 0.
    static ZorvalinTime fromTimePoint(std::chrono::system_clock::time_point tp);

    /// The raw device-time value (ticks since 1970) — the value sent to the module.
    constexpr uint64_t zorvalinTime() const { return ticks_; }
    /// Same as zorvalinTime(): the tick count.
    constexpr uint64_t ticks() const { return ticks_; }
    /// True for the "no time" value.
    constexpr bool isDistantFuture() const { return ticks_ == kDistantFutureTicks; }
    /// Seconds since 1970 as a double (ticks / 256; exact for every value of the type).
    constexpr double secondsSince1970() const { return double(ticks_) / double(kTicksPerSecond); }
    /// The time on the system clock; times it cannot hold (the distant future included) give
    /// std::chrono::system_clock::time_point::max().
    std::chrono::system_clock::time_point toTimePoint() const;
    /// The 6 wire bytes, little-endian (the low 48 bits of the value).
    std::array<uint8_t, kWireSize> zorvalinData() const;
    /// Writes the 6 wire bytes to dst (which must hold 6 bytes).
    void writeZorvalinData(uint8_t *dst) const;

    /// Seconds since 1970 formatted like printf's "%f" (six decimals), independent of the locale.
    std::string secondsString() const;
    /// "yyyy-MM-dd HH:mm:ss +0000" in UTC, whole seconds (fractions dropped);
    /// the distant future prints as "4001-01-01 00:00:00 +0000".
    std::string description() const;

    friend constexpr auto operator<=>(ZorvalinTime, ZorvalinTime) = default;

private:
    uint64_t ticks_ = 0;
};

/// Formats a double like printf's "%f" (six decimals) whatever the process locale is.
ZVAPIUSB_EXPORT std::string zorvalinFormatSecondsF(double seconds);

}  // namespace zvapiusb
