/*
 * Wraps one HID node: a reader thread polls the transport's descriptor together with an eventfd
 * that serves as the stop signal, and queues each report it reads in responses_ under mutex_,
 * waking waiters through arrived_. One constructor takes a transport that is already open and
 * starts reading at once. The other opens the node on the reader thread itself, retrying within
 * the given bounds, and records the outcome for opening(), nodeOpened() and openError().
 * usbWriteReport() clears the queue, writes one framed report and can wait for a reply. close()
 * signals the eventfd, joins the reader, marks the device gone and drops the transport under the
 * write lock.
 */
#include "zvapiusb/transport/hidDevice.h"

#include "zvapiusb/transport/ZvLog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace zvapiusb {

hidDevice::hidDevice(std::unique_ptr<HidTransport> transport, HidIdentity identity) : identity_(std::move(identity)) {
    if (!transport)
        return;
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // When the eventfd cannot be made or take() refuses the transport, no reader thread starts and
    // opened() stays false.
    if (stopFd_ < 0 || !take(std::move(transport)))
        return;
    reader_ = std::thread([this] { readerLoop(); });
}

hidDevice::hidDevice(Opener open, HidIdentity identity, NodeOpenRetry retry) : identity_(std::move(identity)) {
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) {
        openError_ = errno;
        zvLogWarning("Could not open HID device %s: no stop event: %s", identity_.devnode.c_str(),
                     std::strerror(openError_));
        return;
    }
    // Set before the thread starts, so opening() reads true from construction until openNode() has
    // finished.
    opening_ = true;
    reader_ = std::thread([this, open = std::move(open), retry] {
        if (openNode(open, retry))
            readerLoop();
    });
}

// A transport whose input, output and feature sizes are all zero is refused. Otherwise the
// transport and its sizes are stored, and both opened_ and nodeOpened_ are set.
bool hidDevice::take(std::unique_ptr<HidTransport> transport) {
    const HidReportSizes sizes = transport->reportSizes();
    if (sizes.input == 0 && sizes.output == 0 && sizes.feature == 0) {
        zvLog("HID device %s has no reports; not opened", identity_.devnode.c_str());
        return false;
    }
    std::lock_guard lock(mutex_);
    transport_ = std::move(transport);
    sizes_ = sizes;
    opened_ = true;
    nodeOpened_ = true;
    return true;
}

bool hidDevice::openNode(const Opener &open, NodeOpenRetry retry) {
    std::unique_ptr<HidTransport> transport;
    const NodeOpenOutcome outcome = retryNodeOpen(
        [&](int &error) {
            // errno is cleared first, so an opener that fails without setting errno records error
            // 0.
            errno = 0;
            transport = open ? open() : nullptr;
            error = transport ? 0 : errno;
            return transport != nullptr;
        },
        retry,
        [this](std::chrono::milliseconds pause) {
            // close() ends the pause at once.
            pollfd stop{stopFd_, POLLIN, 0};
            // Returns false when poll reports the stop eventfd readable, which ends the pause and
            // the retries at once.
            return ::poll(&stop, 1, int(pause.count())) != 1;
        });
    // take() can still refuse a node that opened but has no reports. In that case this returns
    // false with no warning here, since take() logs it.
    const bool opened = transport && take(std::move(transport));
    if (!outcome.opened && !outcome.calledOff)
        zvLogWarning("Could not open HID device: %s", nodeOpenFailure(identity_.devnode, outcome.error).c_str());
    std::lock_guard lock(mutex_);
    opening_ = false;
    openError_ = outcome.error;
    arrived_.notify_all();
    return opened;
}

hidDevice::~hidDevice() { close(); }

std::shared_ptr<hidDevice> hidDevice::hidDeviceWithHandle(std::unique_ptr<HidTransport> transport,
                                                          HidIdentity identity) {
    return std::make_shared<hidDevice>(std::move(transport), std::move(identity));
}

bool hidDevice::opened() const {
    std::lock_guard lock(mutex_);
    return opened_ && !gone_;  // a device that has left the bus is no longer open
}

bool hidDevice::opening() const {
    std::lock_guard lock(mutex_);
    return opening_;
}

bool hidDevice::nodeOpened() const {
    std::lock_guard lock(mutex_);
    return nodeOpened_;
}

int hidDevice::openError() const {
    std::lock_guard lock(mutex_);
    return openError_;
}

std::uint64_t hidDevice::lengthFeatureBuffer() const {
    std::lock_guard lock(mutex_);
    return sizes_.feature;
}

std::uint64_t hidDevice::lengthInputBuffer() const {
    std::lock_guard lock(mutex_);
    return sizes_.input;
}

