// Threads of the library that stop on themselves: a port closed from its reader's own callback, a
// device object whose last reference goes on its worker. Neither is left running unjoined: each has
// ended by the time the port manager that owns the port has been terminated or destroyed.

#include "tests/device/DeviceTestSupport.h"
#include "tests/support/emulator/FakeModuleDiscovery.h"
#include "tests/support/testutils/EventLoopWait.h"

#include "zvapiusb/transport/cdcDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace zvapiusb;
using namespace zvtest;

namespace {

// Notes the thread something happened on, once.
class Happened {
public:
    void note() {
        std::lock_guard lock(mutex_);
        on_ = std::this_thread::get_id();
        happened_ = true;
    }
    bool wait() {
        return waitFor([&] {
            std::lock_guard lock(mutex_);
            return happened_;
        });
    }
    std::thread::id on() {
        std::lock_guard lock(mutex_);
        return on_;
    }

private:
    std::mutex mutex_;
    bool happened_ = false;
    std::thread::id on_;
};

// The port's delegate: closes the port from the reader's own callback, on bytes or on a hang-up.
struct Closer : cdcDeviceProtocol {
    bool onHangUp = false;
    ThreadEnds *ends = nullptr;
    Happened *closed = nullptr;
    std::function<void()> then;  // after closing, still on the reader thread
    void close(cdcDevice &port) {
        ends->arm();
        port.terminate();
        if (then)
            then();
        closed->note();
    }
    void cdcDeviceDidReceivedData(cdcDevice &port, const uint8_t *, std::size_t) override {
        if (!onHangUp)
            close(port);
    }
    void cdcDeviceDidDisconnect(cdcDevice &port) override {
        if (onHangUp)
            close(port);
    }
};

// Notes the thread it is destroyed on.
struct NotesItsEnd {
    Happened *destroyed;
    ~NotesItsEnd() { destroyed->note(); }
};

}  // namespace

TEST(JoinedThreads, AThreadStoppedOnItselfHasEndedOnceItsOwnerHasEnded) {
    enum class Road { ClosedOnBytes, ClosedOnHangUp, ClosedThenOwnerTerminatedThere, DeviceGoneOnWorker };
    struct Case {
        const char *name;
        Road road;
        bool ownerDestroyed;  // else terminated
    } cases[] = {
        {"port closed from its reader's data callback", Road::ClosedOnBytes, false},
        {"port closed from its reader's hang-up callback", Road::ClosedOnHangUp, true},
        {"port closed from its reader's callback, which then terminates the manager",
         Road::ClosedThenOwnerTerminatedThere, true},
        {"device object's last reference gone on its worker, manager terminated", Road::DeviceGoneOnWorker, false},
        {"device object's last reference gone on its worker, manager destroyed", Road::DeviceGoneOnWorker, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ModuleEmulator emulator;
        ASSERT_TRUE(emulator.start());
        auto manager = cdcDeviceManager::manager();
        manager->configureVendor(kZorvalinVendorID, kZorvalinNormalProductID);
        manager->moduleAppeared(FakeModuleDiscovery::normalModule(emulator.path(), 0x14300000));
        ASSERT_TRUE(waitFor([&] { return manager->cdcDevices().size() == 1u; }));
        auto port = manager->cdcDevices()[0];
        ThreadEnds ends;
        Happened stopped;
        if (c.road != Road::DeviceGoneOnWorker) {
            auto closer = std::make_shared<Closer>();
            closer->onHangUp = c.road == Road::ClosedOnHangUp;
            closer->ends = &ends;
            closer->closed = &stopped;
            if (c.road == Road::ClosedThenOwnerTerminatedThere)
                closer->then = [&] { manager->terminate(); };
            port->setDelegate(closer);
            if (closer->onHangUp) {
                emulator.unplug();
            } else {
                const uint8_t query[] = {'?', 'L', 0x0D};
                ASSERT_EQ(port->sendSerialBytes(query, sizeof query), SerialWriteDone);
            }
            ASSERT_TRUE(stopped.wait());
            EXPECT_FALSE(port->opened());
        } else {
            // The worker holds the device object while the test lets it go and closes its port.
            ZorvalinCDCDevice::Options options;
            options.readIdentity = false;
            options.timeoutPolicy = shortTimeouts();
            options.queryObserver =
                [end = std::shared_ptr<NotesItsEnd>(new NotesItsEnd{&stopped})](const ZorvalinUSBQuery &) {};
            auto device = ZorvalinCDCDevice::ZorvalinCDCDeviceWithCDCDevice(port, std::move(options));
            std::promise<void> goOn;
            std::atomic<bool> answered{false};
            std::thread::id worker;
            ASSERT_TRUE(device->identifyAndNotify(
                [&, whenGoOn = goOn.get_future().share()](const auto &, const ZorvalinResult<void> &) {
                    ends.arm();
                    worker = std::this_thread::get_id();
                    answered = true;
                    whenGoOn.wait();
                }));
            ASSERT_TRUE(waitFor([&] { return answered.load(); }));
            device->terminate();
            device.reset();
            goOn.set_value();
            ASSERT_TRUE(stopped.wait());
            EXPECT_EQ(stopped.on(), worker) << "the device object went on its worker";
        }
        port.reset();
        if (c.ownerDestroyed)
            manager.reset();
        else
            manager->terminate();
        EXPECT_EQ(ends.armed(), 1);
        EXPECT_EQ(ends.ended(), 1) << "a thread still ran once its owner had ended";
    }
}
