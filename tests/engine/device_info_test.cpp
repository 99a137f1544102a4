// Device records: built from a module in either mode, the disconnect side effects, refreshing a
// known record.

#include "tests/engine/EngineTestSupport.h"

#include "zvapiusb/firmware/ZorvalinHIDDevice.h"
#include "zvservices/engine/ZVDeviceInfo.h"

using namespace zvservices;
using namespace enginetest;

namespace {

std::shared_ptr<zvapiusb::ZorvalinHIDDevice> bootLoaderModule(uint32_t location) {
    // A HID device with the given location and empty identity texts, wrapped the way the boot
    // loader is reached.
    auto hid =
        std::make_shared<zvapiusb::hidDevice>(nullptr, zvapiusb::HidIdentity{location, 0x2047, 0x0200, "", "", "", ""});
    return zvapiusb::ZorvalinHIDDevice::ZorvalinHIDWithHIDDevice(hid);
}

ZVDeviceInfo connectedRecord() {
    // Every field is set, so a later disconnect or copy shows which fields it changes and which it
    // keeps.
    ZVDeviceInfo r;
    r.setSerial("ABCDEFGHIJK1234");
    r.setName("ZV1234");
    r.setIsConnected(true);
    r.setBatteryLevel(80);
    r.setDefaultUserId(42);
    r.setModelNumber("ZV-M1");
    r.setHardwareRevision("2.1");
    r.setFirmwareRevision("3.4.5");
    r.setLocationId(0x14200000);
    return r;
}

}  // namespace

TEST(ZVDeviceInfo, BuiltFromANormalModeModule) {
    PluggedModule m([](zvtest::EmulatedModuleState &s) { s.info = "ZV-M1,ABCDEFGHIJK1234,2.1,3.4.5,0123456789AB"; });
    ASSERT_TRUE(m.device);
    const auto r = ZVDeviceInfo::buildDeviceInfoFromUSBDevice(*m.device);
    EXPECT_EQ(r.serial(), "ABCDEFGHIJK1234");
    // The name comes from the serial: "ABCDEFGHIJK1234" from its twelfth character on is "1234",
    // which gives "ZV1234".
    EXPECT_EQ(r.name(), "ZV1234");
    EXPECT_EQ(r.modelNumber(), "ZV-M1");
    EXPECT_EQ(r.hardwareRevision(), "2.1");
    EXPECT_EQ(r.firmwareRevision(), "3.4.5");
    EXPECT_EQ(uint32_t(r.locationId()), PluggedModule::kLocation);
    // Everything else as on creation, without the disconnect side effects.
    EXPECT_FALSE(r.isConnected());
    // A record built from a normal-mode module has battery 0, whereas a disconnected or
    // boot-loader record has -1.
    EXPECT_EQ(r.batteryLevel(), 0);
    EXPECT_FALSE(r.defaultUserId().has_value());
    EXPECT_FALSE(r.isInRecovery());
    EXPECT_EQ(r.fetchStatus(), ZVDeviceFetchStatusNone);
    EXPECT_TRUE(r.sessions().empty());
    EXPECT_EQ(r.description(), "name:ZV1234, serial:ABCDEFGHIJK1234, batt:0");
}

TEST(ZVDeviceInfo, NameIsZVAndTheSerialFromItsTwelfthCharacter) {
    // For "ZV0000000000000042", the characters from the twelfth one on are "0000042", which gives
    // "ZV0000042".
    const std::pair<const char *, const char *> cases[] = {
        {"ZV0000000000000042", "ZV0000042"},
        {"ABCDEFGHIJKL", "ZVL"},
        {"ABCDEFGHIJK", "ZV"},  // 11 characters: nothing left
        {"ZV42", "ZV"},         // shorter serials keep the bare prefix
        {"", "ZV"},
    };
    for (const auto &[serial, name] : cases)
        EXPECT_EQ(ZVDeviceInfo::nameForSerial(serial), name) << serial;
}

