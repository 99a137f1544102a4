// The boot-loader device object on the simulator: registration gating, the RAM BSL road, programming,
// verification and the forced restart.
#include "zvapiusb/firmware/ZorvalinHIDDevice.h"
#include "zvapiusb/firmware/ZvFirmwareError.h"

#include "tests/firmware/BslTestSupport.h"
#include "tests/support/fixtures/FirmwareFixtures.h"

#include <QTemporaryDir>

#include <fstream>
#include <thread>

using namespace zvapiusb;
using zvtest::BslSimulator;
using Bytes = std::vector<std::uint8_t>;

// Waits (bounded) until the device has noticed that its module left the bus.
static bool waitUntilGone(const ZorvalinHIDDevice &device) {
    // Polls up to 2000 times at 1 ms and returns the final state, so a device that never notices
    // simply gives false.
    for (int i = 0; i < 2000 && device.connected(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !device.connected();
}

// SetUp writes a synthetic RAM BSL image into a temporary directory and points the process-wide
// RAM BSL path at it before the first plug.
class BslDeviceOnSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ramBsl = write("ram_bsl.txt", QByteArray::fromStdString(zvtest::syntheticRamBslText()));
        ZorvalinHIDDevice::setRamBslPath(ramBsl);
        replug();
    }
    // The RAM BSL path is static, so it is cleared to keep one test's temporary file from leaking
    // into the next.
    void TearDown() override { ZorvalinHIDDevice::setRamBslPath(""); }

    // Builds a new device object over a fresh simulator connection; the old device is dropped,
    // including its registration.
    void replug() { device = ZorvalinHIDDevice::ZorvalinHIDWithHIDDevice(bsltest::plug(sim)); }

    std::string write(const char *name, const QByteArray &bytes) {
        const std::string path = dir.filePath(name).toStdString();
        std::ofstream(path, std::ios::binary).write(bytes.constData(), bytes.size());
        // The file is flushed and closed when the temporary stream dies at the end of the line
        // before, so the path is ready to read.
        return path;
    }

    // ROM BSL -> RAM BSL, as the firmware update does it.
    void toRamBsl() {
        // Order matters: register, unlock with the all-0xFF password, download the RAM BSL, then
        // jump to it; the jump drops the connection.
        device->registerBSL();
        ASSERT_TRUE(device->unlockWithFF());
        ASSERT_TRUE(device->programRAMBSL());
        ASSERT_EQ(bsltest::expectDrop(sim, [this] { ASSERT_TRUE(device->loadPC(ZorvalinHIDDevice::kRamBslStart)); }),
                  BslSimulator::Event::RamBslStarted);
        // Starting the RAM BSL ends the old connection, so the test plugs again and must register
        // and unlock the new device object.
        replug();
        device->registerBSL();
        ASSERT_TRUE(device->unlockWithFF());
    }

    QTemporaryDir dir;
    std::string ramBsl;
    BslSimulator sim;
    std::shared_ptr<ZorvalinHIDDevice> device;
};

TEST_F(BslDeviceOnSimulator, AnUnregisteredDeviceSendsNothing) {
    const std::string fw = write("fw.txt", zvfixtures::sampleTITxt());
    EXPECT_FALSE(device->registered());
    // Before registerBSL every operation fails and, as the last check shows, not a single report
    // reaches the simulator.
    EXPECT_FALSE(device->unlockWithFF());
    EXPECT_FALSE(device->eraseAll());
    EXPECT_FALSE(device->program(fw));
    EXPECT_FALSE(device->programData(zvfixtures::sampleTITxt()));
    EXPECT_FALSE(device->programRAMBSL());
    EXPECT_FALSE(device->forceRestart());
    EXPECT_FALSE(device->loadPC(0x2504));
    EXPECT_FALSE(device->verify(fw));
    EXPECT_FALSE(device->erase(fw));
    EXPECT_FALSE(device->getVersion());
    device->registerBSL();
    // Unregistering puts the device back in the refusing state rather than leaving it usable.
    device->unregisterBSL();
    const auto refused = device->unlockWithFF();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().domain, kZvFirmwareErrorDomain);
    EXPECT_EQ(refused.error().code, ZvFirmwareErrorNotReady);
    // The not-ready error's context names the device's location in hex, so a log line shows which
    // module refused.
    EXPECT_NE(refused.error().context.find("0x14200000"), std::string::npos) << refused.error().context;
    EXPECT_EQ(sim.reportsReceived(), 0u);
}

TEST_F(BslDeviceOnSimulator, UnregisteringInTheMiddleOfAnOperationStopsItAtTheNextReport) {
    toRamBsl();
    const std::string fw = write("fw.txt", zvfixtures::sampleTITxt());
    ASSERT_TRUE(device->program(fw));
    auto crcChecks = [this] {
        const auto seen = sim.commandsSeen();
        // 0x16 is counted as the CRC CHECK command the verify steps send.
        return std::count(seen.begin(), seen.end(), std::uint8_t(0x16));
    };
    const auto before = crcChecks();
    ASSERT_TRUE(device->verify(fw));
    // At least two CRC CHECKs are needed, otherwise stopping after the first could not be told
    // apart from finishing.
    ASSERT_GE(crcChecks() - before, 2) << "the text needs several CRC CHECKs";

    // The filter unregisters the device while the first CRC CHECK is handled and returns an empty
    // optional for that command.
    sim.setAnswerFilter([this](const Bytes &c) {
        if (c[0] == 0x16)
            device->unregisterBSL();
        return std::optional<Bytes>();
    });
    const auto first = crcChecks();
    EXPECT_FALSE(device->verify(fw));
    // Exactly one CRC CHECK goes out: the command already in flight completes, and the next report
    // is refused.
    EXPECT_EQ(crcChecks() - first, 1);
    sim.setAnswerFilter(nullptr);
}

