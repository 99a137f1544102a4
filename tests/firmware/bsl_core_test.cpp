// The BSL core commands and the answer rules, against the boot-loader simulator.
#include "zvapiusb/firmware/TiBslCore.h"
#include "zvapiusb/firmware/TiBslLoader.h"

#include "tests/firmware/BslTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace zvapiusb;
using zvtest::BslSimulator;
using Bytes = std::vector<std::uint8_t>;

TEST(BslCrc, CcittSeededWithAllOnes) {
    const char *text = "123456789";
    const auto *p = reinterpret_cast<const std::uint8_t *>(text);
    // 0x29B1 is the well-known CRC-CCITT check value for the nine ASCII digits when the register
    // starts at 0xFFFF, so the library and the simulator must share that seed to agree on every
    // CRC CHECK.
    EXPECT_EQ(tibsl::crcCcitt(p, 9), 0x29B1);
    EXPECT_EQ(BslSimulator::crc(p, 9), 0x29B1);
    // With no input bytes the seed comes back unchanged, so an empty buffer yields 0xFFFF rather
    // than zero.
    EXPECT_EQ(tibsl::crcCcitt(p, 0), 0xFFFF);
    // Running the CRC in two pieces gives the same value.
    EXPECT_EQ(tibsl::crcCcitt(p + 4, 5, tibsl::crcCcitt(p, 4)), 0x29B1);
}

// Each report is read as report id, length byte, kind (0x3B message, 0x3A data), then payload; the
// length counts the kind byte and the payload, and the record keeps the two header bytes plus that
// many.
TEST(BslAnswer, Rules) {
    struct Case {
        bool exchanged;
        Bytes report;
        int result;
        std::size_t recordSize;
    } cases[] = {
        {true, {0x3F, 0x02, 0x3B, 0x00, 0x00, 0x00}, 0, 4},  // message 0: accepted, trimmed to its length
        {true, {0x3F, 0x03, 0x3A, 0x34, 0x12, 0x00}, 0, 5},  // data: accepted
        {true, {0x3F, 0x02, 0x3B, 0x05}, 5, 0},              // message code passed through
        {true, {0x3F, 0x01, 0x3B, 0x00}, 1, 0},              // message without its code
        {true, {0x3F, 0x02, 0x3C, 0x00}, 1, 0},              // unknown kind
        {true, {0x3E, 0x02, 0x3B, 0x00}, 1, 0},              // not report 0x3F
        {true, {0x3F, 0x01, 0x3A}, 1, 0},                    // 3 bytes or fewer
        {false, {0x3F, 0x02, 0x3B, 0x00}, 1, 0},             // exchange failed
    };
    for (const Case &c : cases) {
        // The record starts non-empty so each case proves it is rewritten: trimmed on success,
        // cleared to zero bytes on every failure.
        Bytes record{0xEE};
        EXPECT_EQ(tibsl::answerFromReport(c.exchanged, c.report, record), c.result);
        EXPECT_EQ(record.size(), c.recordSize);
    }
    // The length byte 0xFF would reach 257 bytes with the header, inside this 300-byte report, yet
    // the record is expected to stop at 255 bytes.
    Bytes big(300, 0);
    big[0] = 0x3F;
    big[1] = 0xFF;
    big[2] = 0x3A;
    Bytes record;
    EXPECT_EQ(tibsl::answerFromReport(true, big, record), 0);
    EXPECT_EQ(record.size(), 255u);
}