TEST(ZVDeviceInfo, BuiltFromABootLoaderModuleIsNamedAfterItsLocation) {
    // 4660 is 0x1234, so both the serial and the name are the location written in hex.
    const auto r = ZVDeviceInfo::buildDeviceInfoFromHIDDevice(*bootLoaderModule(4660));
    EXPECT_EQ(r.serial(), "0x1234");
    EXPECT_EQ(r.name(), "0x1234");
    EXPECT_EQ(r.locationId(), 4660);
    EXPECT_FALSE(r.isConnected());
    EXPECT_EQ(r.batteryLevel(), -1);
    EXPECT_EQ(r.modelNumber(), "N/A");
    EXPECT_EQ(r.hardwareRevision(), "N/A");
    EXPECT_EQ(r.firmwareRevision(), "N/A");
    // A location with the top bit set is named as the unsigned number it is.
    EXPECT_EQ(ZVDeviceInfo::buildDeviceInfoFromHIDDevice(*bootLoaderModule(0x81230000)).serial(), "0x81230000");
}

TEST(ZVDeviceInfo, DisconnectingClearsBatteryUserAndIdentityTexts) {
    ZVDeviceInfo r = connectedRecord();
    r.setIsConnected(true);  // connecting changes nothing else
    EXPECT_EQ(r.batteryLevel(), 80);
    EXPECT_EQ(r.defaultUserId(), 42u);

    // Disconnecting resets battery, default user and the three revision texts, but keeps the
    // serial and the name.
    r.setIsConnected(false);
    EXPECT_FALSE(r.isConnected());
    EXPECT_EQ(r.batteryLevel(), -1);
    EXPECT_FALSE(r.defaultUserId().has_value());
    EXPECT_EQ(r.modelNumber(), "N/A");
    EXPECT_EQ(r.hardwareRevision(), "N/A");
    EXPECT_EQ(r.firmwareRevision(), "N/A");
    EXPECT_EQ(r.serial(), "ABCDEFGHIJK1234");
    EXPECT_EQ(r.name(), "ZV1234");
}

TEST(ZVDeviceInfo, CopyFromAFreshRecordKeepsSessionsRecoveryAndFetchState) {
    ZVDeviceInfo known = connectedRecord();
    known.setIsConnected(false);
    known.setIsInRecovery(true);
    known.setFetchStatus(ZVDeviceFetchStatusFailed);
    known.setFetchErrorInformation("list failed");
    for (int i = 0; i < 10; ++i)
        known.sessions().push_back(std::make_shared<ZVSession>());
    // auto deduces a value type here, so this copies the vector of pointers; the later check then
    // compares it element by element against the same session objects.
    const auto sessions = known.sessions();

    ZVDeviceInfo fresh;
    fresh.setSerial("ABCDEFGHIJK1234");
    fresh.setName("ZV1234");
    fresh.setModelNumber("ZV-M2");
    fresh.setHardwareRevision("2.2");
    fresh.setFirmwareRevision("3.5.0");
    fresh.setLocationId(0x14300000);

    // A copy keeps the known record's sessions, recovery flag and fetch state, and takes
    // everything else from the fresh record.
    known.copyFrom(fresh);
    EXPECT_EQ(known.sessions(), sessions);
    EXPECT_TRUE(known.isInRecovery());
    EXPECT_EQ(known.fetchStatus(), ZVDeviceFetchStatusFailed);
    EXPECT_EQ(known.fetchErrorInformation(), "list failed");
    // The fresh record is not connected, so the setter ran its side effects first, then the copy.
    EXPECT_FALSE(known.isConnected());
    // Battery 0 is the fresh record's own default value, copied after the disconnect side effects
    // had set it to -1.
    EXPECT_EQ(known.batteryLevel(), 0);
    EXPECT_EQ(known.modelNumber(), "ZV-M2");
    EXPECT_EQ(known.hardwareRevision(), "2.2");
    EXPECT_EQ(known.firmwareRevision(), "3.5.0");
    EXPECT_EQ(known.locationId(), 0x14300000);

    ZVDeviceInfo connected = connectedRecord();
    // Copying from a connected record brings back its battery level and its default user.
    known.copyFrom(connected);
    EXPECT_TRUE(known.isConnected());
    EXPECT_EQ(known.batteryLevel(), 80);
    EXPECT_EQ(known.defaultUserId(), 42u);
}
