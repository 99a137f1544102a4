/*
 * Opens HID devices as streams of whole reports: either a hidraw node, whose report sizes come
 * from its descriptor, or a unix SOCK_SEQPACKET socket, whose sizes the caller gives. Both end in
 * FdHidTransport, which owns the descriptor, closes it on destruction and retries interrupted
 * reads and writes. The descriptor parser walks the items of a HID report descriptor and keeps the
 * global report size, count and id, with push and pop. It sums the bits that each input, output
 * and feature item declares, then turns the largest of each kind into bytes.
 */
#include "zvapiusb/transport/HidTransport.h"

#include "zvapiusb/transport/NodeOpen.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <map>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zvapiusb {

HidReportSizes hidReportSizesFromDescriptor(const std::uint8_t *d, std::size_t length) {
    struct Globals {
        std::uint32_t reportSize = 0;
        std::uint32_t reportCount = 0;
        std::uint32_t reportId = 0;
    };
    Globals g;
    // Holds saved globals for Push and Pop items. A Pop with nothing pushed leaves the current
    // globals unchanged.
    std::vector<Globals> stack;
    // bits per (kind, report id); kind 0 input, 1 output, 2 feature
    std::map<std::pair<int, std::uint32_t>, std::uint64_t> bits;
    bool numbered = false;

    std::size_t i = 0;
    while (i < length) {
        const std::uint8_t prefix = d[i];
        if (prefix == 0xFE) {  // long item: size, tag, data
            // A long item needs its prefix, size and tag bytes. The skip then moves past its
            // declared data size, so a size running past the end just ends the loop.
            if (i + 2 >= length)
                break;
            i += 3 + std::size_t(d[i + 1]);
            continue;
        }
        // The low two bits code the data size as 0, 1, 2 or 4 bytes; the code 3 means four bytes.
        const std::size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (i + 1 + size > length)
            break;
        std::uint32_t value = 0;
        for (std::size_t k = 0; k < size; ++k)
            value |= std::uint32_t(d[i + 1 + k]) << (8 * k);
        const int type = (prefix >> 2) & 3;
        const int tag = prefix >> 4;
        if (type == 1) {  // global
            // Global tags per the HID standard: 7 Report Size, 9 Report Count, 8 Report ID, 10
            // Push, 11 Pop.
            switch (tag) {
            case 7:
                g.reportSize = value;
                break;
            case 9:
                g.reportCount = value;
                break;
            case 8:
                g.reportId = value;
                numbered = true;
                break;
            case 10:
                stack.push_back(g);
                break;
            case 11:
                if (!stack.empty()) {
                    g = stack.back();
                    stack.pop_back();
                }
                break;
            default:
                break;
            }
        } else if (type == 0) {  // main
            // Main tags 8 Input, 9 Output and 11 Feature each add reportSize x reportCount bits to
            // the report id in force. Collections and other main items add nothing.
            int kind = tag == 8 ? 0 : tag == 9 ? 1 : tag == 11 ? 2 : -1;
            if (kind >= 0)
                bits[{kind, g.reportId}] += std::uint64_t(g.reportSize) * g.reportCount;
        }
        i += 1 + size;
    }

    HidReportSizes sizes;
    for (const auto &[key, count] : bits) {
        // Bits round up to bytes, plus one id byte once any Report ID item has appeared. Example:
        // an input of size 8 and count 63 under an id gives 504 bits, which is 63 bytes, 64 in
        // all. The largest report of each kind wins.
        const std::uint64_t bytes = (count + 7) / 8 + (numbered ? 1 : 0);
        std::uint64_t &slot = key.first == 0 ? sizes.input : key.first == 1 ? sizes.output : sizes.feature;
        if (bytes > slot)
            slot = bytes;
    }
    return sizes;
}

