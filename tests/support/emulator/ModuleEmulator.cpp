/*
 * Emulates the module on a pseudo-terminal. start opens the pty and runs serve on its own thread,
 * which reads host bytes, parses queries with the command table and writes scheduled replies. Each
 * query is recorded and passed to an optional planner that may delay, split, drop, replace with an
 * error, or turn into an unplug; otherwise the handler for its letter answers it under
 * stateMutex_. Replies wait in pending_ with a due time and go out earliest first, while ioMutex_
 * guards the descriptors, the schedule and the recorded queries. unplug, or a planned unplug,
 * stops the loop and closes everything.
 */
#include "tests/support/emulator/ModuleEmulator.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace zvtest {

namespace {

// Installers registered here run in registration order for each emulator constructed afterwards.
std::vector<EmulatorCommandSet> &commandSets() {
    static std::vector<EmulatorCommandSet> sets;
    return sets;
}

std::mutex &commandSetsMutex() {
    static std::mutex m;
    return m;
}

// The command table as the module implements it: per letter, parameter bytes of a GET and of a
// SET, and reply payload of a GET and of a SET (-1 none, 0 to CR, else fixed length).
struct Row {
    uint8_t letter;
    int getParameters, setParameters;
    int getReply, setReply;
};
constexpr int kNo = -1, kCR = 0;
// For example 'G' takes 4 parameter bytes and answers 512 with no SET form, and 'H' answers 6
// bytes to a GET and takes 6 for a SET answered up to CR.
constexpr Row kRows[] = {
    {'J', kNo, 0, kNo, kCR}, {'G', 4, kNo, 512, kNo}, {'+', 4, kNo, 4, kNo},   {'Y', 12, kNo, 72, kNo},
    {',', 6, kNo, 20, kNo},  {'.', 0, kNo, 20, kNo},  {'I', 0, kNo, kCR, kNo}, {'&', 0, kNo, 2, kNo},
    {'H', 0, 6, 6, kCR},     {'L', 0, kNo, 1, kNo},   {'B', 0, kNo, 2, kNo},   {'-', 0, kNo, 1, kNo},
    {'/', 0, kNo, 2, kNo},   {'~', 0, kNo, kCR, kNo}, {'T', 0, kNo, 2, kNo},   {'R', kNo, 0, kNo, kCR},
    {'U', 0, 4, 4, kCR},     {'$', 0, kNo, 24, kNo},  {'^', 0, kNo, 8, kNo},   {'#', 0, kNo, kCR, kNo},
    {'F', kNo, 0, kNo, kCR}, {'<', kNo, 0, kNo, kCR}, {'0', 0, 1, 1, kCR},     {'1', 0, 4, 4, kCR},
    {'2', 0, 32, 512, kCR},  {'3', kNo, 0, kNo, kCR}, {'4', 0, kNo, 4, kNo},   {'5', 0, 1, 1, kCR},
    {'8', 0, kNo, 68, kNo},  {'9', 0, 0, 128, kNo},   {'s', kNo, 0, kNo, kCR}, {'t', kNo, 0, kNo, kCR},
    {'C', 0, 1, 1, kCR},
};

// A letter missing here makes parameterLength answer -1, so the parser skips the byte.
const Row *rowOf(uint8_t letter) {
    for (const auto &r : kRows)
        if (r.letter == letter)
            return &r;
    return nullptr;
}

}  // namespace

bool registerEmulatorCommandSet(EmulatorCommandSet installer) {
    std::lock_guard lock(commandSetsMutex());
    commandSets().push_back(installer);
    return true;
}

