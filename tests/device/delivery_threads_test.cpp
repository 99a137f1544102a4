// Which thread each asynchronous callback of the device library arrives on, as the headers state:
// device commands and the device's observers on its worker, the session list and queued calls on
// the main thread, port and transport callbacks on the port's reader thread, discovery and
// everything it drives (the registry's removals and boot-loader changes, the boot-loader support,
// the HID manager's subscribers) on the thread that delivers discovery events, the registry's
// additions on the adding device's worker, outside the registry lock.

#include "tests/device/DeviceTestSupport.h"
#include "tests/support/emulator/FakeModuleDiscovery.h"
#include "tests/support/testutils/EventLoopWait.h"

#include "zvapiusb/device/ZorvalinUSBDeviceManager.h"
#include "zvapiusb/firmware/ZorvalinHIDDevice.h"
#include "zvapiusb/transport/SerialConnect.h"
#include "zvapiusb/transport/ZvQueuedCall.h"
#include "zvapiusb/transport/hidDeviceManager.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <functional>
#include <future>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace zvapiusb;
using namespace zvtest;

namespace {

// Reads the calling thread's pthread name, which Linux caps at 16 bytes including the terminator;
// the zeroed 32-byte buffer still yields a terminated string if the call fails. Names like
// "zv.cdc.execute" and "zv.sc.read" fit whole.
std::string threadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// The threads callbacks arrived on, by what arrived.
class Seen {
public:
    // Appends under the lock and wakes every waiter. The same label may be noted more than once,
    // and only its first entry is ever looked at.
    void note(const std::string &what) {
        std::lock_guard lock(mutex_);
        seen_.push_back({what, std::this_thread::get_id(), threadName()});
        cv_.notify_all();
    }
    // Returns true once an entry with this label exists, or false at the timeout. With 0ms it is a
    // non-blocking check, which the tests poll through the support waitFor.
    bool waitFor(const std::string &what, std::chrono::milliseconds timeout = 60000ms) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return find(what) != nullptr; });
    }
    // A label not yet seen gives a default thread id, which equals no running thread's id, so an
    // EXPECT_EQ against a real thread then fails.
    std::thread::id id(const std::string &what) {
        std::lock_guard lock(mutex_);
        auto *e = find(what);
        return e ? e->id : std::thread::id();
    }
    // Gives an empty string for a label not yet seen.
    std::string name(const std::string &what) {
        std::lock_guard lock(mutex_);
        auto *e = find(what);
        return e ? e->name : std::string();
    }

private:
    struct Entry {
        std::string what;
        std::thread::id id;
        std::string name;
    };
    // Linear search that returns the first matching entry. Callers must hold mutex_.
    const Entry *find(const std::string &what) const {
        for (const auto &e : seen_)
            if (e.what == what)
                return &e;
        return nullptr;
    }
    // Guards seen_. cv_ is signalled on every note so waitFor can re-check its predicate.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Entry> seen_;
};

// Called first by the tests that expect callbacks on the calling thread.
QCoreApplication &app() { return testApplication(); }

// How often this process's threads of the given name have gone to sleep so far (their voluntary
// context switches): each wake-up of such a thread is one.
uint64_t sleepsOfThreads(const std::string &name) {
    // Sums over every task whose comm equals the name, so several threads sharing one name add
    // together. If /proc/self/task cannot be opened the result is 0.
    uint64_t sleeps = 0;
    DIR *dir = ::opendir("/proc/self/task");
    if (!dir)
        return 0;
    while (const dirent *e = ::readdir(dir)) {
        // Skips the "." and ".." entries of the task directory.
        if (e->d_name[0] == '.')
            continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        // getline drops the newline the kernel puts after the thread name, so the comparison is
        // exact.
        std::getline(std::ifstream(task + "/comm"), comm);
        if (comm != name)
            continue;
        std::ifstream status(task + "/status");
        // rfind with position 0 is a starts-with test. stoull skips the tab that follows the
        // colon.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                sleeps += std::stoull(line.substr(line.find(':') + 1));
    }
    ::closedir(dir);
    return sleeps;
}

}  // namespace

