/*
 * Emulates a module's processor in its USB boot loader behind a socket pair. attach() starts a
 * serving thread that reads one report at a time from its end, decodes the core command through
 * handle() and writes back a padded answer report. Device state (memory, mode, unlock flag,
 * counters and fault-injection switches) is shared between that thread and the test-facing setters
 * and getters under mutex_, while thread lifetime is kept under threadsMutex_. A command that
 * drops the device off the bus ends the serving loop, closes the socket and then calls the event
 * handler, which may re-attach from that same thread; stopThread() must therefore never join its
 * caller.
 */
#include "BslSimulator.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zvtest {

namespace {
// First byte of every report, in both directions.
constexpr std::uint8_t kReportId = 0x3F;
// Answer kinds: kData is followed by data bytes, kMessage by one status byte.
constexpr std::uint8_t kData = 0x3A;
constexpr std::uint8_t kMessage = 0x3B;
// The RAM BSL's version bytes must sit at kRamBslVersion, and LOAD PC must jump to kRamBslEntry
// for that RAM BSL to start.
constexpr std::uint32_t kRamBslVersion = 0x2500;
constexpr std::uint32_t kRamBslEntry = 0x2504;
// Compared with memory at kRamBslVersion before LOAD PC starts the RAM BSL.
constexpr std::uint8_t kRamBslVersionBytes[4] = {0x00, 0x05, 0x04, 0x34};
// Power-management control register; storeBytes watches writes to its high byte at kPmmCtl0 + 1.
constexpr std::uint32_t kPmmCtl0 = 0x0120;

// A status answer: the message kind followed by one status code.
std::vector<std::uint8_t> message(std::uint8_t code) { return {kMessage, code}; }
}  // namespace

// Memory below kFlashStart starts at zero and the code flash starts erased to 0xFF, which
// storeBytes' AND-only flash writes rely on.
BslSimulator::BslSimulator() : memory_(kMemorySize, 0) {
    std::fill(memory_.begin() + kFlashStart, memory_.end(), 0xFF);
}

BslSimulator::~BslSimulator() { stopThread(); }

// CRC-16 with polynomial 0x1021 and seed 0xFFFF, taking in each byte from its top bit; an empty
// range returns 0xFFFF.
std::uint16_t BslSimulator::crc(const std::uint8_t *data, std::size_t length) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= std::uint16_t(data[i]) << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? std::uint16_t((crc << 1) ^ 0x1021) : std::uint16_t(crc << 1);
    }
    return crc;
}

// Takes the thread and the stop descriptor out under threadsMutex_, then signals and joins outside
// the lock so that the serving thread can finish. When the serving thread itself calls this (an
// event handler re-attaching), it cannot join itself, so it is parked in retired_ and joined by a
// later call from another thread.
void BslSimulator::stopThread() {
    std::thread current;
    std::vector<std::thread> finished;
    int stopFd;
    {
        std::lock_guard lock(threadsMutex_);
        stopFd = stopFd_;
        stopFd_ = -1;
        if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id())
            retired_.push_back(std::move(thread_));  // re-plugged from the event handler: ends right after
        else
            current = std::move(thread_);
        // Only retired threads other than the caller are joined; the caller's own entry waits for
        // some other thread's call.
        for (auto it = retired_.begin(); it != retired_.end();) {
            if (it->get_id() != std::this_thread::get_id()) {
                finished.push_back(std::move(*it));
                it = retired_.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (current.joinable()) {
        const std::uint64_t one = 1;
        // Writing 1 to the eventfd makes it readable, which wakes the poll in serve and ends its
        // loop.
        [[maybe_unused]] ssize_t n = ::write(stopFd, &one, sizeof one);
        current.join();
    }
    for (std::thread &t : finished)
        t.join();
    // Closed only after the join, so the serving thread never polls a closed descriptor. A thread
    // that ended on its own after an event also left its descriptor open, and it is closed here.
    if (stopFd >= 0)
        ::close(stopFd);
    // Cleared even when nothing was attached; attach sets it again after its own stopThread call.
    attached_ = false;
}

// Returns the host end of a fresh socket pair, or -1 if none can be made. SOCK_SEQPACKET keeps
// message boundaries, so each recv in serve reads exactly one report.
int BslSimulator::attach() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) < 0)
        return -1;
    // Hosts open their nodes on threads of their own: two may plug in at once. The last one wins;
    // the device attached before it is unplugged.
    for (;;) {
        // stopThread gives up threadsMutex_ before joining, so another attach may start a thread
        // in that gap; the loop stops that thread as well rather than overwrite a joinable
        // std::thread, which would terminate.
        stopThread();
        std::lock_guard lock(threadsMutex_);
        if (thread_.joinable())
            continue;  // attached by another thread meanwhile
        // The new descriptor is captured by value, so the thread keeps polling its own one after
        // stopFd_ is replaced.
        stopFd_ = ::eventfd(0, EFD_CLOEXEC);
        attached_ = true;
        thread_ = std::thread([this, fd = fds[0], stop = stopFd_] { serve(fd, stop); });
        return fds[1];
    }
}

