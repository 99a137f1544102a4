// The emulator on its own, through a raw pty link: framing from the table, knobs, SD fixture.

#include "tests/support/emulator/ModuleEmulator.h"
#include "tests/support/emulator/RawModuleLink.h"
#include "tests/support/fixtures/SdImageFixtures.h"

#include <gtest/gtest.h>

using namespace zvtest;
using namespace std::chrono_literals;

namespace {
// Turns text into its bytes for requests.
std::vector<uint8_t> bytes(const std::string &s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(ModuleEmulator, AnswersFromTheTableAndCountsQueries) {
    ModuleEmulator emu;
    ASSERT_TRUE(emu.start());
    RawModuleLink link;
    ASSERT_TRUE(link.open(emu.path()));
    auto info = link.request(bytes("?I\r"), 0);
    EXPECT_EQ(std::string(info.begin(), info.end()), "?IZV-M1,ZV0000000000000042,2.1,3.4.5,0123456789AB\r");
    EXPECT_EQ(link.request(bytes("?L\r"), 1), (std::vector<uint8_t>{'?', 'L', 0xE4, 0x0D}));
    // SET of the clock with CR bytes inside the parameters, then read back.
    std::vector<uint8_t> set = {'!', 'H', 0x0D, 0x0D, 0x01, 0, 0, 0, 0x0D};
    EXPECT_EQ(link.request(set, 0), bytes("!H\r"));
    // ?H returns the six parameter bytes set just before.
    EXPECT_EQ(link.request(bytes("?H\r"), 6), (std::vector<uint8_t>{'?', 'H', 0x0D, 0x0D, 0x01, 0, 0, 0, 0x0D}));
    // Unknown letter: error reply "unrecognized command".
    EXPECT_EQ(link.request(bytes("?Q\r"), 2, 100ms), std::vector<uint8_t>{}) << "?Q is no query: ignored";
    // Four queries counted: ?I, ?L, !H and ?H. The unknown ?Q is not counted.
    EXPECT_EQ(emu.receivedCount(), 4u);
}

TEST(ModuleEmulator, KnobsShapeTheReplies) {
    ModuleEmulator emu;
    ASSERT_TRUE(emu.start());
    // The reply plan is chosen by query index: an error, leading garbage, a dropped reply, then a
    // reply split into single bytes with 5ms between them.
    emu.setPlanner([](const EmulatedQuery &, int index) {
        ReplyPlan plan;
        if (index == 0)
            plan.errorCode = 0x0105;
        if (index == 1)
            plan.garbageBefore = {0x00, 0x0D, 'x'};
        if (index == 2)
            plan.drop = true;
        if (index == 3) {
            plan.splitEvery = 1;
            plan.delay = 5ms;
        }
        return plan;
    });
    RawModuleLink link;
    ASSERT_TRUE(link.open(emu.path()));
    EXPECT_EQ(link.request(bytes("!H\x01\x02\x03\x04\x05\x06\r"), 2),
              (std::vector<uint8_t>{'!', 'E', 0x05, 0x01, 0x0D}));
    EXPECT_EQ(link.request(bytes("?L\r"), 4), (std::vector<uint8_t>{0x00, 0x0D, 'x', '?', 'L', 0xE4, 0x0D}));
    // The dropped reply leaves nothing within 50ms.
    EXPECT_TRUE(link.request(bytes("?L\r"), 1, 50ms).empty());
    // Reassembled split bytes equal the plain reply.
    EXPECT_EQ(link.request(bytes("?L\r"), 1), (std::vector<uint8_t>{'?', 'L', 0xE4, 0x0D}));
    emu.setPlanner([](const EmulatedQuery &, int) {
        ReplyPlan plan;
        plan.unplug = true;
        return plan;
    });
    // An unplug plan sends no reply and marks the emulator unplugged.
    EXPECT_TRUE(link.request(bytes("?L\r"), 1, 500ms).empty());
    EXPECT_TRUE(emu.unplugged());
}

TEST(SdImageFixture, SessionsCarryMarkersBackPointersAndCrc) {
    auto b = SdImageBuilder::threeSessions();
    ASSERT_EQ(b.sessions().size(), 3u);
    auto image = b.image();
    const auto &s1 = b.sessions()[1];
    EXPECT_EQ(s1.firstPage, 105u);
    EXPECT_EQ(s1.lastPage, 107u);
    // Session 1 spans pages 105 to 107. Each page is 512 bytes.
    const uint8_t *first = &image[s1.firstPage * 512];
    const uint8_t *last = &image[s1.lastPage * 512];
    EXPECT_EQ(first[10], 0x63);
    EXPECT_EQ(first[11], 0xD0);
    // The last page's bytes 6 and 7 hold the first page number, low byte first.
    EXPECT_EQ(last[6] | last[7] << 8, int(s1.firstPage));
    // The CRC over the record areas up to the packet equals the packet's value.
    uint16_t crc = 0;
    // Each page's record area is the 502 bytes after its 10-byte header. The CRC is chained across
    // the pages before the last.
    for (uint32_t p = s1.firstPage; p < s1.lastPage; ++p)
        crc = sdFixtureCrc16(&image[p * 512 + 10], 502, crc);
    // The packet starts 40 bytes before the end of the last page's record area, at offset 462. Its
    // bytes 6 and 7 hold the CRC of everything before it.
    int at = 502 - 40;
    crc = sdFixtureCrc16(last + 10, std::size_t(at), crc);
    EXPECT_EQ(last[10 + at], 0x63);
    EXPECT_EQ(last[10 + at + 6] | last[10 + at + 7] << 8, crc);
    // The check string "123456789" fixes which CRC-16 variant the fixture uses.
    EXPECT_EQ(sdFixtureCrc16(reinterpret_cast<const uint8_t *>("123456789"), 9), 0x31C3);
}
