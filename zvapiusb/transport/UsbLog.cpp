#include "zvapiusb/transport/UsbLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <syslog.h>

namespace zvapiusb {

void usbLog(const char *format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    syslog(LOG_INFO, "%s", line);
    const std::size_t n = std::strlen(line);
    std::fprintf(stderr, (n && line[n - 1] == '\n') ? "zvapiusb: %s" : "zvapiusb: %s\n", line);
}

}  // namespace zvapiusb