void BslSimulator::detach() { stopThread(); }

bool BslSimulator::attached() const { return attached_; }

// Serves one report per iteration: wait for data or the stop signal, decode, answer, and leave
// once a command has dropped the device off the bus.
void BslSimulator::serve(int fd, int stopFd) {
    std::vector<std::uint8_t> in(4096);
    std::optional<Event> event;
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // The stop signal wins over pending data, so reports still queued are not served.
        if (fds[1].revents)
            break;
        const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        // n == 0 means the host closed its end; any other receive error also ends service.
        if (n <= 0)
            break;  // the host closed its end
        std::vector<std::uint8_t> answer;
        bool silent;
        std::function<std::optional<std::vector<std::uint8_t>>(const std::vector<std::uint8_t> &)> filter;
        std::vector<std::uint8_t> cmd;
        {
            // Copied so the filter can run outside mutex_: the mutex is not recursive, so a filter
            // calling the simulator's locked getters would otherwise deadlock.
            std::lock_guard lock(mutex_);
            silent = silent_;
            filter = filter_;
        }
        // A report is counted once it has taken effect (under the lock its effect is made in), so
        // whoever sees the count also sees what the report wrote.
        if (in[0] != kReportId || n < 2) {
            std::lock_guard lock(mutex_);
            ++reports_;
            continue;  // not a BSL report: ignored
        }
        // A 10-byte report whose length byte claims 20 command bytes would need 22 bytes, so it
        // gets status 0x08 and nothing is read past the report.
        if (std::size_t(in[1]) + 2 > std::size_t(n)) {
            answer = message(0x08);  // the length byte claims more than the report holds
            std::lock_guard lock(mutex_);
            ++reports_;
        } else {
            // cmd takes exactly in[1] bytes after the two header bytes; any padding past them is
            // dropped.
            cmd.assign(in.begin() + 2, in.begin() + 2 + in[1]);
            std::lock_guard lock(mutex_);
            event = handle(cmd, answer);
            ++reports_;
        }
        // The filter sees only decoded, non-empty commands, and only after handle has applied
        // them, so it can change what the host reads back but not the device state.
        if (filter && !cmd.empty()) {
            if (auto replaced = filter(cmd))
                answer = *replaced;
        }
        if (!answer.empty() && !silent) {
            // Padded with zeros to at least kReportSize bytes; a longer answer makes a longer
            // report.
            std::vector<std::uint8_t> report(std::max(kReportSize, answer.size() + 2), 0);
            report[0] = kReportId;
            report[1] = std::uint8_t(answer.size());
            std::copy(answer.begin(), answer.end(), report.begin() + 2);
            [[maybe_unused]] ssize_t w = ::send(fd, report.data(), report.size(), MSG_NOSIGNAL);
        }
        // The answer is sent before the loop ends, so the host still reads the reply to a command
        // that drops the device.
        if (event)
            break;
    }
    ::close(fd);
    if (!event)
        return;
    // Cleared before the handler runs, so a handler checking attached() sees the device gone until
    // it attaches again.
    attached_ = false;  // dropped off the bus
    std::function<void(Event)> handler;
    {
        std::lock_guard lock(mutex_);
        handler = eventHandler_;
    }
    // Runs on this thread after the socket is closed and without mutex_, so the handler may call
    // attach, which parks this thread in retired_.
    if (handler)
        handler(*event);
}

