// Opening a module's node, from the emulation list through the registry: the node is opened on a
// thread of its own while the main thread's loop keeps turning; a node that cannot be opened is
// logged with its path and the system's reason (for a permission error, with where the udev rules
// are); once it can be opened, a module plugged in again is found as usual; a module unplugged
// before its node has opened gets no device object.
//
// Without udev, a node "without permission for the user" is a pty or socket of mode 000. Where
// this process may open anything (root), the open stands in for the kernel and refuses such a node
// as the kernel refuses it to an ordinary user; elsewhere the kernel refuses it itself.

#include "tests/device/DeviceTestSupport.h"
#include "tests/support/testutils/EventLoopWait.h"

#include "zvapiusb/device/ZorvalinUSBDeviceManager.h"
#include "zvapiusb/firmware/ZorvalinHIDBootLoaderSupport.h"
#include "zvapiusb/firmware/ZorvalinHIDDevice.h"
#include "zvapiusb/transport/NodeOpen.h"
#include "zvapiusb/transport/ThreadJoiner.h"
#include "zvapiusb/transport/ZvLog.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <fstream>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace zvapiusb;
using namespace zvtest;

namespace {

// Whether an ordinary user would be refused this node while this process would not be.
bool refusedToUserOnly(const std::string &path) {
    struct stat st {};
    return ::geteuid() == 0 && ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0;
}

// Holds the first `held` opens back until the test lets them go. Should the open run on the main
// thread, nothing would let it go: it then goes on its own after a long deadline, and the test
// fails on what it saw meanwhile instead of hanging.
class OpenGate {
public:
    explicit OpenGate(int held = 1000, ThreadEnds *ends = nullptr) : held_(held), ends_(ends) {}
    void pass() {
        if (ends_)
            ends_->arm();  // the opening thread
        std::unique_lock lock(mutex_);
        const bool hold = calls_ < held_;
        ++calls_;
        lastThread_ = std::this_thread::get_id();
        cv_.notify_all();
        if (hold) {
            ++holding_;
            cv_.wait_for(lock, 20s, [&] { return open_; });
            --holding_;
        }
    }
    void returned() {
        std::lock_guard lock(mutex_);
        ++returned_;
        cv_.notify_all();
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    bool waitHolding() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kWaitDeadline, [&] { return holding_ > 0; });
    }
    bool waitReturned(int n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kWaitDeadline, [&] { return returned_ >= n; });
    }
    bool holding() {
        std::lock_guard lock(mutex_);
        return holding_ > 0;
    }
    int calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::thread::id lastThread() {
        std::lock_guard lock(mutex_);
        return lastThread_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    const int held_;
    ThreadEnds *const ends_;
    int calls_ = 0, holding_ = 0, returned_ = 0;
    bool open_ = false;
    std::thread::id lastThread_;
};

// The library's log lines, in place of the system log and standard error.
class LogLines {
public:
    LogLines() {
        setZvLogSink([this](int, const char *line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogLines() { setZvLogSink(nullptr); }
    // The first line holding every one of `parts`, or "".
    std::string find(std::initializer_list<std::string> parts) {
        std::lock_guard lock(mutex_);
        for (const auto &line : lines_) {
            bool all = true;
            for (const auto &p : parts)
                all = all && line.find(p) != std::string::npos;
            if (all)
                return line;
        }
        return {};
    }
    std::string all() {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto &line : lines_)
            out += line + "\n";
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A listening SOCK_SEQPACKET socket at a path: a boot-loader module of the emulation list.
struct SocketNode {
    std::string path;
    int fd = -1;
    explicit SocketNode(std::string at) : path(std::move(at)) {
        fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0) << std::strerror(errno);
        EXPECT_EQ(::listen(fd, 4), 0);
    }
    ~SocketNode() {
        ::close(fd);
        ::unlink(path.c_str());
    }
};

int openDescriptorCount() {
    int count = 0;
    if (DIR *dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir))
            ++count;
        ::closedir(dir);
    }
    return count;
}

// The registry over the emulation list; the opens of both modes pass the gate and the refusal.
struct ModulesOnAList {
    std::string folder;
    std::string listPath;
    EmulatedModuleDiscovery *discovery = nullptr;  // owned by the registry
    std::unique_ptr<ZorvalinUSBDeviceManager> registry;
    std::atomic<int> cdcChanges{0};

