// Whole TI-TXT texts through the boot loader: fast programming, CRC verification, segment erase,
// and the road from the ROM BSL to the loaded RAM BSL, on the simulator.
#include "zvapiusb/firmware/TiBslLoader.h"

#include "tests/firmware/BslTestSupport.h"
#include "tests/support/fixtures/FirmwareFixtures.h"

#include <gtest/gtest.h>

using namespace zvapiusb;
using zvtest::BslSimulator;
using Bytes = std::vector<std::uint8_t>;

using BslLoaderOnSimulator = bsltest::LoaderOnSimulator;

TEST_F(BslLoaderOnSimulator, ProgramsAndVerifiesATextAndOneCorruptedByteFailsVerification) {
    toRamBsl();
    const QByteArray txt = zvfixtures::sampleTITxt();
    ASSERT_EQ(loader->sendTextFast(txt), 0);
    EXPECT_EQ(loader->verifyText(txt), 0);  // answered in order, so every fast block has landed
    for (const auto &[address, data] : zvfixtures::sampleMainBlocks())
        EXPECT_EQ(sim.read(address, std::size_t(data.size())), Bytes(data.begin(), data.end())) << address;

    Bytes b = sim.read(0x10005, 1);
    sim.write(0x10005, {std::uint8_t(b[0] ^ 0x01)});
    EXPECT_EQ(loader->verifyText(txt), -1);
}

TEST_F(BslLoaderOnSimulator, VerifyChecksLongBlocksInPiecesOfAtMost5000Bytes) {
    toRamBsl();
    QByteArray big(12000, 0);
    for (int i = 0; i < big.size(); ++i)
        big[i] = char(i * 31 + 7);
    const QByteArray txt = zvfixtures::makeTITxt({{0x9000, big}});
    ASSERT_EQ(loader->sendTextFast(txt), 0);
    ASSERT_EQ(loader->verifyText(txt), 0);
    const auto before = sim.commandsSeen().size();
    EXPECT_EQ(loader->verifyText(txt), 0);
    const auto commands = sim.commandsSeen();
    EXPECT_EQ(commands.size() - before, 3u);  // 12000 bytes: three CRC CHECKs
}

TEST_F(BslLoaderOnSimulator, EraseClearsTheSegmentsOfEveryBlock) {
    toRamBsl();
    const QByteArray txt = zvfixtures::makeTITxt({{0x9000, QByteArray(600, 0x11)}});
    ASSERT_EQ(loader->sendTextFast(txt), 0);
    ASSERT_EQ(loader->eraseText(txt), 0);
    EXPECT_EQ(sim.read(0x9000, 1), Bytes{0xFF});
    EXPECT_EQ(sim.read(0x9200, 1), Bytes{0xFF});
}

TEST_F(BslLoaderOnSimulator, MalformedTextsAndOutOfRangeAddressesSendNothing) {
    ASSERT_EQ(loader->core().rxPassword(bsltest::ffPassword()), 0);
    const auto before = sim.reportsReceived();
    EXPECT_EQ(loader->sendTextFast("@8400\nZZ 01\nq\n"), 1);
    EXPECT_EQ(loader->sendTextFast(zvfixtures::makeTITxt({{0x100000, QByteArray(4, 1)}})), 1);
    EXPECT_EQ(sim.reportsReceived(), before);
}

TEST_F(BslLoaderOnSimulator, VerifyOnTheRomBslFailsWithItsAnswer) {
    ASSERT_EQ(loader->core().rxPassword(bsltest::ffPassword()), 0);
    EXPECT_EQ(loader->verifyText(zvfixtures::sampleTITxt()), 7);  // the ROM BSL has no CRC CHECK
}