// The core of a loader on the simulator's socket.
class BslCoreOnSimulator : public bsltest::LoaderOnSimulator {
protected:
    void SetUp() override {
        LoaderOnSimulator::SetUp();
        // The core pointer borrows from the loader the fixture owns and stays valid only while
        // that loader lives.
        core = &loader->core();
    }
    // Waits until the simulator has handled n reports (fast blocks get no answer to wait for).
    void settle(std::size_t n) {
        // Bounded at 2000 polls of 1 ms, about two seconds; it returns quietly on time-out, so
        // callers check the count themselves.
        for (int i = 0; i < 2000 && sim.reportsReceived() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void startRamBsl() {
        toRamBsl(false);
        // Taken again after the switch, so the pointer follows whatever loader toRamBsl leaves in
        // place instead of the one seen in SetUp.
        core = &loader->core();
    }
    static tibsl::Password ff() { return bsltest::ffPassword(); }

    tibsl::Core *core = nullptr;
};

TEST_F(BslCoreOnSimulator, WrongPasswordMassErasesAndThenTheErasedPasswordUnlocks) {
    tibsl::Password pw;
    for (std::size_t i = 0; i < pw.size(); ++i)
        pw[i] = std::uint8_t(0x40 + i);
    sim.setPassword(pw);
    sim.write(0x8400, {0x12, 0x34});

    // The simulator answers a wrong password with message code 5 and mass-erases, which also
    // resets its password to all 0xFF.
    EXPECT_EQ(core->rxPassword(ff()), 5);  // password error, and the chip erases
    EXPECT_EQ(sim.massErases(), 1);
    EXPECT_EQ(sim.read(0x8400, 2), (Bytes{0xFF, 0xFF}));
    // The all-0xFF password now matches, and the erase count staying at one shows a correct
    // password triggers no further erase.
    EXPECT_EQ(core->rxPassword(ff()), 0);
    EXPECT_EQ(sim.massErases(), 1);
}

TEST_F(BslCoreOnSimulator, RomBslKnowsOnlyTheLoaderSubset) {
    ASSERT_EQ(core->rxPassword(ff()), 0);
    std::uint16_t crc = 0;
    // Code 7 is the unknown-command answer; the ROM BSL gives it to both CRC CHECK and the version
    // query.
    EXPECT_EQ(core->crcCheck(0x8400, 16, &crc), 7);  // unknown command
    std::array<std::uint8_t, 4> version{};
    EXPECT_EQ(core->txBslVersion(&version), 7);
}

TEST_F(BslCoreOnSimulator, FastBlocksAreSplitToFitAReportAndWritten) {
    ASSERT_EQ(core->rxPassword(ff()), 0);
    Bytes data(301);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = std::uint8_t(i * 7);
    // Example: 301 bytes at 58 per block are five full blocks (290 bytes) plus one of 11, hence
    // six reports.
    EXPECT_EQ(core->maxFastBlockData(), 58u);
    const std::size_t before = sim.reportsReceived();
    ASSERT_EQ(core->rxDataBlockFast(0x8400, data.data(), data.size()), 0);
    // Fast blocks are not answered, so the call can return before the simulator has written them;
    // settle waits for the report count instead.
    settle(before + 6);  // 301 bytes in blocks of 58
    EXPECT_EQ(sim.reportsReceived(), before + 6);
    EXPECT_EQ(sim.read(0x8400, data.size()), data);
}

TEST_F(BslCoreOnSimulator, LoadPcStartsTheRamBslWithTheFullCommandSet) {
    ASSERT_EQ(core->rxPassword(ff()), 0);
    startRamBsl();
    EXPECT_EQ(sim.mode(), BslSimulator::Mode::RamBsl);

    std::array<std::uint8_t, 4> version{};
    ASSERT_EQ(core->txBslVersion(&version), 0);
    EXPECT_EQ(version, (std::array<std::uint8_t, 4>{0x00, 0x05, 0x04, 0x34}));

    // The RAM BSL starts locked (see the next test), so the password must be sent again before
    // protected commands.
    ASSERT_EQ(core->rxPassword(ff()), 0);
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(core->rxDataBlockFast(0x9000, data.data(), data.size()), 0);
    std::uint16_t crc = 0;
    ASSERT_EQ(core->crcCheck(0x9000, std::uint16_t(data.size()), &crc), 0);
    EXPECT_EQ(crc, tibsl::crcCcitt(data.data(), data.size()));

    ASSERT_EQ(core->eraseSegment(0x9000), 0);
    EXPECT_EQ(sim.read(0x9000, 2), (Bytes{0xFF, 0xFF}));
    ASSERT_EQ(core->massErase(), 0);
}

TEST_F(BslCoreOnSimulator, LockedRamBslRefusesProtectedCommands) {
    ASSERT_EQ(core->rxPassword(ff()), 0);
    startRamBsl();
    std::uint16_t crc = 0;
    // Code 4 is the locked answer; the RAM BSL knows these commands but refuses them until a
    // password is accepted.
    EXPECT_EQ(core->crcCheck(0x9000, 2, &crc), 4);  // BSL locked
    EXPECT_EQ(core->massErase(), 4);
}

TEST_F(BslCoreOnSimulator, BreakingThePmmPasswordForcesAReset) {
    ASSERT_EQ(core->rxPassword(ff()), 0);
    const Bytes bor = {0xA5, 0x02};
    // expectDrop returns the event that ended the connection; this fast write to 0x0120 makes the
    // simulator reset into its application.
    EXPECT_EQ(bsltest::expectDrop(sim, [&] { ASSERT_EQ(core->rxDataBlockFast(0x0120, bor.data(), bor.size()), 0); }),
              BslSimulator::Event::Reset);
    EXPECT_EQ(sim.mode(), BslSimulator::Mode::Application);
}

TEST_F(BslCoreOnSimulator, SilentOrGarbledBslGivesNoAnswer) {
    // Shortened so the silent case fails within 100 ms instead of the default wait.
    hid->setReplyTimeout(std::chrono::milliseconds(100));
    sim.setSilent(true);
    EXPECT_EQ(core->rxPassword(ff()), 1);
    sim.setSilent(false);
    // Every answer is replaced by the single byte 0x3A, a data kind with nothing after it, which
    // both commands reject with 1.
    sim.setAnswerFilter([](const Bytes &) { return std::optional<Bytes>(Bytes{0x3A}); });
    std::uint16_t crc = 0;
    EXPECT_EQ(core->rxPassword(ff()), 1);  // data where a message was due
    EXPECT_EQ(core->crcCheck(0, 2, &crc), 1);
}