TEST_F(BslDeviceOnSimulator, UnlocksProgramsAndVerifiesAndOneCorruptedByteFailsVerify) {
    toRamBsl();
    const auto version = device->getVersion();
    ASSERT_TRUE(version);
    EXPECT_EQ(version->text, ZorvalinHIDDevice::ramBslVersion());

    const std::string fw = write("fw.txt", zvfixtures::sampleTITxt());
    ASSERT_TRUE(device->program(fw));
    EXPECT_TRUE(device->verify(fw));
    EXPECT_EQ(sim.read(0x8400, 2), (Bytes{0x01, 0x08}));

    // One byte of the programmed image changes in the simulator's memory, without the device
    // knowing.
    sim.write(0x8401, {0x09});
    const auto corrupted = device->verify(fw);
    ASSERT_FALSE(corrupted);
    EXPECT_EQ(corrupted.error().domain, kTiBslErrorDomain);
    // -1 in the TI BSL domain marks a computed CRC that differs from the text, distinct from the
    // BSL's own answer codes.
    EXPECT_EQ(corrupted.error().code, -1) << "a CRC that differs";
}

TEST_F(BslDeviceOnSimulator, ForceRestartResetsTheProcessor) {
    toRamBsl();
    EXPECT_EQ(bsltest::expectDrop(sim, [this] { EXPECT_TRUE(device->forceRestart()); }), BslSimulator::Event::Reset);
    EXPECT_EQ(sim.mode(), BslSimulator::Mode::Application);
}

TEST_F(BslDeviceOnSimulator, MissingFilesFailWithoutSending) {
    device->registerBSL();
    // Pointing the static path at a file that does not exist makes programRAMBSL fail before
    // sending.
    ZorvalinHIDDevice::setRamBslPath(dir.filePath("absent.txt").toStdString());
    const auto noRamBsl = device->programRAMBSL();
    ASSERT_FALSE(noRamBsl);
    // The file error is the cause inside the returned error, and its description names the path
    // that was tried.
    EXPECT_EQ(noRamBsl.error().cause->code, ZvFirmwareErrorFile);
    EXPECT_NE(noRamBsl.error().description().find("absent.txt"), std::string::npos) << "says where it looked";
    EXPECT_FALSE(device->program(dir.filePath("absent.txt").toStdString()));
    EXPECT_FALSE(device->verify(dir.filePath("absent.txt").toStdString()));
    EXPECT_EQ(sim.reportsReceived(), 0u);
}

TEST_F(BslDeviceOnSimulator, AWrongPasswordIsRefusedAndTheChipErases) {
    tibsl::Password pw;
    // Any password other than all 0xFF makes the first unlock wrong.
    pw.fill(0x5A);
    sim.setPassword(pw);
    device->registerBSL();
    const auto wrong = device->unlockWithFF();
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().domain, kTiBslErrorDomain);
    // The BSL's password error code is passed through unchanged, and the chip erases as it
    // answers.
    EXPECT_EQ(wrong.error().code, 5) << "the BSL's password error";
    EXPECT_EQ(sim.massErases(), 1);
    // After that erase the all-0xFF password matches, so the second try unlocks.
    EXPECT_TRUE(device->unlockWithFF());
}

TEST_F(BslDeviceOnSimulator, IdentityComesFromTheHidDeviceAndDisconnectionClearsTheDelegate) {
    EXPECT_EQ(device->locationID(), std::int32_t(bsltest::kLocation));
    EXPECT_EQ(device->vendorID(), 0x2047);
    EXPECT_EQ(device->productID(), 0x0200);
    EXPECT_TRUE(device->connected());
    // The device installs itself as its HID device's delegate, and a disconnect clears that link.
    EXPECT_EQ(device->hid()->delegate().get(), device.get());
    device->hid()->disconnected();
    EXPECT_EQ(device->hid()->delegate(), nullptr);
    // A device without an HID device is refused at construction rather than later at first use.
    EXPECT_THROW(ZorvalinHIDDevice(nullptr), std::invalid_argument);
}

TEST_F(BslDeviceOnSimulator, FastProgrammingOfAVanishedDeviceFails) {
    device->registerBSL();
    ASSERT_TRUE(device->unlockWithFF());
    // Detaching the simulator is the unplug; the device only notices once its HID device reports
    // the loss.
    sim.detach();  // unplugged
    ASSERT_TRUE(waitUntilGone(*device));
    // These calls send without waiting for an answer, yet each still returns false once the device
    // is gone.
    EXPECT_FALSE(device->programData(zvfixtures::sampleTITxt()));
    EXPECT_FALSE(device->forceRestart());
    EXPECT_FALSE(device->loadPC(ZorvalinHIDDevice::kRamBslStart));
}
