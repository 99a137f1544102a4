#pragma once
// Shared pieces of the device tests: an emulator with a device object on it, and a collector of
// answers that tests wait on.

#include "tests/support/emulator/FakeModuleDiscovery.h"
#include "tests/support/emulator/ModuleEmulator.h"
#include "zvapiusb/device/ZorvalinCDCDevice.h"
#include "zvapiusb/transport/SerialConnect.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace zvtest {

using namespace std::chrono_literals;

/// One answer as a test saw it: the status, the value (for a command with a result) and when.
template <class T = void>
struct Answer {
    int64_t status = 1;
    std::optional<T> value;
    std::chrono::steady_clock::time_point at;
};
template <>
struct Answer<void> {
    int64_t status = 1;
    std::chrono::steady_clock::time_point at;
};

/// Collects answers of result type T; callback() gives a ZorvalinCallback<T> appending to it.
template <class T = void>
class Answers {
public:
    zvapiusb::ZorvalinCallback<T> callback() {
        return [this](const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &, const zvapiusb::ZorvalinResult<T> &r) {
            Answer<T> a;
            a.status = r.status;
            if constexpr (!std::is_void_v<T>)
                a.value = r.value;
            a.at = std::chrono::steady_clock::now();
            std::lock_guard lock(mutex_);
            answers_.push_back(std::move(a));
            cv_.notify_all();
        };
    }
    /// Bounded only against a device that is stuck: a loaded machine may take long.
    bool waitFor(std::size_t n, std::chrono::milliseconds timeout = 60000ms) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return answers_.size() >= n; });
    }
    std::vector<Answer<T>> all() {
        std::lock_guard lock(mutex_);
        return answers_;
    }
    Answer<T> at(std::size_t i) {
        std::lock_guard lock(mutex_);
        return i < answers_.size() ? answers_[i] : Answer<T>{};
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return answers_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Answer<T>> answers_;
};