// Runs under mutex_. Records each command byte and enforces the ROM subset before dispatching.
// Password, version and buffer-size requests work while locked; every other command needs a
// matching password first.
std::optional<BslSimulator::Event> BslSimulator::handle(const std::vector<std::uint8_t> &cmd,
                                                        std::vector<std::uint8_t> &answer) {
    std::optional<Event> event;
    if (cmd.empty())
        return event;
    const std::uint8_t code = cmd[0];
    commands_.push_back(code);
    const bool rom = mode_ == Mode::RomBsl;
    if (rom && code != 0x11 && code != 0x1B && code != 0x17) {
        answer = message(0x07);  // the ROM BSL knows only the loader subset
        return event;
    }
    // 24-bit little-endian address in bytes 1..3; call it only once cmd is known to hold them.
    auto address = [&cmd] { return std::uint32_t(cmd[1]) | std::uint32_t(cmd[2]) << 8 | std::uint32_t(cmd[3]) << 16; };
    const bool hasAddress = cmd.size() >= 4;

    switch (code) {
    case 0x11: {  // RX PASSWORD
        ++passwordAttempts_;
        // A password command is the code followed by 32 bytes, compared with memory at
        // kPasswordAddress.
        if (cmd.size() < 33) {
            answer = message(0x08);
            break;
        }
        // Checked before the comparison, so even the right password sends the device back to the
        // ROM BSL and off the bus.
        if (mode_ == Mode::RamBsl && ramFallsBack_) {
            answer = message(0x05);
            mode_ = Mode::RomBsl;
            unlocked_ = false;
            event = Event::RomBslRestarted;
            break;
        }
        const bool match = std::equal(cmd.begin() + 1, cmd.begin() + 33, memory_.begin() + kPasswordAddress);
        // The refuse flag fails a matching password as well, with the same mass erase as a wrong
        // one.
        if (match && !(mode_ == Mode::RamBsl && ramRefusesPassword_)) {
            unlocked_ = true;
            answer = message(0x00);
        } else {
            unlocked_ = false;
            massErase();  // a wrong password erases the code flash
            answer = message(0x05);
        }
        break;
    }
    case 0x19:  // TX BSL VERSION (unprotected)
        // Read from memory, so the answer reflects whatever bytes sit at kRamBslVersion, such as a
        // loaded RAM BSL image.
        answer = {kData};
        answer.insert(answer.end(), memory_.begin() + kRamBslVersion, memory_.begin() + kRamBslVersion + 4);
        break;
    case 0x1A:  // TX BUFFER SIZE (unprotected)
        answer = {kData, 0x04, 0x01};
        break;
    default:
        if (!unlocked_) {
            if (code != 0x1B)  // a fast block gets no answer, locked or not
                answer = message(0x04);
            break;
        }
        // Mass erase needs no address; every other protected command needs the code plus three
        // address bytes.
        if (!hasAddress && code != 0x15) {
            answer = message(0x08);
            break;
        }
        switch (code) {
        case 0x10:  // RX DATA BLOCK
        case 0x1B:  // RX DATA BLOCK FAST
            // The bytes after the address are data; storeBytes may raise a reset partway through
            // the block.
            storeBytes(address(), cmd.data() + 4, cmd.size() - 4, event);
            if (code == 0x10)
                answer = message(0x00);
            break;
        case 0x12: {  // ERASE SEGMENT
            // Rounded down to a 512-byte segment: 0x4A10 erases 0x4A00..0x4BFF. A segment below
            // kFlashStart is left unchanged but still answered with success.
            const std::uint32_t start = address() & ~0x1FFu;
            if (start >= kFlashStart && start < kMemorySize)
                std::fill(memory_.begin() + start, memory_.begin() + std::min(start + 512, kMemorySize), 0xFF);
            answer = message(0x00);
            break;
        }
        case 0x15:  // MASS ERASE
            massErase();
            answer = message(0x00);
            break;
        case 0x16: {  // CRC CHECK
            if (cmd.size() < 6) {
                answer = message(0x08);
                break;
            }
            const std::uint32_t a = address();
            const std::uint32_t length = std::uint32_t(cmd[4]) | std::uint32_t(cmd[5]) << 8;
            // Length is a 16-bit little-endian count; a range running past memory gets status 0x07
            // instead of a CRC.
            if (a + length > kMemorySize) {
                answer = message(0x07);
                break;
            }
            const std::uint16_t value = crc(memory_.data() + a, length);
            // Sent low byte first.
            answer = {kData, std::uint8_t(value & 0xFF), std::uint8_t(value >> 8)};
            break;
        }
        case 0x17: {  // LOAD PC: the BSL is left, no answer
            const std::uint32_t a = address();
            // Only a jump to the exact entry, with the expected version bytes already in place,
            // starts the RAM BSL; any other address runs the application.
            if (a == kRamBslEntry && std::equal(std::begin(kRamBslVersionBytes), std::end(kRamBslVersionBytes),
                                                memory_.begin() + kRamBslVersion)) {
                mode_ = Mode::RamBsl;
                event = Event::RamBslStarted;
            } else {
                mode_ = Mode::Application;
                event = Event::ApplicationStarted;
            }
            // Every mode change locks the loader again, so the new loader needs its own password.
            unlocked_ = false;
            break;
        }
        case 0x18: {  // TX DATA BLOCK
            if (cmd.size() < 6) {
                answer = message(0x08);
                break;
            }
            const std::uint32_t a = address();
            // Capped at kReportSize - 3 (61 bytes), so kData, the data and the two header bytes
            // fit in one 64-byte report.
            const std::uint32_t length =
                std::min<std::uint32_t>(std::uint32_t(cmd[4]) | std::uint32_t(cmd[5]) << 8, kReportSize - 3);
            if (a + length > kMemorySize) {
                answer = message(0x07);
                break;
            }
            answer = {kData};
            answer.insert(answer.end(), memory_.begin() + a, memory_.begin() + a + length);
            break;
        }
        default:
            answer = message(0x07);
        }
    }
    return event;
}