    using Refusal = std::function<int(const std::string &path)>;  // an errno value, or 0 to open

    ModulesOnAList(OpenGate &gate, Refusal refuse, NodeOpenRetry retry = {3, 1ms}) {
        testApplication();
        char templ[] = "/tmp/zv_node_open_XXXXXX";
        folder = ::mkdtemp(templ);
        listPath = folder + "/modules";
        write("");
        auto source = std::make_unique<EmulatedModuleDiscovery>(listPath);
        discovery = source.get();
        ZorvalinUSBDeviceManager::Config config;
        config.deviceOptions.timeoutPolicy = shortTimeouts(200ms);
        config.portOptions.openAttempts = retry.attempts;
        config.portOptions.attemptPause = retry.pause;
        config.portOptions.openPort = [&gate, refuse](const char *path, int speed) {
            gate.pass();
            const int refused = refuse(path);
            const int fd = refused ? -1 : serialport_init(path, speed);
            const int error = refused ? refused : errno;
            gate.returned();
            errno = error;
            return fd;
        };
        registry = std::make_unique<ZorvalinUSBDeviceManager>(std::move(source), config);
        auto support = ZorvalinHIDBootLoaderSupport::create();
        support->manager()->setOpenRetry(retry);
        support->manager()->setOpener([&gate, refuse](const DiscoveredModule &module) -> std::unique_ptr<HidTransport> {
            gate.pass();
            const int refused = refuse(module.nodePath);
            auto transport = refused ? nullptr : hidDeviceManager::openNode(module);
            const int error = refused ? refused : errno;
            gate.returned();
            errno = error;
            return transport;
        });
        registry->setBootLoaderSupport(support);
        registry->setupKVOObserver({[this](const auto &) { ++cdcChanges; }, nullptr});
    }
    ~ModulesOnAList() {
        registry->terminate();
        registry.reset();
        std::remove(listPath.c_str());
        ::rmdir(folder.c_str());
    }
    void write(const std::string &text) { std::ofstream(listPath, std::ios::trunc) << text; }
    // Plugs in (or unplugs) what the list says now.
    void replug(const std::string &text) {
        write(text);
        discovery->rescan();
    }
};

// Lists a normal-mode module on `node` and starts the registry: true once its open is held at the gate.
bool startWithTheOpenHeld(ModulesOnAList &modules, OpenGate &gate, const std::string &node) {
    modules.write("normal " + node + " 0x14700000\n");
    modules.registry->start();
    return gate.waitHolding();
}

// Refuses a node of mode 000 where the kernel would not (root); the kernel does elsewhere.
int asAnOrdinaryUser(const std::string &path) { return refusedToUserOnly(path) ? EACCES : 0; }

}  // namespace

