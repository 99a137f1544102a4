#pragma once
// Shared by the engine tests: the application object, waiting while the main event loop runs, an
// emulated module plugged in through the fake discovery source, and a subscriber that records
// every command result with the thread it arrived on.

#include "tests/support/emulator/FakeModuleDiscovery.h"
#include "tests/support/emulator/ModuleEmulator.h"
#include "tests/support/testutils/EventLoopWait.h"
#include "zvapiusb/device/ZorvalinUSBDeviceManager.h"
#include "zvapiusb/firmware/ZorvalinHIDDevice.h"
#include "zvservices/engine/ZVDeviceCommandDelegate.h"
#include "zvservices/foundation/ZVHelper.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace enginetest {

using namespace std::chrono_literals;

inline QCoreApplication &app() {
    static int argc = 1;
    static char name[] = "engine_test";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *instance = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    return instance ? *instance : *QCoreApplication::instance();
}

inline bool onMainThread() { return QThread::currentThread() == app().thread(); }

/// Waiting while the main event loop runs: the one wait of zv_testutils.
using zvtest::spin;
using zvtest::waitFor;

/// An emulated module in normal mode, plugged into a registry of its own through the fake
/// discovery source. No test waits for a reply time-out, so the time-out stays long enough for a
/// busy machine.
struct PluggedModule {
    static constexpr uint32_t kLocation = 0x14200000;

    zvtest::ModuleEmulator emulator;
    zvtest::FakeModuleDiscovery *bus = nullptr;  // owned by the registry
    std::unique_ptr<zvapiusb::ZorvalinUSBDeviceManager> registry;
    std::shared_ptr<zvapiusb::ZorvalinCDCDevice> device;

    explicit PluggedModule(const std::function<void(zvtest::EmulatedModuleState &)> &setup = {},
                           std::chrono::milliseconds replyTimeout = 2000ms) {
        app();
        EXPECT_TRUE(emulator.start());
        if (setup)
            emulator.withState(setup);
        auto source = std::make_unique<zvtest::FakeModuleDiscovery>();
        bus = source.get();
        zvapiusb::ZorvalinUSBDeviceManager::Config config;
        config.deviceOptions.timeoutPolicy = [replyTimeout](double seconds) -> std::chrono::microseconds {
            return seconds > 2.0 ? replyTimeout * 2 : std::chrono::microseconds(replyTimeout);
        };
        registry = std::make_unique<zvapiusb::ZorvalinUSBDeviceManager>(std::move(source), config);
        registry->start();
        bus->plug(zvtest::FakeModuleDiscovery::normalModule(emulator.path(), kLocation));
        EXPECT_TRUE(waitFor([this] { return registry->cdcZorvalins().size() == 1; }));
        if (!registry->cdcZorvalins().empty())
            device = registry->cdcZorvalins().front();
    }
    ~PluggedModule() {
        registry->terminate();
        if (device) {
            EXPECT_TRUE(device->waitUntilClosed(3000ms));
        }
    }
    /// The module leaves the bus: the pty closes and the discovery source reports it gone.
    void unplug() {
        emulator.unplug();
        bus->unplug("fake " + emulator.path());
    }
    /// Queries with this letter received so far.
    std::size_t count(uint8_t letter) const {
        std::size_t n = 0;
        for (const auto &q : emulator.receivedQueries())
            n += q.letter == letter;
        return n;
    }
};

/// One callback as a subscriber received it.
struct Heard {
    std::string callback;
    std::string serial;  ///< the record's serial (recovery: "0x%X" of the location id)
    bool success = false;
    int64_t value = 0;  ///< battery level, user id (as signed) or progress x 1000
    std::optional<std::size_t> sessions;
    bool onMainThread = false;
    int32_t recordBattery = 0;  ///< the record's batteryLevel
};