// Both devices share one Options, so the identity and query observers may fire for either device.
// Only the first recorded arrival of each label is checked.
TEST(DeliveryThreads, DeviceCommandsAndObserversOnTheDevicesWorker) {
    Seen seen;
    ZorvalinCDCDevice::Options options;
    options.identityObserver = [&](const auto &, const auto &) { seen.note("identity"); };
    options.queryObserver = [&](const ZorvalinUSBQuery &) { seen.note("query"); };
    EmulatedDevice a(options), b(options);
    // Three commands with different result types on device a. All must come back on the same
    // worker thread.
    ASSERT_TRUE(a.device->getBatteryValueAndNotify(
        [&](const auto &, const ZorvalinResult<uint64_t> &) { seen.note("a read"); }));
    ASSERT_TRUE(
        a.device->setRTC(ZorvalinTime(5), [&](const auto &, const ZorvalinResult<void> &) { seen.note("a set"); }));
    ASSERT_TRUE(a.device->getSDCardPage(
        1, [&](const auto &, const ZorvalinResult<std::vector<uint8_t>> &) { seen.note("a page"); }));
    ASSERT_TRUE(b.device->identifyAndNotify([&](const auto &, const ZorvalinResult<void> &) { seen.note("b"); }));
    // Waits for all six labels before comparing threads, so a missing callback fails here with its
    // label.
    for (const char *what : {"identity", "query", "a read", "a set", "a page", "b"})
        ASSERT_TRUE(seen.waitFor(what)) << what;
    const auto worker = seen.id("a read");
    // The worker is not the test's own thread, so delivery is never inline.
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_EQ(seen.name("a read"), "zv.cdc.execute");
    EXPECT_EQ(seen.id("a set"), worker);
    EXPECT_EQ(seen.id("a page"), worker);
    EXPECT_EQ(seen.name("identity"), "zv.cdc.execute");
    EXPECT_EQ(seen.name("query"), "zv.cdc.execute");
    EXPECT_EQ(seen.name("b"), "zv.cdc.execute");
    // Device b's callbacks share a's thread name but not a's thread id.
    EXPECT_NE(seen.id("b"), worker) << "each device has its own worker";
}

TEST(DeliveryThreads, RepliesOfAQueryChainWakeOnlyTheWorker) {
    // Pages asked one after another, each from the answer to the previous one (as the page
    // storer does): the worker reads and matches every reply itself, so the port's reader thread
    // sleeps through the chain instead of waking for each reply and then waking the worker.
    ZorvalinCDCDevice::Options options;
    options.readIdentity = false;
    EmulatedDevice d(options);
    constexpr uint64_t kPages = 200;
    // 200 pages of 512 bytes each. Page p's first byte holds p, which fits in a byte because 200 <
    // 256, so each answer shows which page it carried.
    std::vector<uint8_t> image(512 * kPages, 0);
    for (uint64_t p = 0; p < kPages; ++p)
        image[p * 512] = uint8_t(p);
    d.emulator.setSdImage(image, 0);
    Answers<std::vector<uint8_t>> pages;
    // Held in a std::function so the callback can call ask again. Each next request is made from
    // inside the previous answer, on the worker. page is captured by value because the parameter
    // ends before the answer arrives.
    std::function<void(uint64_t)> ask = [&](uint64_t page) {
        ASSERT_TRUE(d.device->getSDCardPage(
            page, [&, page, sink = pages.callback()](const auto &dev, const ZorvalinResult<std::vector<uint8_t>> &r) {
                sink(dev, r);
                if (page + 1 < kPages)
                    ask(page + 1);
            }));
    };
    // A baseline taken before the chain starts, so only the reader's sleeps during the chain are
    // counted.
    const uint64_t before = sleepsOfThreads("zv.sc.read");
    ask(0);
    ASSERT_TRUE(pages.waitFor(kPages, 20000ms));
    const uint64_t readerSleeps = sleepsOfThreads("zv.sc.read") - before;
    for (uint64_t p = 0; p < kPages; ++p) {
        // The p-th answer must carry page p in its first byte. This checks both content and order.
        const auto a = pages.at(p);
        ASSERT_EQ(a.status, 0) << "page " << p;
        EXPECT_EQ(a.value->at(0), uint8_t(p)) << "page " << p;
    }
    // Handing reading to the worker and back wakes the reader; the replies do not.
    EXPECT_LT(readerSleeps, 10u) << "the reader thread woke " << readerSleeps << " times for " << kPages << " replies";
}