namespace {

// How long writeReport waits for the queue to drain before giving up.
constexpr int kWriteRoomTimeoutMs = 5000;

class FdHidTransport : public HidTransport {
public:
    FdHidTransport(int fd, HidReportSizes sizes, bool socket) : fd_(fd), sizes_(sizes), socket_(socket) {}
    ~FdHidTransport() override {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int fd() const override { return fd_; }
    HidReportSizes reportSizes() const override { return sizes_; }

    bool writeReport(const std::uint8_t *report, std::size_t length) override {
        for (;;) {
            // A socket whose peer vanished must fail the write, not raise SIGPIPE.
            const ssize_t n = socket_ ? ::send(fd_, report, length, MSG_NOSIGNAL) : ::write(fd_, report, length);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN) {  // non-blocking node with a full queue: wait for room
                pollfd p{fd_, POLLOUT, 0};
                // Once room appears, the same whole report is tried again. A timeout, a poll
                // error, or POLLERR or POLLHUP without POLLOUT ends the write with false.
                if (::poll(&p, 1, kWriteRoomTimeoutMs) == 1 && (p.revents & POLLOUT))
                    continue;
                return false;
            }
            // A short write counts as failure; nothing resends the rest.
            return n >= 0 && std::size_t(n) == length;
        }
    }

    ssize_t readReport(std::uint8_t *buffer, std::size_t capacity) override {
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, capacity);
            if (n < 0 && errno == EINTR)
                continue;
            // Returns 0, and -1 with EAGAIN, unchanged; only EINTR is retried.
            return n;
        }
    }

private:
    int fd_;
    HidReportSizes sizes_;
    bool socket_;
};

void setError(std::string *error, const std::string &text) {
    if (error)
        *error = text;
}

}  // namespace

std::unique_ptr<HidTransport> openHidrawTransport(const std::string &devnode, std::string *error) {
    // Opened non-blocking, so readReport returns -1 with EAGAIN instead of waiting, and full
    // queues go through the poll path in writeReport.
    const int fd = ::open(devnode.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        setError(error, devnode + ": " + std::strerror(errno));
        return nullptr;
    }
    int descSize = 0;
    hidraw_report_descriptor desc{};
    const bool sized = ::ioctl(fd, HIDIOCGRDESCSIZE, &descSize) == 0;
    if (!sized || descSize <= 0 || descSize > HID_MAX_DESCRIPTOR_SIZE) {
        // If the ioctl succeeded but gave a size outside 1..HID_MAX_DESCRIPTOR_SIZE, errno is set
        // here for the caller. A failed ioctl keeps its own errno.
        if (sized)
            errno = EINVAL;
        setError(error, devnode + ": cannot read the report descriptor size");
        closeKeepingErrno(fd);
        return nullptr;
    }
    desc.size = std::uint32_t(descSize);
    if (::ioctl(fd, HIDIOCGRDESC, &desc) < 0) {
        setError(error, devnode + ": cannot read the report descriptor");
        closeKeepingErrno(fd);
        return nullptr;
    }
    return std::make_unique<FdHidTransport>(fd, hidReportSizesFromDescriptor(desc.value, desc.size), false);
}

std::unique_ptr<HidTransport> makeSocketHidTransport(int fd, HidReportSizes sizes) {
    if (fd < 0)
        return nullptr;
    return std::make_unique<FdHidTransport>(fd, sizes, true);
}

std::unique_ptr<HidTransport> connectSocketHidTransport(const std::string &path, HidReportSizes sizes,
                                                        std::string *error) {
    sockaddr_un addr{};
    // The path and its terminating zero must both fit sun_path, so a path exactly sizeof(sun_path)
    // characters long is rejected; the copy below includes that zero.
    if (path.size() >= sizeof(addr.sun_path)) {
        setError(error, path + ": path too long");
        errno = ENAMETOOLONG;
        return nullptr;
    }
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        setError(error, std::string("socket: ") + std::strerror(errno));
        return nullptr;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) < 0) {
        setError(error, path + ": " + std::strerror(errno));
        closeKeepingErrno(fd);
        return nullptr;
    }
    return makeSocketHidTransport(fd, sizes);
}

}  // namespace zvapiusb
