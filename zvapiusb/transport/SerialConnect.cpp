#include "zvapiusb/transport/SerialConnect.h"

#include "zvapiusb/transport/ZvLog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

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
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        ::close(fd);
        return -2;
    }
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
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        ::close(fd);
        return -3;
    }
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
    if (path_.empty())
        return false;
    int fd = -1;
    for (int attempt = 0; attempt < options_.openAttempts; ++attempt) {
        fd = serialport_init(path_.c_str(), baudrate_);  // closes its own descriptor on -2/-3
        if (fd >= 0)
            break;
        if (attempt + 1 < options_.openAttempts)
            std::this_thread::sleep_for(options_.attemptPause);
    }
    if (fd < 0)
        return false;
    int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    wakeFd_ = wakeFd;
    stopReader_ = std::make_shared<std::atomic<bool>>(false);
    activated_ = true;
    auto self = shared_from_this();
    reader_ = std::thread([self, fd, wakeFd, stop = stopReader_] { self->readerLoop(fd, wakeFd, stop); });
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
    uint64_t one = 1;
    ssize_t w = ::write(wakeFd_, &one, sizeof one);
    (void)w;
    std::thread reader = std::move(reader_);
    int fd = fd_, wakeFd = wakeFd_;
    fd_ = wakeFd_ = -1;
    // Release the port mutex before waiting for the reader: a reader callback may itself need
    // the port (a hang-up closes it). Writes see the port inactive from here on.
    lock.unlock();
    if (reader.joinable()) {
        if (reader.get_id() == std::this_thread::get_id()) {
            // Called from a delegate callback: the reader checks its stop flag before it touches
            // the descriptors again, so they can be closed now.
            reader.detach();
        } else {
            reader.join();
        }
    }
    ::close(fd);
    ::close(wakeFd);
    lock.lock();
    return true;
}

bool SerialConnect::activated() const {
    std::lock_guard lock(mutex_);
    return activated_;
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

std::string SerialConnect::read() {
    std::lock_guard lock(mutex_);
    std::string out;
    if (!activated_)
        return out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, std::size_t(n));
    }
    return out;
}

void SerialConnect::readerLoop(int fd, int wakeFd, std::shared_ptr<std::atomic<bool>> stop) {
    pthread_setname_np(pthread_self(), "zv.sc.read");
    uint8_t buf[4096];
    bool hungUp = false;
    while (!stop->load()) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            hungUp = true;
            break;
        }
        if (stop->load() || fds[1].revents)
            break;
        if (fds[0].revents & POLLIN) {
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
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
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