TEST(NodeOpen, AnUnopenableNodeIsLoggedWithItsPathAndWhyWhileTheMainThreadTurns) {
    enum class Node { NoPermission, Vanishes };
    struct Case {
        const char *name;
        ModuleMode mode;
        Node node;
        std::vector<std::string> logged;  // besides the node's path
    } cases[] = {
        {"serial port without permission",
         ModuleMode::Normal,
         Node::NoPermission,
         {"CDC Connection error", "Permission denied", "70-zvservices.rules", "Access to the module (udev)"}},
        {"serial port gone before its open",
         ModuleMode::Normal,
         Node::Vanishes,
         {"CDC Connection error", "No such file or directory"}},
        {"boot-loader node without permission",
         ModuleMode::BootLoader,
         Node::NoPermission,
         {"Could not open HID device", "Permission denied", "70-zvservices.rules", "Access to the module (udev)"}},
        {"boot-loader node gone before its open",
         ModuleMode::BootLoader,
         Node::Vanishes,
         {"Could not open HID device", "No such file or directory"}},
    };
    RecordProperty("refusal", ::geteuid() == 0 ? "mode 000 refused by the open for root" : "refused by the kernel");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bool normal = c.mode == ModuleMode::Normal;
        LogLines log;
        OpenGate gate;
        ModulesOnAList modules(gate, asAnOrdinaryUser);
        ModuleEmulator emulator;
        std::unique_ptr<SocketNode> socket;
        std::string node;
        if (c.node == Node::Vanishes) {
            node = modules.folder + "/vanishing-node";
            std::ofstream(node) << "";
        } else if (normal) {
            ASSERT_TRUE(emulator.start());
            node = emulator.path();
        } else {
            socket = std::make_unique<SocketNode>(modules.folder + "/bsl.sock");
            node = socket->path;
        }
        const std::string line = std::string(normal ? "normal " : "bootloader ") + node + " 0x14700000\n";
        if (c.node == Node::NoPermission) {
            ASSERT_EQ(::chmod(node.c_str(), 0), 0);
        }
        modules.write(line);

        int ticks = 0;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        timer.start(1);
        modules.registry->start();  // the module is on the list at start: found during start()
        ASSERT_TRUE(gate.waitHolding());
        // start() has returned while the open is held, and the main thread's loop turns meanwhile.
        ASSERT_TRUE(waitFor([&] { return ticks >= 3; }));
        EXPECT_TRUE(gate.holding());
        EXPECT_NE(gate.lastThread(), std::this_thread::get_id()) << "the node is opened off the main thread";
        EXPECT_TRUE(modules.registry->cdcZorvalins().empty());
        if (!normal) {
            const auto listed = modules.registry->hidZorvalins();
            ASSERT_EQ(listed.size(), 1u) << "a boot-loader module is listed while its node opens";
            EXPECT_TRUE(listed[0]->nodeOpening());
            EXPECT_FALSE(listed[0]->connected());
        }
        if (c.node == Node::Vanishes) {
            ASSERT_EQ(::unlink(node.c_str()), 0);
        }
        gate.open();

        std::vector<std::string> parts = c.logged;
        parts.push_back(node);
        std::string said;
        ASSERT_TRUE(waitFor([&] { return !(said = log.find({parts[0], node})).empty(); })) << log.all();
        for (const auto &part : parts)
            EXPECT_NE(said.find(part), std::string::npos) << part << " in: " << said;
        EXPECT_TRUE(modules.registry->cdcZorvalins().empty());
        if (!normal) {
            const auto listed = modules.registry->hidZorvalins();
            ASSERT_EQ(listed.size(), 1u) << "a boot-loader module that cannot be opened is listed all the same";
            ASSERT_TRUE(waitFor([&] { return !listed[0]->nodeOpening(); }));
            EXPECT_FALSE(listed[0]->nodeOpened());
            EXPECT_FALSE(listed[0]->connected());
        }
        if (c.node == Node::Vanishes)
            continue;

        // The rules are installed (the node is the user's now) and the module is plugged in again.
        ASSERT_EQ(::chmod(node.c_str(), 0600), 0);
        modules.replug("");
        modules.replug(line);
        if (normal) {
            // Observers hear of the addition after the list has it.
            ASSERT_TRUE(waitFor([&] { return modules.cdcChanges >= 1; })) << log.all();
            ASSERT_EQ(modules.registry->cdcZorvalins().size(), 1u);
            const auto found = modules.registry->cdcZorvalins()[0];
            EXPECT_EQ(found->locationID(), 0x14700000);
            EXPECT_EQ(found->deviceInformations()->serial(), "ZV0000000000000042");
            EXPECT_EQ(modules.cdcChanges, 1);
        } else {
            ASSERT_TRUE(waitFor([&] {
                const auto listed = modules.registry->hidZorvalins();
                return listed.size() == 1 && listed[0]->connected();
            })) << log.all();
            EXPECT_TRUE(modules.registry->hidZorvalins()[0]->nodeOpened());
        }
    }
}