TEST(DeliveryThreads, SessionListOnTheMainThread) {
    app();
    EmulatedDevice d;
    Seen seen;
    // Asks for sessions from time 1 to the far future, which is the widest range.
    ASSERT_TRUE(d.device->getSDRecordedSessionListWithTime(
        ZorvalinTime(1), ZorvalinTime::distantFuture(),
        [&](const auto &, const ZorvalinResult<std::vector<ZorvalinSDSessionInformation>> &) { seen.note("list"); }));
    // Polls with zero-timeout checks, so the test thread keeps running the support wait between
    // checks.
    ASSERT_TRUE(waitFor([&] { return seen.waitFor("list", 0ms); }));
    // The list arrives on the test's own thread, where the application lives.
    EXPECT_EQ(seen.id("list"), std::this_thread::get_id());
}

TEST(DeliveryThreads, QueuedCallsRunLaterOnTheReceiversThread) {
    app();
    Seen seen;
    // Posts from a separate thread and joins it, so that post is complete before the main thread's
    // own post.
    std::thread([&] { zvPostQueued(&app(), [&] { seen.note("from a worker"); }); }).join();
    zvPostQueued(&app(), [&] { seen.note("from the main thread"); });
    // Checked right after posting: a queued call must not run inside zvPostQueued itself.
    EXPECT_FALSE(seen.waitFor("from the main thread", 0ms)) << "never run inside the posting call";
    ASSERT_TRUE(
        waitFor([&] { return seen.waitFor("from a worker", 0ms) && seen.waitFor("from the main thread", 0ms); }));
    // Both calls run on the receiver's thread whichever thread posted them.
    EXPECT_EQ(seen.id("from a worker"), std::this_thread::get_id());
    EXPECT_EQ(seen.id("from the main thread"), std::this_thread::get_id());
}

TEST(DeliveryThreads, PortCallbacksOnTheReaderThreadAndRemovalOnTheDiscoveryThread) {
    struct Delegate : cdcDeviceProtocol {
        // Raw pointer to a Seen that outlives the delegate's use within the block.
        Seen *seen;
        void cdcDeviceDidReceivedData(cdcDevice &, const uint8_t *, std::size_t) override { seen->note("data"); }
        void cdcDeviceDidDisconnect(cdcDevice &) override { seen->note("gone"); }
    };
    struct Hang : SerialConnectProtocol {
        Seen *seen;
        void SerialConnectDidReceivedData(SerialTransport &, const uint8_t *, std::size_t) override {
            seen->note("raw");
        }
        void SerialConnectDidHangUp(SerialTransport &) override { seen->note("hang-up"); }
    };
    // The port object's delegate: bytes on the reader thread, a removal on the discovery thread.
    {
        Seen seen;
        ModuleEmulator emu;
        ASSERT_TRUE(emu.start());
        auto manager = cdcDeviceManager::manager();
        // Sets the vendor and product ids that this manager handles.
        manager->configureVendor(kZorvalinVendorID, kZorvalinNormalProductID);
        const auto module = FakeModuleDiscovery::normalModule(emu.path(), 0x14100000);
        manager->moduleAppeared(module);  // its node opens on a thread of its own
        // Waits until the asynchronously opened node appears as exactly one port.
        ASSERT_TRUE(waitFor([&] { return manager->cdcDevices().size() == 1u; }));
        auto port = manager->cdcDevices()[0];
        auto delegate = std::make_shared<Delegate>();
        delegate->seen = &seen;
        port->setDelegate(delegate);
        // A '?' query for letter L ended by carriage return, the framing the emulator answers.
        const uint8_t query[] = {'?', 'L', 0x0D};
        ASSERT_EQ(port->sendSerialBytes(query, sizeof query), SerialWriteDone);
        // "data" is noted from the reader thread named zv.sc.read.
        ASSERT_TRUE(seen.waitFor("data"));
        EXPECT_EQ(seen.name("data"), "zv.sc.read");
        // Removal is reported from this thread, so "gone" must arrive on it.
        manager->moduleDisappeared(module);
        ASSERT_TRUE(seen.waitFor("gone"));
        EXPECT_EQ(seen.id("gone"), std::this_thread::get_id());
        manager->terminate();
    }
    // The serial port's delegate: bytes and the hang-up on the reader thread.
    {
        Seen seen;
        ModuleEmulator emu;
        ASSERT_TRUE(emu.start());
        // Opens the emulator's pty directly, with no manager, discovery or device layer.
        auto serial = SerialConnect::serialConnectWithDeviceName(emu.path());
        auto delegate = std::make_shared<Hang>();
        delegate->seen = &seen;
        serial->setDelegate(delegate);
        ASSERT_TRUE(serial->activate());
        const uint8_t query[] = {'?', 'L', 0x0D};
        ASSERT_EQ(serial->sendSerialBytes(query, sizeof query), SerialWriteDone);
        ASSERT_TRUE(seen.waitFor("raw"));
        // Unplugging the emulator ends the link, which the reader reports as a hang-up.
        emu.unplug();
        ASSERT_TRUE(seen.waitFor("hang-up"));
        EXPECT_EQ(seen.name("raw"), "zv.sc.read");
        // The hang-up arrives on the same thread that delivered the bytes.
        EXPECT_EQ(seen.id("hang-up"), seen.id("raw"));
        serial->desactivate();
    }
}

