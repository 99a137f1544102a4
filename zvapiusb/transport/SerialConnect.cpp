#include "zvapiusb/transport/SerialConnect.h"

#include "zvapiusb/transport/NodeOpen.h"
#include "zvapiusb/transport/ThreadJoiner.h"
#include "zvapiusb/transport/ZvLog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace zvapiusb {

namespace {

speed_t speedConstant(int speed) {
    switch (speed) {
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    case 460800:
        return B460800;
    case 921600:
        return B921600;
    default:
        return B115200;
    }
}

int64_t remainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : left.count();
}

}  // namespace

int serialport_init(const char *path, int speed) {
    int fd = ::open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // Closes the descriptor of a node that could not be set up; errno keeps the reason.
    const auto fail = [fd](int result) {
        closeKeepingErrno(fd);
        return result;
    };
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        return fail(-2);
    // Full raw mode: no input translation (ICRNL, INLCR, IGNCR, ISTRIP, IXON...), no output
    // processing, no canonical mode, echo or signals; 8 data bits, no parity, one stop bit.
    cfmakeraw(&tio);
    tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, speedConstant(speed));
    cfsetospeed(&tio, speedConstant(speed));
    if (tcsetattr(fd, TCSANOW, &tio) != 0)
        return fail(-3);
    if (ioctl(fd, TIOCEXCL) != 0)
        zvLogWarning("Could not open %s exclusively: %s", path, std::strerror(errno));
    tcflush(fd, TCIOFLUSH);
    return fd;
}

std::shared_ptr<SerialConnect> SerialConnect::serialConnectWithDeviceName(const std::string &path) {
    return serialConnectWithDeviceName(path, Options{});
}

std::shared_ptr<SerialConnect> SerialConnect::serialConnectWithDeviceName(const std::string &path, Options options) {
    return std::shared_ptr<SerialConnect>(new SerialConnect(path, options));
}

SerialConnect::SerialConnect(std::string path, Options options) : path_(std::move(path)), options_(options) {}

SerialConnect::~SerialConnect() {
    std::unique_lock lock(mutex_);
    desactivateLocked(lock);
}

bool SerialConnect::activate() {
    std::unique_lock lock(mutex_);
    if (activated_)
        desactivateLocked(lock);
    openError_ = 0;
    if (path_.empty())
        return false;
    int fd = -1;
    const auto outcome = retryNodeOpen(
        [&](int &error) {
            errno = 0;
            // Either closes its own descriptor on -2/-3.
            fd = options_.openPort ? options_.openPort(path_.c_str(), baudrate_)
                                   : serialport_init(path_.c_str(), baudrate_);
            error = fd >= 0 ? 0 : errno;
            return fd >= 0;
        },
        {options_.openAttempts, options_.attemptPause},
        [stop = options_.openStop](std::chrono::milliseconds pause) {
            std::mutex m;
            std::condition_variable_any paused;
            std::unique_lock lock(m);
            paused.wait_for(lock, stop, pause, [] { return false; });
            return !stop.stop_requested();
        });
    if (!outcome.opened) {
        openError_ = outcome.error;
        return false;
    }
    int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int nudgeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd < 0 || nudgeFd < 0) {
        for (int d : {fd, stopFd, nudgeFd})
            if (d >= 0)
                ::close(d);
        return false;
    }
    fd_ = fd;
    {
        std::lock_guard hold(holdMutex_);
        readFd_ = fd;
        stopFd_ = stopFd;
        nudgeFd_ = nudgeFd;
        held_ = false;
    }
    stopReader_ = std::make_shared<std::atomic<bool>>(false);
    activated_ = true;
    auto self = shared_from_this();
    reader_ =
        std::thread([self, fd, stopFd, nudgeFd, stop = stopReader_] { self->readerLoop(fd, stopFd, nudgeFd, stop); });
    return true;
}

