#include "zvapiusb/transport/ZvLog.h"

#include <cstdio>
#include <syslog.h>

namespace zvapiusb {

namespace {

std::mutex &sinkMutex() {
    static std::mutex m;
    return m;
}

ZvLogSink &sink() {
    static ZvLogSink s;
    return s;
}

void logLine(int priority, const char *format, va_list args) {
    // The library never calls openlog(): the process's syslog identity belongs to the program.
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
    {
        std::lock_guard lock(sinkMutex());
        if (sink()) {
            sink()(priority, line);
            return;
        }
    }
    syslog(LOG_USER | priority, "zvapiusb: %s", line);
    std::fprintf(stderr, "zvapiusb: %s\n", line);
}

}  // namespace

void zvLog(const char *format, ...) {
    va_list args;
    va_start(args, format);
    logLine(LOG_INFO, format, args);
    va_end(args);
}

void zvLogWarning(const char *format, ...) {
    va_list args;
    va_start(args, format);
    logLine(LOG_WARNING, format, args);
    va_end(args);
}

void setZvLogSink(ZvLogSink s) {
    std::lock_guard lock(sinkMutex());
    sink() = std::move(s);
}

bool ZvLogLimiter::admit() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (now - windowStart_ >= interval_) {
        windowStart_ = now;
        admitted_ = 0;
    }
    if (admitted_ < lines_) {
        ++admitted_;
        return true;
    }
    ++heldBack_;
    return false;
}

uint64_t ZvLogLimiter::takeHeldBack() {
    std::lock_guard lock(mutex_);
    uint64_t n = heldBack_;
    heldBack_ = 0;
    return n;
}

}  // namespace zvapiusb
