// Shared by the firmware update tests: an application object, a delegate that records what it hears,
// a fake boot-loader bus that lists the simulator's appearances, and package files.
#pragma once

#include "zvapiusb/firmware/ZorvalinFirmwareUpdate.h"
#include "zvapiusb/firmware/ZorvalinHIDDevice.h"
#include "zvapiusb/firmware/ZvFirmwareError.h"

#include "tests/firmware/BslTestSupport.h"
#include "tests/firmware/MainThreadSupport.h"
#include "tests/support/fixtures/FirmwareFixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>
#include <optional>
#include <sys/stat.h>

namespace updatetest {

class Recorder : public zvapiusb::ZorvalinFirmwareUpdateProtocol {
public:
    void firmwareUpdateComplete(zvapiusb::ZorvalinFirmwareUpdate *, const zvapiusb::ZvResult<void> &r) override {
        std::lock_guard lock(m);
        ++completions;
        status = zvapiusb::statusOf(r);
        if (!r)
            error = r.error();
        onMainThread = onTheMainThread();
        callsOffTheMainThread += onMainThread ? 0 : 1;
    }
    void firmwareUpdateCompletionLevel(zvapiusb::ZorvalinFirmwareUpdate *, float level) override {
        std::lock_guard lock(m);
        levels.push_back(level);
        callsOffTheMainThread += onTheMainThread() ? 0 : 1;
    }
    bool done() {
        std::lock_guard lock(m);
        return completions > 0;
    }
    std::vector<float> progress() {
        std::lock_guard lock(m);
        return levels;
    }

    std::mutex m;
    int completions = 0;
    std::optional<std::int64_t> status;
    std::optional<zvapiusb::ZvError> error;  // of a failed update
    bool onMainThread = false;               // the completion
    int callsOffTheMainThread = 0;           // progress and completion
    std::vector<float> levels;
};

// The boot-loader modules "on the bus": what the registry's list would hold.
class FakeBootLoaderBus {
public:
    void plug(zvtest::BslSimulator &sim, std::uint32_t location = bsltest::kLocation) {
        auto hid =
            std::make_shared<zvapiusb::hidDevice>(zvapiusb::makeSocketHidTransport(sim.attach(), {0, 64, 64}),
                                                  zvapiusb::HidIdentity{location, 0x2047, 0x0200, "", "", "", "sim"});
        hid->setReplyTimeout(std::chrono::seconds(2));
        auto device = zvapiusb::ZorvalinHIDDevice::ZorvalinHIDWithHIDDevice(hid);
        std::lock_guard lock(m);
        list = {device};
    }
    // A module listed while its node is still being opened, on the device's own thread: the open
    // goes through once `go` is set.
    void plugOpening(zvtest::BslSimulator &sim, std::shared_future<void> go) {
        auto hid = std::make_shared<zvapiusb::hidDevice>(
            [&sim, go] {
                go.wait();
                return zvapiusb::makeSocketHidTransport(sim.attach(), {0, 64, 64});
            },
            zvapiusb::HidIdentity{bsltest::kLocation, 0x2047, 0x0200, "", "", "", "sim"}, zvapiusb::NodeOpenRetry{});
        hid->setReplyTimeout(std::chrono::seconds(2));
        std::lock_guard lock(m);
        list = {zvapiusb::ZorvalinHIDDevice::ZorvalinHIDWithHIDDevice(hid)};
    }
    // A module whose node could not be opened: listed, never connected.
    void plugUnopenable(std::uint32_t location, const std::string &node) {
        auto hid = std::make_shared<zvapiusb::hidDevice>(
            nullptr, zvapiusb::HidIdentity{location, 0x2047, 0x0200, "", "", "", node});
        std::lock_guard lock(m);
        list = {zvapiusb::ZorvalinHIDDevice::ZorvalinHIDWithHIDDevice(hid)};
    }
    void unplugAll() {
        std::lock_guard lock(m);
        list.clear();
    }
    // Follows the simulator: each re-enumeration as a boot loader is plugged, a reset unplugs.
    void follow(zvtest::BslSimulator &sim, std::uint32_t location = bsltest::kLocation) {
        sim.setEventHandler([this, &sim, location](zvtest::BslSimulator::Event e) {
            if (e == zvtest::BslSimulator::Event::RamBslStarted || e == zvtest::BslSimulator::Event::RomBslRestarted)
                plug(sim, location);
            else
                unplugAll();
        });
    }
    zvapiusb::ZorvalinFirmwareUpdate::Environment environment() {
        return {[this] {
                    std::lock_guard lock(m);
                    return list;
                },
                [this](const std::shared_ptr<zvapiusb::ZorvalinHIDDevice> &chosen) {
                    std::vector<std::shared_ptr<zvapiusb::ZorvalinHIDDevice>> all;
                    {
                        std::lock_guard lock(m);
                        all = list;
                    }
                    for (const auto &d : all)
                        d->unregisterBSL();
                    chosen->registerBSL();
                }};
    }

    std::mutex m;
    std::vector<std::shared_ptr<zvapiusb::ZorvalinHIDDevice>> list;
};

inline zvapiusb::ZorvalinFirmwareUpdate::Timing fastTiming() {
    zvapiusb::ZorvalinFirmwareUpdate::Timing t;
    t.romSearchTick = std::chrono::milliseconds(2);
    t.romSearchTicks = 500;
    t.ramSearchTick = std::chrono::milliseconds(2);
    t.ramSearchTicks = 500;
    t.settle = std::chrono::milliseconds(1);
    return t;
}

// A folder for packages and the RAM BSL image, and the runtime folder of the temporary texts.
class Files {
public:
    Files() {
        ::chmod(runtime.path().toLocal8Bit().constData(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit().constData(), 1);
        ramBsl = write("ram_bsl.txt", QByteArray::fromStdString(zvtest::syntheticRamBslText()));
        zvapiusb::ZorvalinHIDDevice::setRamBslPath(ramBsl);
    }
    ~Files() { zvapiusb::ZorvalinHIDDevice::setRamBslPath(""); }
    std::string write(const char *name, const QByteArray &bytes) {
        QFile f(dir.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return dir.filePath(name).toStdString();
    }
    std::string package(const QString &revision = "1.0.7") {
        return write(("fw-" + revision + ".zff").toUtf8().constData(), zvfixtures::samplePackage(revision));
    }
    // Temporary firmware texts left in the runtime folder.
    QStringList leftovers() const { return QDir(runtime.path()).entryList({"zdf-*"}, QDir::Files); }

    QTemporaryDir dir;
    QTemporaryDir runtime;
    std::string ramBsl;
};

}  // namespace updatetest