bool SerialConnect::desactivate() {
    std::unique_lock lock(mutex_);
    return desactivateLocked(lock);
}

bool SerialConnect::desactivateLocked(std::unique_lock<std::mutex> &lock) {
    if (!activated_)
        return true;
    activated_ = false;
    stopReader_->store(true);
    std::thread reader = std::move(reader_);
    const int fd = fd_;
    fd_ = -1;
    int stopFd, nudgeFd;
    uint64_t one = 1;
    {
        std::lock_guard hold(holdMutex_);
        held_ = false;
        stopFd = stopFd_;
        nudgeFd = nudgeFd_;
        readFd_ = stopFd_ = nudgeFd_ = -1;
        // A holder waiting in readHeldUntil() with an eventfd of its own waits on that one alone
        // (besides the line); it stays open while the holder is registered here.
        if (holderWakeFd_ >= 0) {
            ssize_t w = ::write(holderWakeFd_, &one, sizeof one);
            (void)w;
        }
    }
    ssize_t w = ::write(stopFd, &one, sizeof one);
    (void)w;
    // Release the port mutex before waiting for the readers: a reader callback may itself need
    // the port (a hang-up closes it). Writes see the port inactive from here on.
    lock.unlock();
    {
        // A holder waiting in readHeldUntil() has been woken; the descriptors stay open until
        // every read beside the reader thread's has ended.
        std::unique_lock hold(holdMutex_);
        readsBesideReaderEnded_.wait(hold, [&] { return readsBesideReader_ == 0; });
    }
    if (reader.joinable()) {
        if (reader.get_id() == std::this_thread::get_id()) {
            // Called from a delegate callback (or the port went on its reader): the reader checks
            // its stop flag before it touches the descriptors again, so they can be closed now. It
            // ends once the callback has returned, and the library's joiner joins it then.
            ThreadJoiner::joinLater(std::move(reader));
        } else {
            reader.join();
        }
    }
    ::close(fd);
    ::close(stopFd);
    ::close(nudgeFd);
    lock.lock();
    return true;
}

bool SerialConnect::activated() const {
    std::lock_guard lock(mutex_);
    return activated_;
}

int SerialConnect::openError() const {
    std::lock_guard lock(mutex_);
    return openError_;
}

void SerialConnect::disconnected() { desactivate(); }

void SerialConnect::setBaudrate(int baudrate) {
    std::lock_guard lock(mutex_);
    baudrate_ = baudrate;
}

int SerialConnect::baudrate() const {
    std::lock_guard lock(mutex_);
    return baudrate_;
}

void SerialConnect::setDelegate(std::weak_ptr<SerialConnectProtocol> delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
}

int SerialConnect::sendSerialBytes(const uint8_t *bytes, std::size_t length) {
    std::lock_guard lock(mutex_);
    if (!activated_)
        return SerialWritePortGone;
    const auto deadline = std::chrono::steady_clock::now() + options_.writeTimeout;
    std::size_t done = 0;
    // Keep writing until the whole packet is on the line: a short write continues where it
    // stopped, so a packet is never cut in half by this side.
    while (done < length) {
        ssize_t n = ::write(fd_, bytes + done, length - done);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            int64_t left = remainingMs(deadline);
            if (left == 0)
                return SerialWriteTimedOut;
            int r = ::poll(&p, 1, int(left));
            if (r < 0 && errno != EINTR)
                return SerialWritePortGone;
            if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
                return SerialWritePortGone;
            continue;
        }
        zvLogWarning("Error writing data to %s: %s", path_.c_str(), n < 0 ? std::strerror(errno) : "no progress");
        return SerialWritePortGone;
    }
    return SerialWriteDone;
}

