// The serial port over a pseudo-terminal: raw bytes both ways, descriptor hygiene, stop and hang-up,
// and reading handed to another thread and back.

#include "tests/device/DeviceTestSupport.h"
#include "tests/support/testutils/EventLoopWait.h"
#include "zvapiusb/transport/SerialConnect.h"
#include "zvapiusb/transport/SerialConnectTesting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zvapiusb;
using namespace std::chrono_literals;
using zvtest::ReaderGate;

namespace {

// Opens a pseudo-terminal pair. The test keeps the master end to play the far side of the line and
// gives the slave path to the port under test. If openpty fails, master stays -1 and slavePath
// stays empty, which the first test checks before it goes on.
struct Pty {
    int master = -1;
    std::string slavePath;
    Pty() {
        int slave = -1;
        char name[128];
        if (openpty(&master, &slave, name, nullptr, nullptr) == 0) {
            // The slave descriptor is closed at once, so only the port under test holds the slave
            // side; closing the master later is then seen as a hang-up on that side.
            slavePath = name;
            ::close(slave);
        }
    }
    ~Pty() { closeMaster(); }
    // Resetting master to -1 lets tests call this early; the destructor then does not close the
    // descriptor a second time.
    void closeMaster() {
        if (master >= 0)
            ::close(master);
        master = -1;
    }
    // Collects bytes until at least want bytes have come in or the timeout runs out, so the result
    // can be short. Each read takes up to 256 bytes, so it can also be longer than want. Polling
    // in 20 ms slices means the deadline is checked at least that often.
    std::vector<uint8_t> readMaster(size_t want, std::chrono::milliseconds timeout = 2000ms) {
        std::vector<uint8_t> out;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                uint8_t buf[256];
                ssize_t n = ::read(master, buf, sizeof buf);
                // A failed or empty read is dropped and the loop keeps polling until the deadline.
                if (n > 0)
                    out.insert(out.end(), buf, buf + n);
            }
        }
        return out;
    }
};

// A delegate that records every delivered byte in order and counts chunks and hang-ups. The
// condition variable is notified on both events, so waitFor and the hang-up waits in the tests
// wake as soon as either one happens.
struct Recorder : SerialConnectProtocol {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<uint8_t> bytes;
    std::atomic<int> chunks{0};
    std::atomic<int> hangUps{0};
    void SerialConnectDidReceivedData(SerialTransport &, const uint8_t *b, size_t n) override {
        std::lock_guard lock(mutex);
        bytes.insert(bytes.end(), b, b + n);
        ++chunks;
        cv.notify_all();
    }
    void SerialConnectDidHangUp(SerialTransport &) override {
        ++hangUps;
        cv.notify_all();
    }
    // Counts bytes across all chunks, so a payload split over several deliveries still satisfies
    // the wait. Returns false after 2 s.
    bool waitFor(size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 2s, [&] { return bytes.size() >= n; });
    }
};

// The count includes the directory's own descriptor and its dot entries. Both calls carry the same
// overhead, so only the difference between them is meaningful.
int openDescriptorCount() {
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}

}  // namespace

TEST(SerialTransport, ControlAndBinaryBytesPassUnchangedBothWays) {
    Pty pty;
    ASSERT_FALSE(pty.slavePath.empty());
    auto port = SerialConnect::serialConnectWithDeviceName(pty.slavePath);
    auto recorder = std::make_shared<Recorder>();
    port->setDelegate(recorder);
    port->setBaudrate(115200);
    ASSERT_TRUE(port->activate());

    // The probe mixes control and binary values. It comes back intact only if the port leaves the
    // line in a mode that neither translates nor drops any byte.
    const std::vector<uint8_t> probe = {0x0D, 0x0A, 0x11, 0x13, 0x00, 0xFF, 0x03, 0x1A, 0x7F, 0x0D};
    ASSERT_EQ(::write(pty.master, probe.data(), probe.size()), ssize_t(probe.size()));
    // The bytes may arrive in several chunks; the comparison below is on their concatenation.
    ASSERT_TRUE(recorder->waitFor(probe.size()));
    {
        std::lock_guard lock(recorder->mutex);
        EXPECT_EQ(recorder->bytes, probe);
    }

    // Reverse direction: the same ten bytes written through the port must reach the master
    // unchanged.
    EXPECT_EQ(port->sendSerialBytes(probe.data(), probe.size()), SerialWriteDone);
    EXPECT_EQ(pty.readMaster(probe.size()), probe);
    port->desactivate();
}