TEST(NodeOpen, AModuleUnpluggedWhileItsOpenIsHeldGetsNoDeviceObjectAndKeepsNoDescriptor) {
    LogLines log;
    OpenGate gate;
    ModulesOnAList modules(gate, [](const std::string &) { return 0; });
    ModuleEmulator emulator;
    ASSERT_TRUE(emulator.start());
    ASSERT_TRUE(startWithTheOpenHeld(modules, gate, emulator.path()));
    const int descriptors = openDescriptorCount();
    modules.replug("");  // unplugged before its node has opened
    EXPECT_FALSE(log.find({"removed before its node was opened", emulator.path()}).empty()) << log.all();
    gate.open();
    ASSERT_TRUE(gate.waitReturned(1));  // the node has opened, for an appearance that has gone
    // The port (its descriptor, its reader's event descriptors) is closed again, and the module
    // never reached the registry.
    EXPECT_TRUE(waitFor([&] { return openDescriptorCount() == descriptors; }));
    EXPECT_TRUE(modules.registry->cdcZorvalins().empty());
    EXPECT_EQ(modules.cdcChanges, 0);
    EXPECT_EQ(emulator.receivedCount(), 0u) << "no device object asked the module anything";
    EXPECT_TRUE(log.find({"CDC Connection error"}).empty()) << log.all();
}

TEST(NodeOpen, AModulePluggedInAgainWhileItsFirstOpenIsHeldIsListedOnce) {
    LogLines log;
    OpenGate gate(1);  // holds the first open only
    ModulesOnAList modules(gate, [](const std::string &) { return 0; });
    ModuleEmulator emulator;
    ASSERT_TRUE(emulator.start());
    const std::string line = "normal " + emulator.path() + " 0x14700000\n";
    modules.write(line);
    modules.registry->start();
    ASSERT_TRUE(gate.waitHolding());
    modules.replug("");
    modules.replug(line);  // a re-plug within a moment: the second appearance opens at once
    ASSERT_TRUE(waitFor([&] { return modules.cdcChanges >= 1; })) << log.all();
    gate.open();
    ASSERT_TRUE(gate.waitReturned(2));
    // The first open ends (opened and closed again, or refused while the second holds the node):
    // either way it lists nothing and tells of no failure.
    spin(50ms);
    EXPECT_EQ(modules.registry->cdcZorvalins().size(), 1u);
    EXPECT_EQ(modules.cdcChanges, 1);
    EXPECT_TRUE(log.find({"CDC Connection error"}).empty()) << log.all();
    Answers<> answers;
    ASSERT_TRUE(modules.registry->cdcZorvalins()[0]->identifyAndNotify(answers.callback()));
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_EQ(answers.at(0).status, 0) << "the listed device still talks to its module";
}