// A read of the line by a thread beside the reader thread: counted from entering until leaving,
// so that desactivate() closes no descriptor under it.
class SerialConnect::ReadBesideReader {
public:
    /// Enters when reading is held by the caller (`asHolder`) or not held by anyone (read()). A
    /// holder that will wait on an eventfd of its own gives it as `wakeFd`: closing the port
    /// writes it while the holder is inside.
    ReadBesideReader(SerialConnect &port, bool asHolder, int wakeFd = -1) : port_(port) {
        std::lock_guard hold(port_.holdMutex_);
        if (port_.held_ != asHolder || port_.readFd_ < 0)
            return;
        fd_ = port_.readFd_;
        stopFd_ = port_.stopFd_;
        if (!asHolder)
            ++port_.takenOver_;  // a poll of the reader's from before is stale
        if (wakeFd >= 0)
            port_.holderWakeFd_ = wakeFd;
        ++port_.readsBesideReader_;
    }
    ~ReadBesideReader() {
        if (fd_ < 0)
            return;
        std::lock_guard hold(port_.holdMutex_);
        port_.holderWakeFd_ = -1;
        if (--port_.readsBesideReader_ == 0)
            port_.readsBesideReaderEnded_.notify_all();
    }
    ReadBesideReader(const ReadBesideReader &) = delete;
    ReadBesideReader &operator=(const ReadBesideReader &) = delete;
    /// The line, or -1 when the port is closed or reading is not as the caller expects.
    int fd() const { return fd_; }
    int stopFd() const { return stopFd_; }

private:
    SerialConnect &port_;
    int fd_ = -1;
    int stopFd_ = -1;
};

HeldRead SerialConnect::readLine(int fd, uint8_t *buffer, std::size_t capacity, bool pollSaidReadable) {
    const ssize_t n = ::read(fd, buffer, capacity);
    if (n > 0)
        return {HeldRead::Bytes, std::size_t(n)};
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return {HeldRead::Nothing, 0};
    // In raw mode (VMIN = VTIME = 0) an empty line reads as 0 bytes: that is the end of the line
    // only after poll said it was readable. EIO is the end of the line.
    if (n == 0 && !pollSaidReadable)
        return {HeldRead::Nothing, 0};
    return {HeldRead::HungUp, 0};
}

std::string SerialConnect::read() {
    // The reader thread is not between taking bytes and handing them over, and polls again before
    // it reads: what its last poll saw may be taken here. A holder's bytes are its own. Like
    // the holder's reads, this never holds the port mutex, which a write may keep while it waits
    // for room.
    std::lock_guard read(readMutex_);
    const ReadBesideReader reading(*this, false);
    std::string out;
    if (reading.fd() < 0)
        return out;
    uint8_t buf[4096];
    for (HeldRead r; (r = readLine(reading.fd(), buf, sizeof buf, false)).outcome == HeldRead::Bytes;)
        out.append(reinterpret_cast<const char *>(buf), r.length);
    return out;
}

void SerialConnect::nudgeReaderLocked() {
    uint64_t one = 1;
    ssize_t w = ::write(nudgeFd_, &one, sizeof one);
    (void)w;
}

bool SerialConnect::holdReading() {
    std::lock_guard read(readMutex_);  // a chunk the reader has taken is handed over first
    std::lock_guard hold(holdMutex_);
    if (readFd_ < 0)
        return false;
    if (!held_) {
        held_ = true;
        ++takenOver_;
        nudgeReaderLocked();  // it stops polling the line at once
    }
    return true;
}

void SerialConnect::releaseReading() {
    std::lock_guard hold(holdMutex_);
    if (!held_)
        return;
    held_ = false;
    nudgeReaderLocked();
}

HeldRead SerialConnect::readHeldNow(uint8_t *buffer, std::size_t capacity) {
    const ReadBesideReader reading(*this, true);
    if (reading.fd() < 0)
        return {HeldRead::Closed, 0};
    return readLine(reading.fd(), buffer, capacity, false);
}