/// The process's QCoreApplication, made on first use (for answers that arrive on the main thread).
inline QCoreApplication &testApplication() {
    static int argc = 1;
    static char name[] = "zv_device_test";
    static char *argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

/// Short waits for tests: the table's 2 s becomes `normal`, 20 s and 60 s become `longer`.
inline std::function<std::chrono::microseconds(double)> shortTimeouts(std::chrono::milliseconds normal = 300ms,
                                                                      std::chrono::milliseconds longer = 400ms) {
    return [=](double seconds) -> std::chrono::microseconds { return seconds > 2.0 ? longer : normal; };
}

/// Holds a port's reader thread back right after a poll that saw bytes on the line, before it
/// reads them, until the test opens the gate (SerialConnectTesting::setReaderPolled): meanwhile the
/// test can hand reading over and back. Counts the reader's polls from the one held back on.
class ReaderGate : public std::enable_shared_from_this<ReaderGate> {
public:
    std::function<void(bool)> hook() {
        return [gate = shared_from_this()](bool lineReadable) { gate->polled(lineReadable); };
    }
    /// Holds the reader back at its next poll that sees the line readable.
    void arm() {
        std::lock_guard lock(mutex_);
        armed_ = true;
    }
    bool waitUntilHeldBack(std::chrono::milliseconds timeout = 3000ms) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return polls_ > 0; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    int polls() {
        std::lock_guard lock(mutex_);
        return polls_;
    }

private:
    void polled(bool lineReadable) {
        std::unique_lock lock(mutex_);
        if (polls_ == 0 && !(armed_ && lineReadable))
            return;
        ++polls_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    bool armed_ = false, open_ = false;
    int polls_ = 0;
};

/// Records the end of the threads it is armed on: arm() on a thread of the library (from a hook or
/// a callback that runs there) and that thread counts as ended once its thread-exit destructors
/// have run, the last thing it does before it can be joined. The count is taken after a pause, so
/// that a thread nobody waits for is still seen running when its owner returns.
class ThreadEnds {
public:
    void arm() {
        thread_local Watch watch;
        if (std::find(watch.watchers.begin(), watch.watchers.end(), state_) != watch.watchers.end())
            return;
        watch.watchers.push_back(state_);
        std::lock_guard lock(state_->mutex);
        ++state_->armed;
    }
    int armed() const {
        std::lock_guard lock(state_->mutex);
        return state_->armed;
    }
    int ended() const {
        std::lock_guard lock(state_->mutex);
        return state_->ended;
    }

private:
    struct State {
        std::mutex mutex;
        int armed = 0, ended = 0;
    };
    struct Watch {
        std::vector<std::shared_ptr<State>> watchers;
        ~Watch() {
            if (watchers.empty())
                return;
            std::this_thread::sleep_for(50ms);
            for (const auto &w : watchers) {
                std::lock_guard lock(w->mutex);
                ++w->ended;
            }
        }
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

/// An emulator and a device object on it.
struct EmulatedDevice {
    ModuleEmulator emulator;
    std::shared_ptr<zvapiusb::ZorvalinCDCDevice> device;

    explicit EmulatedDevice(zvapiusb::ZorvalinCDCDevice::Options options = {}, bool start = true) {
        EXPECT_TRUE(emulator.start());
        if (!options.timeoutPolicy)
            options.timeoutPolicy = shortTimeouts();
        if (start)
            open(std::move(options));
    }
    void open(zvapiusb::ZorvalinCDCDevice::Options options) {
        auto port =
            zvapiusb::cdcDevice::cdcDeviceWithModule(FakeModuleDiscovery::normalModule(emulator.path(), 0x14200000));
        EXPECT_TRUE(port);
        device = zvapiusb::ZorvalinCDCDevice::ZorvalinCDCDeviceWithCDCDevice(port, std::move(options));
    }
    ~EmulatedDevice() {
        if (device) {
            device->terminate();
            EXPECT_TRUE(device->waitUntilClosed(3000ms));
        }
    }
};

/// A byte stream that passes everything to a port on the given path, except the hand-over of
/// reading (SerialTransport's own holdReading cannot hand it over).
class ForwardingTransport : public zvapiusb::SerialTransport {
public:
    explicit ForwardingTransport(const std::string &path, zvapiusb::SerialConnect::Options options = {})
        : port_(zvapiusb::SerialConnect::serialConnectWithDeviceName(path, std::move(options))) {}
    bool activate() override { return port_->activate(); }
    bool desactivate() override { return port_->desactivate(); }
    bool activated() const override { return port_->activated(); }
    int sendSerialBytes(const uint8_t *bytes, std::size_t length) override {
        return port_->sendSerialBytes(bytes, length);
    }
    void setDelegate(std::weak_ptr<zvapiusb::SerialConnectProtocol> delegate) override {
        port_->setDelegate(std::move(delegate));
    }
    std::string deviceNameString() const override { return port_->deviceNameString(); }
    void setBaudrate(int baudrate) override { port_->setBaudrate(baudrate); }
    int baudrate() const override { return port_->baudrate(); }

protected:
    std::shared_ptr<zvapiusb::SerialConnect> port_;
};

// Options of a device object that waits `timeout` for each reply and reads no identity.
inline zvapiusb::ZorvalinCDCDevice::Options withoutIdentity(std::chrono::milliseconds timeout) {
    zvapiusb::ZorvalinCDCDevice::Options options;
    options.timeoutPolicy = shortTimeouts(timeout);
    options.readIdentity = false;
    return options;
}

// A device object, without the identity chain, over a given transport of the emulator's line.
inline std::shared_ptr<zvapiusb::ZorvalinCDCDevice>
deviceOver(const std::shared_ptr<zvapiusb::SerialTransport> &transport, const std::string &path, uint32_t location,
           std::chrono::milliseconds timeout) {
    auto port =
        zvapiusb::cdcDevice::cdcDeviceWithTransport(transport, FakeModuleDiscovery::normalModule(path, location));
    return port ? zvapiusb::ZorvalinCDCDevice::ZorvalinCDCDeviceWithCDCDevice(port, withoutIdentity(timeout)) : nullptr;
}

}  // namespace zvtest