// Writes byte by byte and silently drops bytes past the end of memory.
void BslSimulator::storeBytes(std::uint32_t address, const std::uint8_t *data, std::size_t length,
                              std::optional<Event> &event) {
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint32_t a = address + std::uint32_t(i);
        if (a >= kMemorySize)
            break;
        if (a >= kFlashStart)
            memory_[a] &= data[i];  // flash only clears bits; erase sets them
        else
            memory_[a] = data[i];
        // PMMCTL0: a high byte other than the PMM password 0xA5 is a password violation, which the
        // chip answers with a brown-out reset; so is a correct password with PMMSWBOR or PMMSWPOR set.
        if (a == kPmmCtl0 + 1 && (data[i] != 0xA5 || (memory_[kPmmCtl0] & 0x0C))) {
            mode_ = Mode::Application;
            unlocked_ = false;
            event = Event::Reset;
            return;
        }
    }
}

// Counts every erase, from MASS ERASE or from a wrong password, and leaves memory below
// kFlashStart untouched.
void BslSimulator::massErase() {
    ++massErases_;
    std::fill(memory_.begin() + kFlashStart, memory_.end(), 0xFF);
}

BslSimulator::Mode BslSimulator::mode() const {
    std::lock_guard lock(mutex_);
    return mode_;
}