HeldRead SerialConnect::readHeldUntil(uint8_t *buffer, std::size_t capacity, int wakeFd,
                                      std::chrono::steady_clock::time_point deadline) {
    const ReadBesideReader reading(*this, true, wakeFd);
    if (reading.fd() < 0)
        return {HeldRead::Closed, 0};
    // Two descriptors: the line, and what ends the wait early. A caller's own eventfd stands for
    // the port's stop event too (closing writes it), so that the wait polls two, not three.
    const bool ownWake = wakeFd >= 0;
    pollfd fds[2] = {{reading.fd(), POLLIN, 0}, {ownWake ? wakeFd : reading.stopFd(), POLLIN, 0}};
    const auto left = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now()).count());
    const timespec timeout{time_t(left / 1000000000), long(left % 1000000000)};
    const int r = ::ppoll(fds, 2, &timeout, nullptr);
    if (r < 0)
        return {errno == EINTR ? HeldRead::Nothing : HeldRead::Closed, 0};
    if (r == 0)
        return {HeldRead::TimedOut, 0};
    if (fds[1].revents) {
        if (!ownWake)
            return {HeldRead::Closed, 0};
        std::lock_guard hold(holdMutex_);
        return {readFd_ < 0 ? HeldRead::Closed : HeldRead::Woken, 0};
    }
    if (!(fds[0].revents & POLLIN))
        return {HeldRead::HungUp, 0};
    return readLine(reading.fd(), buffer, capacity, true);
}

void SerialConnect::readerLoop(int fd, int stopFd, int nudgeFd, std::shared_ptr<std::atomic<bool>> stop) {
    pthread_setname_np(pthread_self(), "zv.sc.read");
    uint8_t buf[4096];
    bool hungUp = false;
    // The hand-over as this thread saw it: whether reading is held, and how often another thread
    // has taken the line.
    const auto handOver = [this] {
        std::lock_guard hold(holdMutex_);
        return std::pair(held_, takenOver_);
    };
    while (!stop->load()) {
        // While a holder reads, the line is left out of the poll: only stopping and the nudge
        // that hands reading back wake this thread.
        const auto seen = handOver();
        const bool leftAlone = seen.first;
        pollfd fds[3] = {{stopFd, POLLIN, 0}, {nudgeFd, POLLIN, 0}, {fd, POLLIN, 0}};
        int r = ::poll(fds, leftAlone ? 2 : 3, -1);
        if (readerPolled_)
            readerPolled_(r > 0 && !leftAlone && fds[2].revents);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            hungUp = true;
            break;
        }
        if (stop->load() || fds[0].revents)
            break;
        if (fds[1].revents) {
            uint64_t count;
            ssize_t n = ::read(nudgeFd, &count, sizeof count);
            (void)n;
        }
        if (leftAlone || !fds[2].revents)
            continue;
        std::unique_lock read(readMutex_);
        // Taken over since the poll (and perhaps handed back already): the holder reads, or has
        // read, what the poll saw. An empty line would read as 0 bytes, which is a hang-up only
        // when nobody else read the line in between: poll again first.
        if (handOver() != seen)
            continue;
        if (fds[2].revents & POLLIN) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                std::shared_ptr<SerialConnectProtocol> delegate;
                {
                    std::lock_guard lock(delegateMutex_);
                    delegate = delegate_.lock();
                }
                if (delegate)
                    delegate->SerialConnectDidReceivedData(*this, buf, std::size_t(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            hungUp = true;  // EOF or EIO: the line is gone
            break;
        }
        if (fds[2].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            hungUp = true;
            break;
        }
    }
    if (hungUp && !stop->load()) {
        zvLog("Serial port %s hung up; reading stops", path_.c_str());
        std::shared_ptr<SerialConnectProtocol> delegate;
        {
            std::lock_guard lock(delegateMutex_);
            delegate = delegate_.lock();
        }
        if (delegate)
            delegate->SerialConnectDidHangUp(*this);
    }
}

}  // namespace zvapiusb
