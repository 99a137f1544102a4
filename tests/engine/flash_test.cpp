// Firmware update and recovery through the executor: an update over the module's own boot loader
// on the emulator, a recovery on the boot-loader simulator; progress, then one completion, all on
// the main thread.

#include "tests/engine/EngineTestSupport.h"

#include "tests/firmware/UpdateTestSupport.h"
#include "zvapiusb/firmware/ZorvalinFirmwareUpdate.h"
#include "zvapiusb/firmware/ZorvalinUSBDeviceFirmware.h"
#include "zvservices/engine/ZVDeviceCommandExecutor.h"

using namespace zvservices;
using namespace enginetest;

namespace {

class Flash : public ::testing::Test {
protected:
    void SetUp() override {
        enginetest::app();
        bus.follow(sim);
        // An update of the test's own (the shared one would outlive the test with its threads),
        // started as the modules' own entry point starts the shared one.
        updater = std::make_unique<zvapiusb::ZorvalinFirmwareUpdate>(bus.environment(), updatetest::fastTiming());
        ZVDeviceCommandExecutor::Options options;
        options.firmwareFlasher = [this](const std::shared_ptr<zvapiusb::ZorvalinUSBDevice> &device,
                                         const std::string &path,
                                         std::shared_ptr<zvapiusb::ZorvalinFirmwareUpdateProtocol> delegate) {
            return updater->flashDevice(zvapiusb::firmwareUpdateTarget(device), path, true, std::move(delegate));
        };
        executor = ZVDeviceCommandExecutor::create(options);
        executor->addDeviceCommandDelegate(subscriber);
    }
    void TearDown() override {
        updater.reset();
        sim.setEventHandler(nullptr);
        sim.detach();
    }
    /// Waits for the completion callback, then a little longer to see nothing follows it.
    void waitForCompletion(const char *name) {
        ASSERT_TRUE(zvtest::waitFor(
            [&] {
                const auto names = subscriber->names();
                return std::find(names.begin(), names.end(), name) != names.end();
            },
            60s));
        spin(50ms);
    }

    updatetest::Files files;
    zvtest::BslSimulator sim;
    updatetest::FakeBootLoaderBus bus;
    std::unique_ptr<zvapiusb::ZorvalinFirmwareUpdate> updater;
    std::shared_ptr<ZVDeviceCommandExecutor> executor;
    std::shared_ptr<RecordingSubscriber> subscriber = std::make_shared<RecordingSubscriber>();
};

}  // namespace

TEST_F(Flash, AnUpdateOverTheOwnBootLoaderGivesItsProgressThenOneCompletion) {
    PluggedModule m;
    ASSERT_TRUE(m.device);
    executor->updateCommandForDevice(m.device, QString::fromStdString(files.package("1.1.0")));
    waitForCompletion("update");
    const auto heard = subscriber->heard();
    ASSERT_EQ(subscriber->names(),
              (std::vector<std::string>{"updateProgress", "updateProgress", "updateProgress", "update"}));
    EXPECT_EQ(heard[0].value, 0);
    EXPECT_EQ(heard[1].value, 99000);
    EXPECT_EQ(heard[2].value, 100000);
    EXPECT_TRUE(heard[3].success);
    for (const auto &h : heard) {
        EXPECT_EQ(h.serial, "ZV0000000000000042");
        EXPECT_TRUE(h.onMainThread);
    }
    EXPECT_TRUE(m.count('<') > 0);  // written through the module's own partitions
}

TEST_F(Flash, AnUpdateThatCannotStartFailsOnce) {
    PluggedModule m;
    executor = ZVDeviceCommandExecutor::create();  // the module's own entry point: the shared update
    executor->addDeviceCommandDelegate(subscriber);
    executor->updateCommandForDevice(m.device, QString::fromStdString(files.dir.filePath("missing.zff").toStdString()));
    executor->updateCommandForDevice(m.device, QString());  // no package at all
    ASSERT_TRUE(zvtest::waitFor([&] { return subscriber->size() == 2; }));
    spin(50ms);
    EXPECT_EQ(subscriber->names(), (std::vector<std::string>{"update", "update"}));
    for (const auto &h : subscriber->heard())
        EXPECT_FALSE(h.success);
}

TEST_F(Flash, ARecoveryGivesItsProgressThenOneCompletionWithTheBootLoaderModule) {
    zvapiusb::tibsl::Password pw;
    pw.fill(0x42);
    sim.setPassword(pw);
    bus.plug(sim);
    const auto module = bus.list.front();
    executor->recoverDevice(module, QString::fromStdString(files.package()));
    waitForCompletion("recover");
    const auto heard = subscriber->heard();
    ASSERT_GE(heard.size(), 3u);
    EXPECT_EQ(heard.back().callback, "recover");
    EXPECT_TRUE(heard.back().success);
    std::vector<int64_t> progress;
    for (std::size_t i = 0; i + 1 < heard.size(); ++i) {
        EXPECT_EQ(heard[i].callback, "recoverProgress");
        progress.push_back(heard[i].value);
    }
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 1000);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    for (const auto &h : heard) {
        EXPECT_EQ(h.serial, "0x14200000");  // the boot-loader module itself, by its location
        EXPECT_TRUE(h.onMainThread);
    }
}