TEST(SerialTransport, FailedOpenAttemptsLeakNoDescriptor) {
    // A regular file opens but has no terminal attributes: every try fails after the open.
    char path[] = "/tmp/zv_not_a_tty_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // serialport_init gives -2 when the open succeeds but the later setup fails; the last line of
    // this test shows -1 for a path that cannot be opened.
    EXPECT_EQ(serialport_init(path, 115200), -2);

    SerialConnect::Options options;
    // Twenty tries with no pause make one leaked descriptor per try show up as a difference of
    // twenty.
    options.openAttempts = 20;
    options.attemptPause = 0ms;
    auto port = SerialConnect::serialConnectWithDeviceName(path, options);
    // Counted after the port is built, so only what activate opens and fails to close is measured.
    int before = openDescriptorCount();
    EXPECT_FALSE(port->activate());
    EXPECT_EQ(openDescriptorCount(), before);
    EXPECT_FALSE(port->activated());
    ::unlink(path);

    EXPECT_EQ(serialport_init("/nonexistent/zv-port", 115200), -1);
}

TEST(SerialTransport, DesactivateStopsTheReaderBeforeClosing) {
    Pty pty;
    auto port = SerialConnect::serialConnectWithDeviceName(pty.slavePath);
    auto recorder = std::make_shared<Recorder>();
    port->setDelegate(recorder);
    ASSERT_TRUE(port->activate());
    ::fcntl(pty.master, F_SETFL, ::fcntl(pty.master, F_GETFL) | O_NONBLOCK);
    std::atomic<bool> run{true};
    std::thread feeder([&] {
        // Only the size matters here: 64 bytes per write matches the waitFor(64) below.
        const uint8_t chunk[64] = {1, 2, 3};
        while (run)
            if (::write(pty.master, chunk, sizeof chunk) < 0)
                std::this_thread::sleep_for(1ms);
    });
    // Reading is shown to be live, with input still pending, before the port is stopped.
    ASSERT_TRUE(recorder->waitFor(64));
    EXPECT_TRUE(port->desactivate());
    // Once desactivate has returned, the chunk count must stay frozen; the 30 ms pause gives a
    // late delivery time to show.
    int after = recorder->chunks.load();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(recorder->chunks.load(), after) << "no delivery after desactivate returned";
    // A write after desactivate reports SerialWritePortGone.
    EXPECT_EQ(port->sendSerialBytes(reinterpret_cast<const uint8_t *>("x"), 1), SerialWritePortGone);
    // The feeder is stopped only after the checks, so data keeps arriving while desactivate runs.
    run = false;
    feeder.join();

    // Activating again works and an active port is reopened by activate.
    ASSERT_TRUE(port->activate());
    // A second activate on a port that is already active also succeeds.
    ASSERT_TRUE(port->activate());
    EXPECT_TRUE(port->activated());
    port->desactivate();
    // An explicit desactivate is not reported to the delegate as a hang-up.
    EXPECT_EQ(recorder->hangUps.load(), 0);
}

TEST(SerialTransport, HangUpIsReportedOnceAndReadingStops) {
    Pty pty;
    // A write that waited for room would take the whole write time-out.
    SerialConnect::Options options;
    // A long write time-out makes a write that waits easy to tell apart: the check below allows
    // less than half of it, 15 s.
    options.writeTimeout = 30s;
    auto port = SerialConnect::serialConnectWithDeviceName(pty.slavePath, options);
    auto recorder = std::make_shared<Recorder>();
    port->setDelegate(recorder);
    ASSERT_TRUE(port->activate());
    // Closing the master is how the far end hangs up.
    pty.closeMaster();
    {
        std::unique_lock lock(recorder->mutex);
        ASSERT_TRUE(recorder->cv.wait_for(lock, 2s, [&] { return recorder->hangUps.load() > 0; }));
    }
    // Gives a second hang-up report time to arrive before the count is checked.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(recorder->hangUps.load(), 1);
    // Nothing was sent, so no chunk may arrive; a hang-up must not be delivered as an empty read.
    EXPECT_EQ(recorder->chunks.load(), 0);
    // A write to a line that is gone fails at once instead of waiting.
    const uint8_t packet[] = {'?', 'L', 0x0D};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port->sendSerialBytes(packet, sizeof packet), SerialWritePortGone);
    EXPECT_LT(std::chrono::steady_clock::now() - start, options.writeTimeout / 2);
    port->desactivate();
}