TEST(NodeOpen, UnpluggingAModuleWhoseNodeIsRetriedStopsTheTries) {
    for (const ModuleMode mode : {ModuleMode::Normal, ModuleMode::BootLoader}) {
        const bool normal = mode == ModuleMode::Normal;
        SCOPED_TRACE(normal ? "serial port" : "boot-loader node");
        LogLines log;
        OpenGate gate(0);  // holds nothing back, counts the tries
        // A node this user may never open, tried again far beyond the test's patience.
        ModulesOnAList modules(gate, [](const std::string &) { return EACCES; }, {1000000, 1ms});
        const std::string node = modules.folder + "/node";
        std::ofstream(node) << "";
        modules.write(std::string(normal ? "normal " : "bootloader ") + node + " 0x14700000\n");
        modules.registry->start();
        ASSERT_TRUE(waitFor([&] { return gate.calls() >= 3; }));
        modules.replug("");
        const int tries = gate.calls();
        spin(50ms);  // a try under way when the module went may still end; no other follows
        EXPECT_LE(gate.calls(), tries + 1);
        EXPECT_TRUE(modules.registry->cdcZorvalins().empty());
        EXPECT_TRUE(modules.registry->hidZorvalins().empty());
        EXPECT_TRUE(log.find({"Connection error"}).empty()) << log.all();
        EXPECT_TRUE(log.find({"Could not open"}).empty()) << log.all();
        ::unlink(node.c_str());
    }
}

TEST(NodeOpen, AnUnplugWhileTheConnectionIsBeingToldIsToldAfterIt) {
    // The subscribers hear of a connection on the opening thread: the registry makes the device
    // object there. An unplug reported meanwhile on the discovery's thread must not overtake it,
    // or a device object would be made for a module that has gone.
    struct Subscriber : cdcDeviceManagerProtocol {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::string> events;
        bool release = false;
        void note(const std::string &what) {
            std::lock_guard lock(mutex);
            events.push_back(what);
            cv.notify_all();
        }
        void cdcDeviceDidConnect(cdcDeviceManager &, const std::shared_ptr<cdcDevice> &) override {
            note("connect begins");
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return release; });
            events.push_back("connect ends");
        }
        void cdcDeviceDidDisconnect(cdcDeviceManager &, const std::shared_ptr<cdcDevice> &) override {
            note("disconnect");
        }
        std::vector<std::string> seen() {
            std::lock_guard lock(mutex);
            return events;
        }
    } subscriber;
    ModuleEmulator emulator;
    ASSERT_TRUE(emulator.start());
    auto manager = cdcDeviceManager::manager();
    manager->configureVendor(kZorvalinVendorID, kZorvalinNormalProductID);
    manager->subscribe(&subscriber);
    const auto module = FakeModuleDiscovery::normalModule(emulator.path(), 0x14700000);
    manager->moduleAppeared(module);
    {
        std::unique_lock lock(subscriber.mutex);
        ASSERT_TRUE(subscriber.cv.wait_for(lock, kWaitDeadline, [&] { return !subscriber.events.empty(); }));
    }
    std::thread discovery([&] { manager->moduleDisappeared(module); });
    spin(50ms);  // the unplug waits meanwhile
    EXPECT_EQ(subscriber.seen(), std::vector<std::string>{"connect begins"});
    {
        std::lock_guard lock(subscriber.mutex);
        subscriber.release = true;
        subscriber.cv.notify_all();
    }
    discovery.join();
    EXPECT_EQ(subscriber.seen(), (std::vector<std::string>{"connect begins", "connect ends", "disconnect"}));
    EXPECT_TRUE(manager->cdcDevices().empty());
    manager->terminate();
}

TEST(NodeOpen, TerminateReturnsOnlyOnceTheOpeningThreadHasEnded) {
    ThreadEnds ends;
    OpenGate gate(1000, &ends);
    ModulesOnAList modules(gate, [](const std::string &) { return 0; });
    ModuleEmulator emulator;
    ASSERT_TRUE(emulator.start());
    ASSERT_TRUE(startWithTheOpenHeld(modules, gate, emulator.path()));
    // The open goes on once let go, before terminate() or while it waits: either way terminate()
    // returns after the opening thread, not merely after its open.
    std::thread letGo([&] { gate.open(); });
    modules.registry->terminate();
    const int endedAtReturn = ends.ended();
    letGo.join();
    EXPECT_EQ(ends.armed(), 1);
    EXPECT_EQ(endedAtReturn, 1) << "an opening thread still ran after terminate() returned";
    EXPECT_TRUE(modules.registry->cdcZorvalins().empty());
}