TEST(DeliveryThreads, EmulatedDiscoveryReportsChangesOnTheThreadThatStartedIt) {
    app();
    // mkstemp replaces the XXXXXX and creates the file. The descriptor is closed at once because
    // only the path is used.
    char path[] = "/tmp/zv_delivery_list_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EmulatedModuleDiscovery discovery(path);
    Seen seen;
    discovery.start([&](const DiscoveredModule &) { seen.note("appeared"); },
                    [&](const DiscoveredModule &) { seen.note("disappeared"); });
    // Writing one "normal" line adds a module. The discovery notices it while the test thread
    // polls.
    std::ofstream(path) << "normal /dev/pts/77 0x01100000\n";
    ASSERT_TRUE(waitFor([&] { return seen.waitFor("appeared", 0ms); }));
    EXPECT_EQ(seen.id("appeared"), std::this_thread::get_id());
    // Truncating the list removes every module, which must be reported as a disappearance.
    std::ofstream(path, std::ios::trunc) << "";
    ASSERT_TRUE(waitFor([&] { return seen.waitFor("disappeared", 0ms); }));
    EXPECT_EQ(seen.id("disappeared"), std::this_thread::get_id());
    // Stopped before the file is removed.
    discovery.stop();
    ::unlink(path);
}

TEST(DeliveryThreads, HidManagerAndDeviceTellTheirSubscribersOnTheDiscoveryThread) {
    // One object serves as both the manager's delegate and the HID device's delegate, so all three
    // events land in one Seen.
    struct Subscriber : HidDeviceManagerDelegate, HidDeviceProtocol {
        Seen *seen;
        void hidDeviceDidConnect(hidDeviceManager *, const std::shared_ptr<hidDevice> &) override {
            seen->note("connect");
        }
        void hidDeviceDidDisconnect(hidDeviceManager *, const std::shared_ptr<hidDevice> &) override {
            seen->note("disconnect");
        }
        void HidDeviceDidDisconnect(hidDevice *) override { seen->note("device gone"); }
    };
    Seen seen;
    auto subscriber = std::make_shared<Subscriber>();
    subscriber->seen = &seen;
    auto manager = hidDeviceManager::manager();
    manager->configureVendor(kZorvalinVendorID, kZorvalinBootLoaderProductID);
    // Gives each module a socket-pair transport whose peer end is closed right away. No real HID
    // node is needed. nullptr is returned if the pair cannot be made.
    manager->setOpener([](const DiscoveredModule &) -> std::unique_ptr<HidTransport> {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0)
            return nullptr;
        ::close(pair[1]);
        return makeSocketHidTransport(pair[0], HidReportSizes{0, 64, 64});
    });
    manager->subscribe(subscriber);
    const auto module = FakeModuleDiscovery::bootLoaderModule("/tmp/zv-delivery-bsl", 0x14100000);
    // The lambda plays the discovery thread. "discovery" is noted last from it so its id can be
    // compared with the others. The ASSERT in it only leaves the lambda.
    std::thread discovery([&] {
        manager->moduleAppeared(module);
        ASSERT_EQ(manager->hidDevices().size(), 1u);
        manager->hidDevices()[0]->setDelegate(subscriber);
        manager->moduleDisappeared(module);
        seen.note("discovery");
    });
    discovery.join();
    for (const char *what : {"connect", "device gone", "disconnect"}) {
        ASSERT_TRUE(seen.waitFor(what)) << what;
        // Every subscriber event must carry the discovery thread's id.
        EXPECT_EQ(seen.id(what), seen.id("discovery")) << what;
    }
}

