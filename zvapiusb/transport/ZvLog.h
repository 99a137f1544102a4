#pragma once
// Library log: the system log (syslog) with the "zvapiusb" identity, printf-style.
// Set ZV_LOG_STDERR in a test environment to mirror the lines on standard error.

#include <cstdarg>

namespace zvapiusb {

/// Writes one line to the system log at the "info" level.
void zvLog(const char *format, ...) __attribute__((format(printf, 1, 2)));
/// Same as zvLog at the "warning" level.
void zvLogWarning(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace zvapiusb
