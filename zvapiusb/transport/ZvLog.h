#pragma once
// Library log: every line goes to the system log and to standard error, prefixed "zvapiusb: ",
// printf-style. The application's own logger is not used here.
//
// Threads: any thread may log; a sink is called on the logging thread, one line at a time.

#include "zvapiusb/protocol/ZvApiExport.h"

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <mutex>

namespace zvapiusb {

/// Writes one line to the system log at the "info" level.
ZVAPIUSB_EXPORT void zvLog(const char *format, ...) __attribute__((format(printf, 1, 2)));
/// Same as zvLog at the "warning" level.
ZVAPIUSB_EXPORT void zvLogWarning(const char *format, ...) __attribute__((format(printf, 1, 2)));

/// Receives every line (syslog priority, the formatted text without prefix or line end) in place
/// of the system log and standard error; an empty function restores them. For tests.
using ZvLogSink = std::function<void(int priority, const char *line)>;
ZVAPIUSB_EXPORT void setZvLogSink(ZvLogSink sink);

/// Keeps a noisy source from flooding the log: admits at most `lines` lines per `interval` and
/// counts the others. Thread-safe.
class ZVAPIUSB_EXPORT ZvLogLimiter {
public:
    explicit ZvLogLimiter(unsigned lines = 10, std::chrono::milliseconds interval = std::chrono::seconds(1))
        : lines_(lines), interval_(interval) {}
    /// True when a line may be logged now; otherwise the line is counted as held back.
    bool admit();
    /// The lines held back since the last call (and resets the count).
    uint64_t takeHeldBack();

private:
    std::mutex mutex_;
    const unsigned lines_;
    const std::chrono::milliseconds interval_;
    std::chrono::steady_clock::time_point windowStart_{};
    unsigned admitted_ = 0;
    uint64_t heldBack_ = 0;
};

}  // namespace zvapiusb