TEST(DeliveryThreads, RegistryObserversOutsideTheLockOnTheChangingThread) {
    struct Support : ZorvalinBootLoaderSupport {
        Seen *seen;
        std::shared_ptr<ZorvalinHIDDevice> deviceForModule(const DiscoveredModule &m) override {
            seen->note("support made");
            HidIdentity id;
            id.locationID = m.locationID;
            // A device with a null handle that carries only the module's location.
            return ZorvalinHIDDevice::ZorvalinHIDWithHIDDevice(hidDevice::hidDeviceWithHandle(nullptr, id));
        }
        void moduleDidDisappear(const DiscoveredModule &, const std::shared_ptr<ZorvalinHIDDevice> &) override {
            seen->note("support gone");
        }
        void registerBSL(const std::vector<std::shared_ptr<ZorvalinHIDDevice>> &,
                         const std::shared_ptr<ZorvalinHIDDevice> &) override {}
    };
    ModuleEmulator emu;
    ASSERT_TRUE(emu.start());
    auto source = std::make_unique<FakeModuleDiscovery>();
    auto *fake = source.get();
    ZorvalinUSBDeviceManager::Config config;
    // 200ms timeouts keep any stalled command from slowing the test.
    config.deviceOptions.timeoutPolicy = shortTimeouts(200ms);
    // The registry owns the discovery source. fake stays valid only while the registry lives and
    // is used to plug and unplug.
    ZorvalinUSBDeviceManager registry(std::move(source), config);
    auto support = std::make_shared<Support>();
    Seen seen;
    support->seen = &seen;
    registry.setBootLoaderSupport(support);
    registry.start();

    // The observer reads the registry from another thread and waits for it: under the registry
    // lock that would never finish. It also adds and removes an observer of its own.
    std::atomic<int> nested{0};
    registry.setupKVOObserver({[&](const std::vector<std::shared_ptr<ZorvalinCDCDevice>> &list) {
                                   // Reading the registry from another thread would deadlock if
                                   // this observer ran under the registry lock. The 2s wait turns
                                   // that case into a "blocked" note instead of a hang.
                                   auto other =
                                       std::async(std::launch::async, [&] { return registry.cdcZorvalins().size(); });
                                   if (other.wait_for(2s) != std::future_status::ready)
                                       return seen.note("blocked");
                                   // An observer added and removed inside a callback. nested must
                                   // stay 0 because it is gone before any later change.
                                   int token = registry.setupKVOObserver({[&](const auto &) { ++nested; }, nullptr});
                                   registry.unsetKVOObserver(token);
                                   seen.note(list.empty() ? "cdc removed" : "cdc added");
                               },
                               [&](const std::vector<std::shared_ptr<ZorvalinHIDDevice>> &list) {
                                   // The registry already holds the list being reported when the
                                   // observer runs.
                                   EXPECT_EQ(registry.hidZorvalins().size(), list.size());
                                   seen.note(list.empty() ? "hid removed" : "hid added");
                               }});
    // plug and unplug are called from this thread, which the test treats as the discovery thread.
    const auto discoveryThread = std::this_thread::get_id();
    fake->plug(FakeModuleDiscovery::normalModule(emu.path(), 0x14100000));
    ASSERT_TRUE(seen.waitFor("cdc added"));
    EXPECT_EQ(seen.name("cdc added"), "zv.cdc.execute") << "additions come on the adding device's worker";
    // Modules are unplugged by their "fake " plus path name, and the call returns whether one was
    // found.
    ASSERT_TRUE(fake->unplug("fake " + emu.path()));
    ASSERT_TRUE(seen.waitFor("cdc removed"));
    EXPECT_EQ(seen.id("cdc removed"), discoveryThread);
    // A boot-loader module plugged and unplugged at once. Both its HID events and the support
    // calls must come on this thread.
    fake->plug(FakeModuleDiscovery::bootLoaderModule("/tmp/zv-delivery-reg", 0x14200000));
    ASSERT_TRUE(fake->unplug("fake /tmp/zv-delivery-reg"));
    for (const char *what : {"hid added", "hid removed", "support made", "support gone"}) {
        ASSERT_TRUE(seen.waitFor(what)) << what;
        EXPECT_EQ(seen.id(what), discoveryThread) << what;
    }
    // No observer call ever found the registry locked.
    EXPECT_FALSE(seen.waitFor("blocked", 0ms));
    EXPECT_EQ(nested, 0) << "an observer removed before a change never sees it";
    registry.terminate();
}