TEST(SerialTransport, DesactivateFromTheHangUpCallbackDoesNotDeadlock) {
    struct Closer : Recorder {
        // Calls desactivate from inside the hang-up callback before counting. If desactivate
        // waited on the very code that delivers the callback, the count would never rise and the
        // wait below would fail after 2 s.
        void SerialConnectDidHangUp(SerialTransport &p) override {
            p.desactivate();
            Recorder::SerialConnectDidHangUp(p);
        }
    };
    Pty pty;
    auto port = SerialConnect::serialConnectWithDeviceName(pty.slavePath);
    auto closer = std::make_shared<Closer>();
    port->setDelegate(closer);
    ASSERT_TRUE(port->activate());
    pty.closeMaster();
    // The wait releases the lock while it sleeps, so the callback can take it to record the
    // hang-up.
    std::unique_lock lock(closer->mutex);
    ASSERT_TRUE(closer->cv.wait_for(lock, 2s, [&] { return closer->hangUps.load() > 0; }));
    EXPECT_FALSE(port->activated());
}

TEST(SerialTransport, AHolderOfReadingTakesTheLineInOrderWhileTheDelegateGetsNothing) {
    Pty pty;
    auto port = SerialConnect::serialConnectWithDeviceName(pty.slavePath);
    auto recorder = std::make_shared<Recorder>();
    port->setDelegate(recorder);
    // Holding needs an active port.
    EXPECT_FALSE(port->holdReading()) << "an inactive port has nothing to hold";
    ASSERT_TRUE(port->activate());
    const auto send = [&](const char *text) { ASSERT_GT(::write(pty.master, text, std::strlen(text)), 0); };
    const auto soon = [] { return std::chrono::steady_clock::now() + 2s; };
    uint8_t buf[64];

    // The byte sent before the hold goes to the delegate as usual.
    send("A");
    ASSERT_TRUE(recorder->waitFor(1));
    ASSERT_TRUE(port->holdReading());
    // readHeldNow returns Nothing at once when no bytes are waiting, instead of blocking.
    EXPECT_EQ(port->readHeldNow(buf, sizeof buf).outcome, HeldRead::Nothing) << "an empty line";
    send("BC");
    std::string held;
    // "BC" may come in one read or two, so the loop reads until it has both; every read must be
    // Bytes.
    while (held.size() < 2) {
        // A wake descriptor of -1 means only the deadline and the line can end the wait.
        const HeldRead r = port->readHeldUntil(buf, sizeof buf, -1, soon());
        ASSERT_EQ(r.outcome, HeldRead::Bytes);
        held.append(reinterpret_cast<const char *>(buf), r.length);
    }
    EXPECT_EQ(held, "BC");
    EXPECT_EQ(port->readHeldUntil(buf, sizeof buf, -1, std::chrono::steady_clock::now() + 20ms).outcome,
              HeldRead::TimedOut);
    // The eventfd starts with count 1, so it is readable before the call; the read must report
    // Woken rather than wait the 2 s.
    const int wake = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    EXPECT_EQ(port->readHeldUntil(buf, sizeof buf, wake, soon()).outcome, HeldRead::Woken);
    ::close(wake);

    // After release, held reads return Closed and delivery to the delegate resumes.
    port->releaseReading();
    EXPECT_EQ(port->readHeldNow(buf, sizeof buf).outcome, HeldRead::Closed) << "no longer held";
    EXPECT_EQ(port->readHeldUntil(buf, sizeof buf, -1, soon()).outcome, HeldRead::Closed) << "no longer held";
    send("D");
    ASSERT_TRUE(recorder->waitFor(2));
    {
        std::lock_guard lock(recorder->mutex);
        // "AD": the delegate never saw the "BC" that the holder consumed.
        EXPECT_EQ(std::string(recorder->bytes.begin(), recorder->bytes.end()), "AD");
    }
    port->desactivate();
}