TEST(NodeOpen, AManagerEndedOnItsOwnOpeningThreadHasThatThreadJoinedLater) {
    // A subscriber told of a connection on the opening thread ends the manager there: that thread
    // cannot join itself. Ended by terminate(), the manager's destructor joins it later; destroyed
    // there, it leaves it to the library's joiner, which the library's owner waits for.
    struct Subscriber : cdcDeviceManagerProtocol {
        std::function<void()> connected;
        void cdcDeviceDidConnect(cdcDeviceManager &, const std::shared_ptr<cdcDevice> &) override { connected(); }
        void cdcDeviceDidDisconnect(cdcDeviceManager &, const std::shared_ptr<cdcDevice> &) override {}
    };
    for (const bool destroyed : {false, true}) {
        SCOPED_TRACE(destroyed ? "destroyed on the opening thread" : "terminated on the opening thread");
        ModuleEmulator emulator;
        ASSERT_TRUE(emulator.start());
        ThreadEnds ends;
        std::promise<void> appeared;
        std::atomic<bool> ended{false};
        auto manager = cdcDeviceManager::manager();
        Subscriber subscriber;
        subscriber.connected = [&, whenAppeared = appeared.get_future().share()] {
            ends.arm();
            whenAppeared.wait();  // moduleAppeared() has returned
            if (destroyed)
                manager.reset();
            else
                manager->terminate();
            ended = true;
        };
        manager->configureVendor(kZorvalinVendorID, kZorvalinNormalProductID);
        manager->subscribe(&subscriber);
        manager->moduleAppeared(FakeModuleDiscovery::normalModule(emulator.path(), 0x14700000));
        appeared.set_value();
        ASSERT_TRUE(waitFor([&] { return ended.load(); }));
        if (destroyed) {
            ThreadJoiner::joinHandedOver();
        } else {
            EXPECT_TRUE(manager->cdcDevices().empty());
            manager.reset();
        }
        EXPECT_EQ(ends.armed(), 1);
        EXPECT_EQ(ends.ended(), 1) << "the opening thread was not joined";
    }
}

TEST(NodeOpen, OnlyAFailureThatMayClearIsTriedAgainWithinItsBound) {
    struct Case {
        std::vector<int> errors;  // what each try fails with, then it opens
        int attempts;
        bool pauseGoesOn;
        NodeOpenOutcome expected;
    } cases[] = {
        {{EBUSY, EACCES}, 5, true, {true, 0, 3, false}},        // busy, then udev's permissions: opens
        {{ENOENT, EBUSY}, 5, true, {false, ENOENT, 1, false}},  // gone: not tried again
        {{EIO}, 5, true, {false, EIO, 1, false}},
        {{EACCES, EACCES, EACCES}, 3, true, {false, EACCES, 3, false}},  // no access: bounded
        {{EPERM, EPERM}, 5, false, {false, EPERM, 1, true}},             // called off in the pause
        {{0}, 5, true, {false, 0, 1, false}},                            // no reason known: not again
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.errors));
        std::size_t tried = 0;
        const auto outcome = retryNodeOpen(
            [&](int &error) {
                error = tried < c.errors.size() ? c.errors[tried] : 0;
                return ++tried > c.errors.size();
            },
            {c.attempts, 0ms}, [&](std::chrono::milliseconds) { return c.pauseGoesOn; });
        EXPECT_EQ(outcome.opened, c.expected.opened);
        EXPECT_EQ(outcome.error, c.expected.error);
        EXPECT_EQ(outcome.tries, c.expected.tries);
        EXPECT_EQ(outcome.calledOff, c.expected.calledOff);
    }
    EXPECT_EQ(nodeOpenFailure("/dev/ttyACM0", ENOENT), "/dev/ttyACM0: No such file or directory");
}