std::uint64_t hidDevice::lengthOutputBuffer() const {
    std::lock_guard lock(mutex_);
    return sizes_.output;
}

// Two bytes of each output report carry the id and the length, and the length is one byte. An
// output size of 64 gives 62; a size of 1 gives 0.
std::size_t hidDevice::maxReportData() const {
    const std::uint64_t output = lengthOutputBuffer();
    if (output < 2)
        return 0;
    return std::min<std::uint64_t>(output - 2, 255);
}

void hidDevice::readerLoop() {
    // Holds at least 1024 bytes more than the input size, with a floor of 64: an input size of 32
    // gives 1088 bytes.
    std::vector<std::uint8_t> buffer(std::max<std::uint64_t>(lengthInputBuffer(), 64) + 1024);
    const int fd = transport_->fd();
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // The stop signal is checked before data, so close() ends the loop even while reports are
        // waiting.
        if (fds[1].revents)
            return;  // close() asked us to stop
        if (fds[0].revents & POLLIN) {
            const ssize_t n = transport_->readReport(buffer.data(), buffer.size());
            if (n > 0) {
                std::lock_guard lock(mutex_);
                responses_.emplace_back(buffer.begin(), buffer.begin() + n);
                arrived_.notify_all();
                continue;
            }
            // EAGAIN and EINTR are retried. A read of zero, or any other error, falls through to
            // the break and marks the device gone.
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
        } else if (!(fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
            continue;
        }
        break;  // end of stream or error: the device has gone
    }
    std::lock_guard lock(mutex_);
    // Makes opened() false and wakes a writer that is waiting for a reply.
    gone_ = true;
    arrived_.notify_all();
}

bool hidDevice::usbWriteReport(std::uint8_t reportId, const std::vector<std::uint8_t> &data,
                               std::vector<std::uint8_t> *response) {
    std::lock_guard writing(writeMutex_);
    std::uint64_t outputSize;
    {
        std::lock_guard lock(mutex_);
        // Cleared before every write, even one that is then refused, so a report from an earlier
        // request is never taken as this one's reply.
        responses_.clear();
        if (!opened_ || gone_)
            return false;
        outputSize = sizes_.output;
    }
    if (data.size() > maxReportData()) {
        zvLog("HID report refused: %zu data bytes, a report carries %zu", data.size(), maxReportData());
        return false;
    }
    // Padded with zeros to the output size. With an output size of 64 and 10 data bytes, the
    // report is the id, 10, the data, then 52 zeros.
    std::vector<std::uint8_t> report(std::max<std::size_t>(outputSize, data.size() + 2), 0);
    report[0] = reportId;
    report[1] = std::uint8_t(data.size());
    std::copy(data.begin(), data.end(), report.begin() + 2);
    if (!transport_->writeReport(report.data(), report.size()))
        return false;
    if (!response)
        return true;

    std::unique_lock lock(mutex_);
    // Waits up to replyTimeout_ for a report or for the device to go, then takes the newest report
    // queued.
    arrived_.wait_for(lock, replyTimeout_, [this] { return !responses_.empty() || gone_; });
    if (responses_.empty())
        return false;
    *response = std::move(responses_.back());
    responses_.pop_back();
    return true;
}

void hidDevice::setReplyTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(mutex_);
    replyTimeout_ = timeout;
}

// Only tells the delegate; the reader and the transport stay as they are.
void hidDevice::disconnected() {
    std::shared_ptr<HidDeviceProtocol> d = delegate();
    if (d)
        d->HidDeviceDidDisconnect(this);
}

void hidDevice::close() {
    // The eventfd write wakes the reader's poll, or its retry pause, before the join. The fd is
    // closed only after the join, because the reader still polls it until then.
    if (reader_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
        reader_.join();
    }
    if (stopFd_ >= 0) {
        ::close(stopFd_);
        stopFd_ = -1;
    }
    {
        // Wake a writer waiting for an answer before taking the write lock it holds.
        std::lock_guard lock(mutex_);
        opened_ = false;
        opening_ = false;
        gone_ = true;
        arrived_.notify_all();
    }
    // Taken only after gone_ is set, so a writer waiting for a reply returns and releases it. The
    // transport is then dropped with no write under way.
    std::lock_guard writing(writeMutex_);
    transport_.reset();
}

void hidDevice::setDelegate(std::weak_ptr<HidDeviceProtocol> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<HidDeviceProtocol> hidDevice::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

std::vector<std::vector<std::uint8_t>> hidDevice::responseArray() const {
    std::lock_guard lock(mutex_);
    return responses_;
}

}  // namespace zvapiusb
