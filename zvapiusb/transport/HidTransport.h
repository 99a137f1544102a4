// One HID device seen as a stream of whole reports: a /dev/hidraw node on a real machine, one end
// of a SOCK_SEQPACKET socket pair in tests and under emulation (one message = one report).
#pragma once

// Threads: no callbacks; the owning hidDevice reads on its reader thread and writes on the thread
// that sends a report.

#include "zvapiusb/protocol/ZvApiExport.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

namespace zvapiusb {

// Largest report of each kind, in bytes, the report id byte included when the device numbers its
// reports (the same count IOKit calls MaxInputReportSize and friends). 0 means "none".
struct ZVAPIUSB_EXPORT HidReportSizes {
    std::uint64_t feature = 0;
    std::uint64_t input = 0;
    std::uint64_t output = 0;
};

// Reads the three largest report sizes from a HID report descriptor. Malformed or truncated items end
// the walk; whatever was complete by then counts.
ZVAPIUSB_EXPORT HidReportSizes hidReportSizesFromDescriptor(const std::uint8_t *descriptor, std::size_t length);

class ZVAPIUSB_EXPORT HidTransport {
public:
    virtual ~HidTransport() = default;

    // Readable (poll POLLIN) when an input report is waiting; POLLHUP/POLLERR once the device is gone.
    virtual int fd() const = 0;

    // Report sizes of the device, from its descriptor (hidraw) or as configured (socket).
    virtual HidReportSizes reportSizes() const = 0;

    // Sends one whole output report, report id first. true only when every byte went out.
    virtual bool writeReport(const std::uint8_t *report, std::size_t length) = 0;

    // Reads one input report, report id first, into buffer. Returns its length, 0 when the device has
    // gone, -1 on error (errno set; EAGAIN/EINTR when nothing is waiting).
    virtual ssize_t readReport(std::uint8_t *buffer, std::size_t capacity) = 0;
};

// Opens a /dev/hidrawN node read-write (non-blocking, close-on-exec) and reads its report sizes
// from the descriptor. nullptr on failure, with the reason in *error when given and errno set.
ZVAPIUSB_EXPORT std::unique_ptr<HidTransport> openHidrawTransport(const std::string &devnode,
                                                                  std::string *error = nullptr);

// Wraps one end of a SOCK_SEQPACKET socket (the transport owns and closes it).
ZVAPIUSB_EXPORT std::unique_ptr<HidTransport> makeSocketHidTransport(int fd, HidReportSizes sizes);

// Connects to a SOCK_SEQPACKET unix socket at path (the emulation source's HID sockets). nullptr on
// failure, with the reason in *error when given and errno set.
ZVAPIUSB_EXPORT std::unique_ptr<HidTransport> connectSocketHidTransport(const std::string &path, HidReportSizes sizes,
                                                                        std::string *error = nullptr);

}  // namespace zvapiusb
