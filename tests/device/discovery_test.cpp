// Location ids from sysfs paths, the start-up enumeration and the emulation list.

#include "zvapiusb/transport/ModuleDiscovery.h"
#include "zvapiusb/transport/UsbLocation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

using namespace zvapiusb;

// Bus number in the top byte, then one hex digit per port. "20-2" gives 0x14 then 2. Ports 12 and
// 15 become C and F, and 16 gives F. Ports past six are dropped, and a bare "usb4" root gives only
// bus 4. Interface names, non-numeric parts, empty ports and the empty string give 0.
TEST(UsbLocation, DevpathTable) {
    struct Case {
        const char *sysname;
        uint32_t id;
    } cases[] = {
        {"1-1", 0x01100000},
        {"3-1.4", 0x03140000},
        {"20-2", 0x14200000},
        {"1-1.2.3.4.5.6", 0x01123456},
        {"1-1.2.3.4.5.6.7", 0x01123456},
        {"2-12.15", 0x02CF0000},
        {"2-16", 0x02F00000},
        {"usb4", 0x04000000},
        {"255-1", 0xFF100000},
        {"1-1:1.0", 0},
        {"x-1", 0},
        {"1-", 0},
        {"1-1..2", 0},
        {"1-1.a", 0},
        {"", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(zorvalinUSBLocationIDFromSysname(c.sysname), c.id) << c.sysname;
    // A "0" port path gives only the bus, and a trailing dot gives 0.
    EXPECT_EQ(zorvalinUSBLocationID(5, "0"), 0x05000000u);
    EXPECT_EQ(zorvalinUSBLocationID(5, "2.1"), 0x05210000u);
    EXPECT_EQ(zorvalinUSBLocationID(5, "2."), 0u);
}

// A null device has no USB ancestor to read.
TEST(UsbLocation, NoUsbAncestorGivesZero) { EXPECT_EQ(zorvalinUSBLocationIDOfUdevDevice(nullptr), 0u); }

TEST(UdevDiscovery, StartUpEnumerationFindsNoModuleHere) {
    // A build or CI machine has no module plugged in; the enumeration must run and find none.
    UdevModuleDiscovery discovery;
    // The start-up enumeration runs inside start, so the counter is already final right after it.
    int appeared = 0;
    discovery.start([&](const DiscoveredModule &) { ++appeared; }, [](const DiscoveredModule &) {});
    EXPECT_EQ(appeared, 0);
    EXPECT_TRUE(discovery.modules().empty());
    discovery.stop();
    EXPECT_EQ(discovery.name(), "udev");
}

TEST(EmulatedDiscovery, ListParsingAndRescanDiff) {
    // Comments, blank lines, a bad hex number, an unknown mode and a line missing fields are all
    // dropped. The decimal 335544320 is accepted and equals 0x14000000.
    auto parsed = EmulatedModuleDiscovery::parseList("# comment\n\nnormal /dev/pts/7 0x14200000\n"
                                                     "bootloader /tmp/bsl.sock 335544320\n"
                                                     "normal /dev/pts/8 0xZZ\nweird /x 1\nnormal\n");
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0].mode, ModuleMode::Normal);
    // "normal" maps to a serial port node and "bootloader" to a HID socket.
    EXPECT_EQ(parsed[0].node, ModuleNode::SerialPort);
    EXPECT_EQ(parsed[0].nodePath, "/dev/pts/7");
    EXPECT_EQ(parsed[0].locationID, 0x14200000u);
    EXPECT_EQ(parsed[0].productID, kZorvalinNormalProductID);
    EXPECT_EQ(parsed[1].mode, ModuleMode::BootLoader);
    EXPECT_EQ(parsed[1].node, ModuleNode::HidSocket);
    EXPECT_EQ(parsed[1].locationID, 0x14000000u);
    EXPECT_EQ(parsed[1].productID, kZorvalinBootLoaderProductID);

    char path[] = "/tmp/zv_emulated_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::ofstream(path) << "normal /dev/pts/1 0x01100000\nnormal /dev/pts/2 0x01200000\n";
    EmulatedModuleDiscovery discovery(path);
    std::vector<std::string> events;
    discovery.start([&](const DiscoveredModule &m) { events.push_back("+" + m.nodePath); },
                    [&](const DiscoveredModule &m) { events.push_back("-" + m.nodePath); });
    // start reports every module already in the file, in file order.
    EXPECT_EQ(events, (std::vector<std::string>{"+/dev/pts/1", "+/dev/pts/2"}));
    events.clear();
    std::ofstream(path) << "normal /dev/pts/2 0x01200000\nbootloader /tmp/s 0x01100000\n";
    discovery.rescan();
    // /dev/pts/2 is unchanged and reports nothing. The dropped entry's removal is listed before
    // the new entry's arrival, even though /tmp/s takes over pts/1's location.
    EXPECT_EQ(events, (std::vector<std::string>{"-/dev/pts/1", "+/tmp/s"}));
    EXPECT_EQ(discovery.modules().size(), 2u);
    discovery.stop();
    ::unlink(path);
}
