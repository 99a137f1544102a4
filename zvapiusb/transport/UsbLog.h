// Diagnostics of the device library: the system log and standard error, never the app's logger.
#pragma once

namespace zvapiusb {

// printf-style; one line per call (a trailing newline is added when missing).
void usbLog(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zvapiusb
