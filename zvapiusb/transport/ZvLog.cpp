#include "zvapiusb/transport/ZvLog.h"

#include <cstdio>
#include <syslog.h>

namespace zvapiusb {

namespace {

void logLine(int priority, const char *format, va_list args)
{
    // The library never calls openlog(): the process's syslog identity belongs to the program.
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
    syslog(LOG_USER | priority, "zvapiusb: %s", line);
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
