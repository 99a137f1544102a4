#pragma once
// Library log: every line goes to the system log and to standard error, prefixed "zvapiusb: ",
// printf-style. The application's own logger is not used here.

#include <cstdarg>

namespace zvapiusb {

/// Writes one line to the system log at the "info" level.
void zvLog(const char *format, ...) __attribute__((format(printf, 1, 2)));
/// Same as zvLog at the "warning" level.
void zvLogWarning(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace zvapiusb