// Low byte first, higher bytes dropped: leBytes(0x0102, 2) gives {0x02, 0x01}.
std::vector<uint8_t> leBytes(uint64_t value, int count) {
    std::vector<uint8_t> out(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        out[std::size_t(i)] = uint8_t(value >> (8 * i));
    return out;
}

// Bytes past the end of the vector count as zero: {0x34, 0x12} read with count 4 gives 0x1234.
uint64_t leValue(const std::vector<uint8_t> &bytes, std::size_t offset, int count) {
    uint64_t v = 0;
    for (int i = 0; i < count && offset + std::size_t(i) < bytes.size(); ++i)
        v |= uint64_t(bytes[offset + std::size_t(i)]) << (8 * i);
    return v;
}

// -1 for a start byte other than '?' (GET) or '!' (SET), an unknown letter, or a form the table
// marks as absent.
int ModuleEmulator::parameterLength(uint8_t start, uint8_t letter) {
    const Row *r = rowOf(letter);
    if (!r || (start != '?' && start != '!'))
        return -1;
    return start == '!' ? r->setParameters : r->getParameters;
}

// Any start other than '!' is looked up as a GET.
int ModuleEmulator::replyLength(uint8_t start, uint8_t letter) {
    const Row *r = rowOf(letter);
    if (!r)
        return -1;
    return start == '!' ? r->setReply : r->getReply;
}

// The registry is copied first so its lock is not held while installers run and take stateMutex_.
ModuleEmulator::ModuleEmulator() {
    std::vector<EmulatorCommandSet> sets;
    {
        std::lock_guard lock(commandSetsMutex());
        sets = commandSets();
    }
    for (auto installer : sets)
        installer(*this);
}

ModuleEmulator::~ModuleEmulator() { unplug(); }

// Returns false when openpty fails; path_ is the slave name the host opens.
bool ModuleEmulator::start() {
    char name[128];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
        return false;
    // The emulator keeps the slave open too, so the master does not see a hang-up while the host
    // has not opened the port yet. The line discipline settings are left to the host.
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    // Writing to this eventfd interrupts the serving thread's ppoll.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    path_ = name;
    thread_ = std::thread([this] { serve(); });
    return true;
}

// Wakes the thread only when descriptors are open, joins it unless called from it, then closes;
// repeating it is harmless because closeLocked skips closed descriptors.
void ModuleEmulator::unplug() {
    {
        std::lock_guard lock(ioMutex_);
        if (stopping_ || master_ < 0) {
            stopping_ = true;
        } else {
            stopping_ = true;
            uint64_t one = 1;
            ssize_t w = ::write(wakeFd_, &one, sizeof one);
            (void)w;
        }
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
    std::lock_guard lock(ioMutex_);
    closeLocked();
}

void ModuleEmulator::closeLocked() {
    if (master_ >= 0)
        ::close(master_);
    if (slave_ >= 0)
        ::close(slave_);
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
    master_ = slave_ = wakeFd_ = -1;
    // Setting unplugged_ and notifying releases any waitForQueries caller.
    unplugged_ = true;
    queriesCv_.notify_all();
}

bool ModuleEmulator::unplugged() const {
    std::lock_guard lock(ioMutex_);
    return unplugged_;
}

void ModuleEmulator::setSdImage(std::vector<uint8_t> image, uint32_t recordedFirstPage) {
    std::lock_guard lock(stateMutex_);
    // Only whole pages count: a 5120-byte image with first page 3 records 7 pages, and a first
    // page at or past the end records none.
    uint32_t pages = uint32_t(image.size() / 512);
    state_.sdImage = std::move(image);
    state_.recordedFirstPage = recordedFirstPage;
    state_.recordedPageCount = pages > recordedFirstPage ? pages - recordedFirstPage : 0;
}

// fn runs under stateMutex_, as handlers do, so neither may call withState or setHandler, which
// take the same non-recursive mutex.
void ModuleEmulator::withState(const std::function<void(EmulatedModuleState &)> &fn) {
    std::lock_guard lock(stateMutex_);
    fn(state_);
}

void ModuleEmulator::setHandler(uint8_t letter, Handler handler) {
    std::lock_guard lock(stateMutex_);
    handlers_[letter] = std::move(handler);
}

void ModuleEmulator::setPlanner(Planner planner) {
    std::lock_guard lock(ioMutex_);
    planner_ = std::move(planner);
}

void ModuleEmulator::setTurnaround(std::chrono::microseconds delay) {
    std::lock_guard lock(ioMutex_);
    turnaround_ = delay;
}

void ModuleEmulator::setFrameInterval(std::chrono::microseconds interval) {
    std::lock_guard lock(ioMutex_);
    frameInterval_ = interval;
}

void ModuleEmulator::setNoise(NoiseSource chunk, std::chrono::microseconds interval) {
    std::lock_guard lock(ioMutex_);
    noise_ = std::move(chunk);
    noiseInterval_ = interval;
    // Due now, so the first chunk goes out at the next wake.
    noiseDue_ = std::chrono::steady_clock::now();
    if (wakeFd_ >= 0) {
        // Wake the serving thread so that it notices at once (it reads the counter back).
        uint64_t one = 1;
        ssize_t w = ::write(wakeFd_, &one, sizeof one);
        (void)w;
    }
}

uint64_t ModuleEmulator::noiseBytesWritten() const {
    std::lock_guard lock(ioMutex_);
    return noiseBytes_;
}

std::vector<EmulatedQuery> ModuleEmulator::receivedQueries() const {
    std::lock_guard lock(ioMutex_);
    return received_;
}

std::size_t ModuleEmulator::receivedCount() const {
    std::lock_guard lock(ioMutex_);
    return received_.size();
}

// False on timeout, or when the emulator is unplugged before n queries arrived.
bool ModuleEmulator::waitForQueries(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(ioMutex_);
    return queriesCv_.wait_for(lock, timeout, [&] { return received_.size() >= n || unplugged_; }) &&
           received_.size() >= n;
}

void ModuleEmulator::serve() {
    prctl(PR_SET_TIMERSLACK, 1UL);  // wake on time: replies are timed to the microsecond
    uint8_t buf[4096];
    for (;;) {
        timespec timeout{};
        timespec *timeoutPtr = nullptr;
        int master, wake;
        {
            std::lock_guard lock(ioMutex_);
            if (stopping_)
                break;
            master = master_;
            wake = wakeFd_;
            // The nearest deadline among pending replies and noise bounds the wait; with neither,
            // ppoll waits for input or a wake.
            std::optional<std::chrono::steady_clock::time_point> next;
            if (!pending_.empty())
                next = std::min_element(pending_.begin(), pending_.end(), [](const Pending &a, const Pending &b) {
                           return a.due < b.due;
                       })->due;
            if (noise_ && (!next || noiseDue_ < *next))
                next = noiseDue_;
            if (next) {
                auto left =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(*next - std::chrono::steady_clock::now())
                        .count();
                if (left < 0)
                    left = 0;
                timeout.tv_sec = left / 1000000000;
                timeout.tv_nsec = left % 1000000000;
                timeoutPtr = &timeout;
            }
        }
        pollfd fds[2] = {{master, POLLIN, 0}, {wake, POLLIN, 0}};
        int r = ::ppoll(fds, 2, timeoutPtr, nullptr);
        if (r < 0 && errno != EINTR)
            break;
        // Reading the eventfd resets its counter so it stops reporting ready.
        if (fds[1].revents) {
            uint64_t count;
            ssize_t rd = ::read(wake, &count, sizeof count);
            (void)rd;
            std::lock_guard lock(ioMutex_);
            if (stopping_)
                break;
        }
        if (fds[0].revents & POLLIN) {
            // input_ is touched only by this thread, so it needs no lock.
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) {
                input_.insert(input_.end(), buf, buf + n);
                parseInput();
            }
        }
        // Write what is due, earliest first.
        for (;;) {
            Pending p;
            {
                std::lock_guard lock(ioMutex_);
                if (stopping_ || pending_.empty())
                    break;
                // Each due reply is taken under the lock and written outside it, so other threads
                // are not blocked during slow writes.
                auto it = std::min_element(pending_.begin(), pending_.end(),
                                           [](const Pending &a, const Pending &b) { return a.due < b.due; });
                if (it->due > std::chrono::steady_clock::now())
                    break;
                p = std::move(*it);
                pending_.erase(it);
            }
            // A planned unplug closes everything from this thread and ends it; replies still
            // pending are never written.
            if (p.unplug) {
                std::lock_guard lock(ioMutex_);
                stopping_ = true;
                closeLocked();
                return;
            }
            writeAll(p.bytes, p.splitEvery, p.splitPause);
        }
        writeNoiseIfDue();
    }
}

// The source runs outside the lock, and the next chunk is due one interval after now, not after
// the previous due time.
void ModuleEmulator::writeNoiseIfDue() {
    NoiseSource source;
    {
        std::lock_guard lock(ioMutex_);
        const auto now = std::chrono::steady_clock::now();
        if (stopping_ || !noise_ || noiseDue_ > now)
            return;
        source = noise_;
        noiseDue_ = now + noiseInterval_;
    }
    auto bytes = source();
    writeAll(bytes, 0, {});
    std::lock_guard lock(ioMutex_);
    noiseBytes_ += bytes.size();
}

// Scans for '?' or '!', takes the fixed parameter length from the table and requires a CR right
// after it: "?G" plus 4 bytes plus CR is 7 bytes, and a 0x0D among the parameters does not end the
// query.
void ModuleEmulator::parseInput() {
    std::size_t pos = 0;
    while (pos < input_.size()) {
        uint8_t start = input_[pos];
        if (start != '?' && start != '!') {
            ++pos;
            continue;
        }
        // The letter is needed before the length is known, so a lone start byte waits for more
        // input.
        if (input_.size() - pos < 2)
            break;
        int plen = parameterLength(start, input_[pos + 1]);
        if (plen < 0) {
            ++pos;
            continue;
        }
        std::size_t need = 2 + std::size_t(plen) + 1;
        if (input_.size() - pos < need)
            break;
        // Skipping only the start byte lets a '?' or '!' inside the rejected bytes start a valid
        // query.
        if (input_[pos + need - 1] != 0x0D) {
            ++pos;
            continue;
        }
        EmulatedQuery q;
        q.start = start;
        q.letter = input_[pos + 1];
        q.parameters.assign(input_.begin() + long(pos) + 2, input_.begin() + long(pos + need) - 1);
        pos += need;
        handle(q);
    }
    // A partial query at the end stays in input_ for the next read.
    input_.erase(input_.begin(), input_.begin() + long(pos));
}

void ModuleEmulator::handle(const EmulatedQuery &query) {
    Planner planner;
    int index;
    std::chrono::microseconds turnaround, frameLength;
    std::chrono::steady_clock::time_point epoch;
    {
        std::lock_guard lock(ioMutex_);
        // The query is recorded and waiters notified before planning; index is its zero-based
        // position.
        received_.push_back(query);
        index = int(received_.size()) - 1;
        planner = planner_;
        turnaround = turnaround_;
        frameLength = frameInterval_;
        epoch = epoch_;
        queriesCv_.notify_all();
    }
    ReplyPlan plan = planner ? planner(query, index) : ReplyPlan{};
    Pending p;
    {
        // One loop answers one query after the other: this one starts when the previous is out.
        std::lock_guard lock(ioMutex_);
        // Replies never overtake each other: with a 200 µs turnaround and the previous reply due 1
        // ms ahead, this one is due 1.2 ms ahead, plus any planned delay.
        p.due = std::max(std::chrono::steady_clock::now(), lastDue_) + turnaround + plan.delay;
    }
    if (frameLength.count() > 0) {
        auto since = std::chrono::duration_cast<std::chrono::microseconds>(p.due - epoch);
        // Snaps to the next frame boundary strictly after: with a 1000 µs interval, 2500 µs after
        // epoch becomes 3000 and 3000 becomes 4000.
        p.due = epoch + (since / frameLength + 1) * frameLength;
    }
    // A dropped query does not push back the replies after it.
    if (!plan.drop) {
        std::lock_guard lock(ioMutex_);
        lastDue_ = p.due;
    }
    p.splitEvery = plan.splitEvery;
    p.splitPause = plan.splitPause;
    p.unplug = plan.unplug;
    // An unplug plan queues an entry without bytes, due after earlier replies, so those go out
    // first.
    if (!plan.unplug) {
        if (plan.drop)
            return;
        EmulatedReply reply;
        if (plan.errorCode) {
            reply = EmulatedReply::error(*plan.errorCode);
        } else {
            std::lock_guard lock(stateMutex_);
            auto it = handlers_.find(query.letter);
            // A letter without a handler answers error 0x0100.
            reply = it == handlers_.end() ? EmulatedReply::error(0x0100) : it->second(*this, state_, query);
        }
        p.bytes = plan.garbageBefore;
        auto framed = frame(query, reply);
        // A silent reply with no garbage schedules nothing, although lastDue_ has already moved.
        if (framed.empty() && p.bytes.empty())
            return;
        p.bytes.insert(p.bytes.end(), framed.begin(), framed.end());
    }
    std::lock_guard lock(ioMutex_);
    pending_.push_back(std::move(p));
}

// Raw replies go out as given; errors are the start byte, 'E', the code low byte first, and CR;
// payloads are padded with zeros or cut to a fixed table length, sent as they are for a CR-ended
// reply, and dropped when the table has no reply.
std::vector<uint8_t> ModuleEmulator::frame(const EmulatedQuery &query, const EmulatedReply &reply) const {
    std::vector<uint8_t> out;
    switch (reply.kind) {
    case EmulatedReply::Silent:
        return out;
    case EmulatedReply::Raw:
        return reply.payload;
    case EmulatedReply::Error:
        return {query.start, 'E', uint8_t(reply.errorCode), uint8_t(reply.errorCode >> 8), 0x0D};
    case EmulatedReply::Payload: {
        int length = replyLength(query.start, query.letter);
        if (length < 0)
            return out;  // the table has no reply for this pair
        std::vector<uint8_t> payload = reply.payload;
        if (length > 0)
            payload.resize(std::size_t(length), 0);
        out.push_back(query.start);
        out.push_back(query.letter);
        out.insert(out.end(), payload.begin(), payload.end());
        out.push_back(0x0D);
        return out;
    }
    }
    return out;
}

// Sends the bytes in chunks of splitEvery (all at once when 0) with pause between chunks but not
// after the last; a full pty waits up to 10 ms for room, and any other write failure drops the
// rest.
void ModuleEmulator::writeAll(const std::vector<uint8_t> &bytes, std::size_t splitEvery,
                              std::chrono::microseconds pause) {
    std::size_t done = 0;
    int master;
    {
        std::lock_guard lock(ioMutex_);
        master = master_;
    }
    while (done < bytes.size()) {
        std::size_t chunk = bytes.size() - done;
        if (splitEvery && chunk > splitEvery)
            chunk = splitEvery;
        std::size_t sent = 0;
        while (sent < chunk) {
            ssize_t n = ::write(master, bytes.data() + done + sent, chunk - sent);
            if (n > 0) {
                sent += std::size_t(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                {
                    std::lock_guard lock(ioMutex_);
                    if (stopping_)
                        return;  // the host is not reading and the emulator is going away
                }
                pollfd p{master, POLLOUT, 0};
                ::poll(&p, 1, 10);
            } else {
                return;
            }
        }
        done += chunk;
        if (splitEvery && done < bytes.size())
            std::this_thread::sleep_for(pause);
    }
}

}  // namespace zvtest