// Locks the loader too, as the mode changes inside handle do.
void BslSimulator::setMode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
    unlocked_ = false;
}

// Clamped to the end of memory; an address past it gives an empty vector.
std::vector<std::uint8_t> BslSimulator::read(std::uint32_t address, std::size_t length) const {
    std::lock_guard lock(mutex_);
    if (address >= kMemorySize)
        return {};
    length = std::min<std::size_t>(length, kMemorySize - address);
    return {memory_.begin() + address, memory_.begin() + address + length};
}

// Stores bytes as given, without the flash AND rule or the PMM check, so tests can set up any
// image.
void BslSimulator::write(std::uint32_t address, const std::vector<std::uint8_t> &bytes) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < bytes.size() && address + i < kMemorySize; ++i)
        memory_[address + i] = bytes[i];
}

void BslSimulator::setPassword(const std::array<std::uint8_t, 32> &password) {
    // The password is simply what memory holds at kPasswordAddress, so setting it is a plain write
    // there.
    write(kPasswordAddress, {password.begin(), password.end()});
}

void BslSimulator::setRamRefusesPassword(bool refuse) {
    std::lock_guard lock(mutex_);
    ramRefusesPassword_ = refuse;
}

void BslSimulator::setRamBslFallsBackOnPassword(bool fallBack) {
    std::lock_guard lock(mutex_);
    ramFallsBack_ = fallBack;
}

void BslSimulator::setSilent(bool silent) {
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

void BslSimulator::setAnswerFilter(
    std::function<std::optional<std::vector<std::uint8_t>>(const std::vector<std::uint8_t> &)> filter) {
    std::lock_guard lock(mutex_);
    filter_ = std::move(filter);
}

void BslSimulator::setEventHandler(std::function<void(Event)> handler) {
    std::lock_guard lock(mutex_);
    // serve copies the handler under mutex_ and calls it only after the device has left the bus.
    eventHandler_ = std::move(handler);
}

int BslSimulator::massErases() const {
    std::lock_guard lock(mutex_);
    return massErases_;
}

int BslSimulator::passwordAttempts() const {
    std::lock_guard lock(mutex_);
    return passwordAttempts_;
}

std::vector<std::uint8_t> BslSimulator::commandsSeen() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

// Counts every report received, ignored and malformed ones included.
std::size_t BslSimulator::reportsReceived() const {
    std::lock_guard lock(mutex_);
    return reports_;
}

std::string syntheticRamBslText() {
    // Appends bytes as uppercase hex, 16 to a line separated by spaces, with CR LF after each full
    // line and after the last byte.
    auto line = [](std::string &out, const std::vector<std::uint8_t> &bytes) {
        char hex[4];
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
            out += hex;
            out += (i % 16 == 15 || i + 1 == bytes.size()) ? "\r\n" : " ";
        }
    };
    // The block at 0x2500 holds the 4 version bytes plus 0x72 filler bytes, ending at 0x2575 just
    // before the next block starts.
    std::vector<std::uint8_t> code = {0x00, 0x05, 0x04, 0x34};  // version, then "code" up to 0x2576
    for (std::uint32_t a = 0x2504; a < 0x2576; ++a)
        code.push_back(std::uint8_t(a * 13));
    std::vector<std::uint8_t> tail;
    // 90 bytes loaded at 0x2576.
    for (int i = 0; i < 90; ++i)
        tail.push_back(std::uint8_t(0x5A ^ i));
    // Each block starts with an "@address" line, and a final "q" line ends the text.
    std::string out = "@2500\r\n";
    line(out, code);
    out += "@2576\r\n";
    line(out, tail);
    out += "@FFFE\r\n";
    line(out, {0xFF, 0xFF});  // leaves the erased vectors, so the erased-device password still holds
    out += "q\r\n";
    return out;
}

}  // namespace zvtest