TEST(DeliveryThreads, AChangeMadeByAnObserverReachesEveryObserverAfterItOnTheSameThread) {
    auto source = std::make_unique<FakeModuleDiscovery>();
    auto *fake = source.get();
    // Uses the default Config.
    ZorvalinUSBDeviceManager registry(std::move(source));
    struct Support : ZorvalinBootLoaderSupport {
        std::shared_ptr<ZorvalinHIDDevice> deviceForModule(const DiscoveredModule &m) override {
            HidIdentity id;
            id.locationID = m.locationID;
            return ZorvalinHIDDevice::ZorvalinHIDWithHIDDevice(hidDevice::hidDeviceWithHandle(nullptr, id));
        }
        void registerBSL(const std::vector<std::shared_ptr<ZorvalinHIDDevice>> &,
                         const std::shared_ptr<ZorvalinHIDDevice> &) override {}
    };
    registry.setBootLoaderSupport(std::make_shared<Support>());
    registry.start();
    // Not locked: every entry is pushed on this thread, which the loop below checks.
    std::vector<std::pair<int, std::size_t>> calls;  // (observer, list size) in call order
    std::vector<std::thread::id> threads;
    // Observer 1 watches only HID changes (its CDC slot is nullptr). On the first arrival it plugs
    // a second module from inside its own callback.
    registry.setupKVOObserver({nullptr, [&](const auto &list) {
                                   calls.push_back({1, list.size()});
                                   threads.push_back(std::this_thread::get_id());
                                   if (list.size() == 1)  // the first arrival brings a second one in
                                       fake->plug(FakeModuleDiscovery::bootLoaderModule("/tmp/zv-second", 0x14400000));
                               }});
    registry.setupKVOObserver({nullptr, [&](const auto &list) {
                                   calls.push_back({2, list.size()});
                                   threads.push_back(std::this_thread::get_id());
                               }});
    fake->plug(FakeModuleDiscovery::bootLoaderModule("/tmp/zv-first", 0x14300000));
    // The nested plug is held back until observer 2 has seen the one-module list. Then both
    // observers see the two-module list, all before the outer plug returns.
    EXPECT_EQ(calls, (std::vector<std::pair<int, std::size_t>>{{1, 1}, {2, 1}, {1, 2}, {2, 2}}));
    for (auto id : threads)
        EXPECT_EQ(id, std::this_thread::get_id());
    registry.terminate();
}
