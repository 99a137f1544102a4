/*
 * Talks to the emulator's pty directly. open puts the descriptor in raw, non-blocking mode.
 * request writes one packet and polls and reads until the reply reaches its expected length or a
 * CR ends it. drain gathers whatever else arrives within a time window.
 */
#include "tests/support/emulator/RawModuleLink.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace zvtest {

RawModuleLink::~RawModuleLink() { close(); }

bool RawModuleLink::open(const std::string &path) {
    close();
    // Non-blocking, so a read never stalls past the deadline; poll does all the waiting.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        return false;
    termios tio{};
    tcgetattr(fd_, &tio);
    // Raw mode keeps the line discipline from echoing, buffering lines or translating CR, any of
    // which would corrupt binary replies.
    cfmakeraw(&tio);
    tcsetattr(fd_, TCSANOW, &tio);
    return true;
}

void RawModuleLink::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

std::vector<uint8_t> RawModuleLink::request(const std::vector<uint8_t> &packet, int payloadLength,
                                            std::chrono::milliseconds timeout) {
    std::vector<uint8_t> reply;
    if (fd_ < 0 || ::write(fd_, packet.data(), packet.size()) != ssize_t(packet.size()))
        return reply;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t buf[1024];
    for (;;) {
        // Two head bytes plus payload plus CR: a payload of 4 completes at 7 bytes; extra bytes
        // that came in the same read stay in the result.
        if (payloadLength > 0 && reply.size() >= std::size_t(payloadLength) + 3)
            return reply;
        if (payloadLength == 0 && reply.size() >= 3 && reply.back() == 0x0D)
            return reply;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return {};
        pollfd p{fd_, POLLIN, 0};
        // A poll that brings no data goes back to the deadline check above.
        if (::poll(&p, 1, int(left.count())) <= 0)
            continue;
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0)
            reply.insert(reply.end(), buf, buf + n);
        else if (n == 0)
            return {};
    }
}

std::vector<uint8_t> RawModuleLink::drain(std::chrono::milliseconds timeout) {
    std::vector<uint8_t> out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t buf[1024];
    while (fd_ >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) > 0) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0)
                break;
            out.insert(out.end(), buf, buf + n);
        }
    }
    return out;
}

}  // namespace zvtest
