#include "zvapiusb/transport/ZvLog.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <syslog.h>

namespace zvapiusb {

namespace {

void logLine(int priority, const char *format, va_list args)
{
    static std::once_flag once;
    static bool mirror = false;
    std::call_once(once, [] {
        openlog("zvapiusb", LOG_PID, LOG_USER);
        mirror = std::getenv("ZV_LOG_STDERR") != nullptr;
    });
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
    syslog(priority, "%s", line);
    if (mirror)
        std::fprintf(stderr, "zvapiusb: %s\n", line);
}

} // namespace

void zvLog(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    logLine(LOG_INFO, format, args);
    va_end(args);
}

void zvLogWarning(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    logLine(LOG_WARNING, format, args);
    va_end(args);
}

} // namespace zvapiusb