TEST(SerialTransport, BytesTakenByAHolderWhileTheReaderWokeForThemAreNoHangUp) {
    // The reader thread's poll saw bytes; before it read them, a holder took reading over, read
    // them and handed reading back. The line is empty now, which is not the end of the line.
    auto gate = std::make_shared<ReaderGate>();
    Pty pty;
    auto port = SerialConnect::serialConnectWithDeviceName(pty.slavePath);
    // The gate's hook runs in the reader thread after its poll, and arm makes the next poll hold
    // the reader back.
    SerialConnectTesting::setReaderPolled(*port, gate->hook());
    auto recorder = std::make_shared<Recorder>();
    port->setDelegate(recorder);
    ASSERT_TRUE(port->activate());
    gate->arm();
    ASSERT_EQ(::write(pty.master, "A", 1), 1);
    // By now the reader's poll has seen "A" but it has not read it yet.
    ASSERT_TRUE(gate->waitUntilHeldBack());
    ASSERT_TRUE(port->holdReading());
    uint8_t buf[16];
    const HeldRead r = port->readHeldNow(buf, sizeof buf);
    ASSERT_EQ(r.outcome, HeldRead::Bytes);
    EXPECT_EQ(buf[0], 'A');
    port->releaseReading();
    // The reader resumes and finds the line empty. It must keep reading rather than take this for
    // a hang-up.
    gate->open();
    // The hand-over's nudges wake the reader once more, unless it took the empty line for a hang-up.
    ASSERT_TRUE(zvtest::waitFor([&] { return gate->polls() > 1 || recorder->hangUps.load() > 0; }));
    ASSERT_EQ(recorder->hangUps.load(), 0);

    ASSERT_EQ(::write(pty.master, "B", 1), 1);
    ASSERT_TRUE(recorder->waitFor(1));
    {
        std::lock_guard lock(recorder->mutex);
        EXPECT_EQ(std::string(recorder->bytes.begin(), recorder->bytes.end()), "B") << "the delegate never got A";
    }
    EXPECT_TRUE(port->activated());
    port->desactivate();
}

TEST(SerialTransport, ClosingWakesAHolderAndAHangUpItSawIsReportedOnceReadingIsBack) {
    // Closing while the holder waits for bytes: it is woken, and the line is closed after it left;
    // a holder that waits on an eventfd of its own is woken through that one.
    for (const bool ownWake : {false, true}) {
        SCOPED_TRACE(ownWake ? "the holder's own eventfd" : "no eventfd of the holder's");
        Pty pty;
        auto port = SerialConnect::serialConnectWithDeviceName(pty.slavePath);
        ASSERT_TRUE(port->activate());
        ASSERT_TRUE(port->holdReading());
        // A count of 0 keeps the holder's own eventfd from waking it; only the close can end its
        // wait.
        const int wake = ownWake ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
        std::promise<HeldRead::Outcome> outcome;
        std::thread holder([&] {
            uint8_t buf[16];
            outcome.set_value(
                port->readHeldUntil(buf, sizeof buf, wake, std::chrono::steady_clock::now() + 30s).outcome);
        });
        auto result = outcome.get_future();
        // After 50 ms the holder must still be blocked.
        EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout) << "the holder waits for bytes";
        // Closing wakes the holder, whose read reports Closed, well before its 30 s deadline.
        EXPECT_TRUE(port->desactivate());
        ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
        EXPECT_EQ(result.get(), HeldRead::Closed);
        holder.join();
        // A closed port has nothing to hold.
        EXPECT_FALSE(port->holdReading());
        if (wake >= 0)
            ::close(wake);
    }
    {
        Pty pty;
        auto port = SerialConnect::serialConnectWithDeviceName(pty.slavePath);
        auto recorder = std::make_shared<Recorder>();
        port->setDelegate(recorder);
        ASSERT_TRUE(port->activate());
        ASSERT_TRUE(port->holdReading());
        pty.closeMaster();
        uint8_t buf[16];
        // The holder sees the hang-up as HungUp; the delegate is not told while reading is held.
        EXPECT_EQ(port->readHeldUntil(buf, sizeof buf, -1, std::chrono::steady_clock::now() + 2s).outcome,
                  HeldRead::HungUp);
        EXPECT_EQ(recorder->hangUps.load(), 0) << "the holder reports nothing";
        // The hang-up the holder saw is reported to the delegate once reading is handed back.
        port->releaseReading();
        std::unique_lock lock(recorder->mutex);
        ASSERT_TRUE(recorder->cv.wait_for(lock, 2s, [&] { return recorder->hangUps.load() > 0; }));
        lock.unlock();
        port->desactivate();
        // Exactly one report: neither the release nor the later desactivate adds another.
        EXPECT_EQ(recorder->hangUps.load(), 1);
    }
}