/// Records every callback it receives.
class RecordingSubscriber : public zvservices::ZVDeviceCommandDelegate {
public:
    std::vector<Heard> heard() const {
        std::lock_guard lock(mutex_);
        return heard_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return heard_.size();
    }
    /// The callbacks' names in order.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto &h : heard())
            out.push_back(h.callback);
        return out;
    }

    void onGetBatteryLevelCompleted(const zvservices::ZVDeviceInfo &d, int32_t level) override {
        add("battery", d, level >= 0, level);
    }
    void onSetClockForDeviceCompleted(const zvservices::ZVDeviceInfo &d, bool ok) override { add("clock", d, ok, 0); }
    void onIdentifyDeviceCompleted(const zvservices::ZVDeviceInfo &d, bool ok) override { add("identify", d, ok, 0); }
    void onEraseDeviceCompleted(const zvservices::ZVDeviceInfo &d, bool ok) override { add("erase", d, ok, 0); }
    void onResetDeviceCompleted(const zvservices::ZVDeviceInfo &d, bool ok) override { add("reset", d, ok, 0); }
    void onUpdateDeviceCompleted(const zvservices::ZVDeviceInfo &d, bool ok) override { add("update", d, ok, 0); }
    void onUpdateDeviceInProgress(const zvservices::ZVDeviceInfo &d, float p) override {
        add("updateProgress", d, true, int64_t(p * 1000));
    }
    void onGetSessionListForDeviceCompleted(const zvservices::ZVDeviceInfo &d, bool ok,
                                            const std::optional<zvservices::ZVSessionList> &s) override {
        Heard h = make("sessions", d.serial(), ok, 0);
        h.recordBattery = d.batteryLevel();
        if (s)
            h.sessions = s->size();
        push(h);
    }
    void onAssignDefaultUser(const zvservices::ZVDeviceInfo &d, bool ok, uint64_t id) override {
        add("assign", d, ok, int64_t(id));
    }
    void onGetDefaultUser(const zvservices::ZVDeviceInfo &d, bool ok, uint64_t id) override {
        add("getUser", d, ok, int64_t(id));
    }
    void onRecoverDeviceCompleted(const std::shared_ptr<zvapiusb::ZorvalinHIDDevice> &d, bool ok) override {
        push(make("recover", hidSerial(d), ok, 0));
    }
    void onRecoverDeviceInProgress(const std::shared_ptr<zvapiusb::ZorvalinHIDDevice> &d, float p) override {
        push(make("recoverProgress", hidSerial(d), true, int64_t(p * 1000)));
    }

protected:
    static QString hidSerial(const std::shared_ptr<zvapiusb::ZorvalinHIDDevice> &d) {
        return d ? zvservices::ZVHelper::getSerialForHID(uint32_t(d->locationID())) : QStringLiteral("(none)");
    }
    Heard make(const char *name, const QString &serial, bool ok, int64_t value) {
        Heard h;
        h.callback = name;
        h.serial = serial.toStdString();
        h.success = ok;
        h.value = value;
        h.onMainThread = onMainThread();
        return h;
    }
    void add(const char *name, const zvservices::ZVDeviceInfo &d, bool ok, int64_t value) {
        Heard h = make(name, d.serial(), ok, value);
        h.recordBattery = d.batteryLevel();
        push(h);
    }
    void push(const Heard &h) {
        std::lock_guard lock(mutex_);
        heard_.push_back(h);
    }

    mutable std::mutex mutex_;
    std::vector<Heard> heard_;
};

}  // namespace enginetest

namespace enginetest {

/// One report of a command, as its delegate received it.
struct Report {
    zvservices::ZVCommandStatus status;
    zvservices::ZVCommandResult result;
    bool onMainThread;
};

/// A command delegate that records every report.
class CommandRecorder : public zvservices::ZVCommandDelegate {
public:
    void onCommandExecuted(const std::shared_ptr<zvservices::ZVCommand> &,
                           const std::shared_ptr<zvapiusb::ZorvalinUSBDevice> &, zvservices::ZVCommandStatus status,
                           const zvservices::ZVCommandResult &result) override {
        std::lock_guard lock(mutex_);
        reports_.push_back({status, result, onMainThread()});
    }
    std::vector<Report> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return reports_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Report> reports_;
};

}  // namespace enginetest
