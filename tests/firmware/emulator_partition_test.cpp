// The emulated module's partition commands, through a raw pty link.
#include "tests/support/emulator/EmulatorPartitionStore.h"
#include "tests/support/emulator/ModuleEmulator.h"
#include "tests/support/emulator/RawModuleLink.h"

#include <gtest/gtest.h>

using namespace zvtest;
using V = std::vector<uint8_t>;

namespace {
V cat(V a, const V &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
}  // namespace

TEST(EmulatorPartitions, FixedLengthParametersAndPageRoundTrip) {
    ModuleEmulator emu;
    ASSERT_TRUE(emu.start());
    auto store = partitionStoreOf(emu);
    ASSERT_TRUE(store);
    RawModuleLink link;
    ASSERT_TRUE(link.open(emu.path()));

    // Not open yet: error reply 322.
    EXPECT_EQ(link.request({'!', '1', 0, 0, 0, 0, 0x0D}, 2), (V{'!', 'E', 0x42, 0x01, 0x0D}));
    EXPECT_EQ(link.request({'!', '0', 1, 0x0D}, 0), (V{'!', '0', 0x0D}));
    EXPECT_EQ(link.request({'?', '0', 0x0D}, 1), (V{'?', '0', 1, 0x0D}));
    // A seek to page 13 carries a CR byte inside its parameters.
    EXPECT_EQ(link.request({'!', '1', 0x0D, 0, 0, 0, 0x0D}, 0), (V{'!', '1', 0x0D}));
    EXPECT_EQ(link.request({'?', '1', 0x0D}, 4), (V{'?', '1', 0x0D, 0, 0, 0, 0x0D}));

    V page(512);
    for (size_t k = 0; k < page.size(); ++k)
        page[k] = uint8_t(k % 2 ? 0x0D : k);
    for (int piece = 0; piece < 16; ++piece) {
        V packet = cat({'!', '2'}, V(page.begin() + piece * 32, page.begin() + piece * 32 + 32));
        packet.push_back(0x0D);
        ASSERT_EQ(link.request(packet, 0), (V{'!', '2', 0x0D})) << piece;
    }
    EXPECT_EQ(store->page(1, 13), page);
    EXPECT_EQ(link.request({'!', '1', 0x0D, 0, 0, 0, 0x0D}, 0), (V{'!', '1', 0x0D}));
    EXPECT_EQ(link.request({'?', '2', 0x0D}, 512), cat(cat({'?', '2'}, page), {0x0D}));
    EXPECT_EQ(link.request({'?', '4', 0x0D}, 4), (V{'?', '4', 0x00, 0x00, 0x02, 0x00, 0x0D}));

    // Erase, flag, close; opening a partition that does not exist is error 321.
    EXPECT_EQ(link.request({'!', '3', 0x0D}, 0), (V{'!', '3', 0x0D}));
    EXPECT_EQ(store->page(1, 13), V(512, 0xFF));
    EXPECT_EQ(link.request({'!', '5', 0x31, 0x0D}, 0), (V{'!', '5', 0x0D}));
    EXPECT_EQ(link.request({'?', '5', 0x0D}, 1), (V{'?', '5', 0x31, 0x0D}));
    EXPECT_EQ(link.request({'!', '0', 0xFF, 0x0D}, 0), (V{'!', '0', 0x0D}));
    EXPECT_EQ(store->openPartition(), -1);
    EXPECT_EQ(link.request({'!', '0', 9, 0x0D}, 2), (V{'!', 'E', 0x41, 0x01, 0x0D}));
    // Descriptor pages carry the mark and their partition's id.
    const V d3 = store->page(4, 3);
    EXPECT_EQ(std::string(d3.begin(), d3.begin() + 6), "FTABLE");
    EXPECT_EQ(d3[6], 3);
    EXPECT_EQ(d3[7], 2);
}
