/*
 * Tests the session id record, the session information built from an SD card's first session page,
 * and the CRC used on card data. cardSessionID writes the 64-byte card layout field by field.
 * firstPage places that record at offset 16 of a page, optionally with the two marker bytes at
 * offsets 10 and 11. The records are read from these bytes, rewritten in the library's own padded
 * byte layout and read back, and judged against a fixed 'now' so the plausibility flags do not
 * depend on the clock. The CRC tests compare the class to a bit-by-bit definition.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "zvapiusb/protocol/CRC.h"
#include "zvapiusb/protocol/ZorvalinSDSessionInformation.h"

using namespace zvapiusb;

namespace {
// 2020-01-01 00:00 UTC as "now" for every plausibility check.
const ZorvalinTime kNow(1577836800ull * 256);
// Ticks of 1/256 second, like every time in this file.
const uint64_t k2015 = 1420070400ull * 256;

// The 64-byte card layout of a session id record.
std::vector<uint8_t> cardSessionID(uint64_t timestamp, uint8_t fwMajor = 1, uint8_t fwMinor = 2, uint8_t fwSub = 3) {
    // Bytes 59 to 63 are never written and stay 0xEE.
    std::vector<uint8_t> b(64, 0xEE);
    for (int i = 0; i < 6; ++i)
        b[i] = uint8_t(timestamp >> (8 * i));
    // Layout: a 6-byte timestamp, a 10-byte application id at 6, protocol at 16, user at 20, a
    // 32-byte device id at 24, and firmware at 56 to 58.
    std::memcpy(&b[6], "APP0123456", 10);
    // Low byte first: the protocol bytes read as 0x01020304 and the user bytes as 0x3039, which is
    // 12345.
    const uint8_t proto[4] = {0x04, 0x03, 0x02, 0x01}, user[4] = {0x39, 0x30, 0x00, 0x00};
    std::memcpy(&b[16], proto, 4);
    std::memcpy(&b[20], user, 4);
    std::memset(&b[24], 0, 32);
    std::memcpy(&b[24], "DEV-42", 6);
    b[56] = fwMajor, b[57] = fwMinor, b[58] = fwSub;
    return b;
}

std::vector<uint8_t> firstPage(uint64_t timestamp, bool marker = true) {
    std::vector<uint8_t> page(kZorvalinSDPageSize, 0);
    const auto id = cardSessionID(timestamp);
    std::memcpy(&page[16], id.data(), id.size());
    if (marker)
        page[10] = 0x63, page[11] = 0xD0;
    return page;
}
}  // namespace

TEST(SessionIdRecord, FillsTheLibraryLayoutFromTheCardLayout) {
    const auto card = cardSessionID(k2015, 0x46, 7, 0x46);
    zorvk_recordersessionid_t rec{};
    rec.user_uid = 99;
    // 63 bytes are refused with -1, and the record is left as it was.
    EXPECT_EQ(zorvk_recordersessionid_withpar(card.data(), 63, &rec), -1);
    EXPECT_EQ(rec.user_uid, 99u);  // nothing written on a wrong size
    ASSERT_EQ(zorvk_recordersessionid_withpar(card.data(), 64, &rec), 0);
    EXPECT_EQ(rec.timestamp, k2015);
    EXPECT_EQ(rec.sw_protocol, 0x01020304u);
    EXPECT_EQ(rec.user_uid, 12345u);
    // The 0x46 firmware components come out as 255, while 7 is kept.
    EXPECT_EQ(rec.firmware, (zorvk_firmware_t{255, 7, 255}));

    // Library layout: timestamp at 0, application id at 8, two pad bytes, protocol at 20, user at
    // 24, device id at 28, firmware at 60 to 62, and a pad byte at 63.
    const auto bytes = zorvk_recordersessionid_bytes(rec);
    EXPECT_EQ(bytes[0], uint8_t(k2015));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&bytes[8]), 10), "APP0123456");
    EXPECT_EQ(bytes[18], 0);  // padding
    EXPECT_EQ(bytes[19], 0);
    EXPECT_EQ(bytes[20], 0x04);
    EXPECT_EQ(bytes[24], 0x39);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&bytes[28])), "DEV-42");
    EXPECT_EQ(bytes[60], 255);
    EXPECT_EQ(bytes[61], 7);
    EXPECT_EQ(bytes[63], 0);  // padding

    zorvk_recordersessionid_t back{};
    // Reading the library layout back gives an equal record, and 63 bytes are refused.
    ASSERT_TRUE(zorvk_recordersessionid_from_bytes(bytes, &back));
    EXPECT_EQ(back, rec);
    EXPECT_FALSE(zorvk_recordersessionid_from_bytes(std::span(bytes).first(63), &back));
}

TEST(SessionInformation, DerivedValuesAndDescription) {
    zorvk_recordersessionid_t rec{};
    ASSERT_EQ(zorvk_recordersessionid_withpar(cardSessionID(k2015, 0x46, 0x46, 0x46).data(), 64, &rec), 0);
    const ZorvalinSessionInformation info(rec);
    EXPECT_EQ(info.deviceUID(), "DEV-42");
    EXPECT_EQ(info.applicationUID(), "APP0123456");  // all 10 bytes, no terminating zero
    EXPECT_EQ(info.userUID(), 12345u);
    EXPECT_EQ(info.softwareProtocol(), 0x01020304u);
    EXPECT_EQ(info.startTimestamp(), ZorvalinTime(k2015));
    // Firmware components given as 0x46 print as 255.
    EXPECT_EQ(info.stringFirmware(), "255.255.255");
    EXPECT_EQ(info.description(), "Start Timestamp: 2015-01-01 00:00:00 +0000 (" + std::to_string(k2015) +
                                      ")\tDevice: DEV-42\tUser: 12345\tApplication: APP0123456\t"
                                      "Software Protocol: 16909060\tFirmware: 255.255.255");
}

TEST(SDSessionInformation, FirstPageSetsTheIdFlags) {
    struct Case {
        const char *what;
        uint64_t timestamp;
        bool marker;
        ZorvalinCorruptionStatus flags;
    };
    // Flags are ordered start time, end time, id marker, id time. The id time counts as plausible
    // from kZorvalinPlausibleTimeMin up to now plus kZorvalinPlausibleTimeAhead, with both ends
    // included. One tick outside either bound sets the fourth flag.
    const Case cases[] = {
        {"sound", k2015, true, {0, 0, 0, 0}},
        {"no marker", k2015, false, {0, 0, 1, 0}},
        {"before 2012", kZorvalinPlausibleTimeMin - 1, true, {0, 0, 0, 1}},
        {"exactly 2012", kZorvalinPlausibleTimeMin, true, {0, 0, 0, 0}},
        {"six days ahead", kNow.ticks() + kZorvalinPlausibleTimeAhead, true, {0, 0, 0, 0}},
        {"past six days ahead", kNow.ticks() + kZorvalinPlausibleTimeAhead + 1, true, {0, 0, 0, 1}},
    };
    for (const auto &c : cases) {
        const auto info = ZorvalinSDSessionInformation::sessionInformationsWithFirstSessionPage(
            firstPage(c.timestamp, c.marker), kNow);
        ASSERT_TRUE(info) << c.what;
        EXPECT_EQ(info->corruptionStatus(), c.flags) << c.what;
        EXPECT_EQ(info->isCorrupted(), c.flags != ZorvalinCorruptionStatus{}) << c.what;
        // A first page alone sets neither the session's time range nor its page count.
        EXPECT_FALSE(info->startTime());
        EXPECT_FALSE(info->pageCount());
    }
    // An empty page, or one of 79 bytes, is too short for the record, which ends at byte 80.
    EXPECT_FALSE(ZorvalinSDSessionInformation::sessionInformationsWithFirstSessionPage({}, kNow));
    const auto page = firstPage(k2015);
    EXPECT_FALSE(
        ZorvalinSDSessionInformation::sessionInformationsWithFirstSessionPage(std::span(page).first(79), kNow));
}

TEST(SDSessionInformation, SettersComputeTimeFlagsAndCopyRecomputes) {
    // Created without the marker, so the third flag starts set.
    auto info = *ZorvalinSDSessionInformation::sessionInformationsWithFirstSessionPage(firstPage(k2015, false), kNow);
    info.setStartTime(ZorvalinTime(kZorvalinPlausibleTimeMin - 1), kNow);
    info.setEndTime(ZorvalinTime(k2015), kNow);
    info.setStartPageAddress(100);
    info.setEndPageAddress(199);
    // The start time below the plausible minimum sets the first flag, and the marker flag remains.
    // Pages 100 to 199 inclusive make 100 pages.
    EXPECT_EQ(info.corruptionStatus(), (ZorvalinCorruptionStatus{1, 0, 1, 0}));
    EXPECT_EQ(info.pageCount(), 100u);
    info.setEndTime(std::nullopt, kNow);  // no time counts as implausible
    EXPECT_EQ(info.corruptionStatus().endTimeCorruption, 1);
    // The distant-future value is flagged as well.
    info.setEndTime(ZorvalinTime::distantFuture(), kNow);
    EXPECT_EQ(info.corruptionStatus().endTimeCorruption, 1);
    info.setStartTime(ZorvalinTime(k2015), kNow);
    info.setEndTime(ZorvalinTime(k2015 + 256), kNow);

    // A plain C++ copy is exact; the record's copy operation computes the flags again.
    const auto exact = info;
    EXPECT_EQ(exact, info);
    // copy(now) computes the flags again from the stored values against the given now; here every
    // flag comes out clear.
    const auto copied = info.copy(kNow);
    EXPECT_EQ(copied.corruptionStatus(), ZorvalinCorruptionStatus{});
    EXPECT_EQ(copied.startTime(), info.startTime());
    EXPECT_EQ(copied.endPageAddress(), 199u);
    // With "now" moved back before the session, its times become implausible in the copy.
    const auto early = info.copy(ZorvalinTime(kZorvalinPlausibleTimeMin));
    // Start, end and id times all lie beyond the moved 'now' plus the allowed lead.
    EXPECT_EQ(early.corruptionStatus(), (ZorvalinCorruptionStatus{1, 1, 0, 1}));

    EXPECT_EQ(copied.description(),
              "Start Time: '2015-01-01 00:00:00 +0000'\tEnd Time: '2015-01-01 00:00:01 +0000'\tStart Page: '100'\t"
              "End Page: '199'\tStart Session Date: '2015-01-01 00:00:00 +0000'\tUser:12345\t\tFirmware: 1.2.3\t"
              "Corruption: NO");
    // A default record prints '(null)' for its missing times.
    EXPECT_NE(ZorvalinSDSessionInformation().description().find("Start Time: '(null)'"), std::string::npos);
}

TEST(SDSessionInformation, PageCount) {
    struct Case {
        std::optional<uint64_t> start, end, count;
    };
    // The count is end minus start plus one. A start after the end, or a missing address, gives no
    // count.
    const Case cases[] = {
        {100, 199, 100},
        {5, 5, 1},
        {6, 5, std::nullopt},
        {std::nullopt, 5, std::nullopt},
        {5, std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        ZorvalinSDSessionInformation info;
        info.setStartPageAddress(c.start);
        info.setEndPageAddress(c.end);
        EXPECT_EQ(info.pageCount(), c.count);
    }
}

TEST(CRC, MatchesTheXmodemCheckValues) {
    struct Case {
        const char *text;
        uint16_t crc;
    };
    // Standard XMODEM check values from a zero start: the empty text gives 0 and '123456789' gives
    // 0x31C3.
    for (const auto &c : {Case{"", 0}, Case{"abc", 0x9DD6}, Case{"123456789", 0x31C3}}) {
        CRC crc;
        crc.CRC_inputDataArray(reinterpret_cast<const uint8_t *>(c.text), std::strlen(c.text));
        EXPECT_EQ(crc.crc(), c.crc) << c.text;
    }
    // Incremental feeding equals feeding at once.
    CRC a, b;
    const std::vector<uint8_t> data = {'a', 'b', 'c'};
    a.CRC_inputData(data);
    for (uint8_t byte : data)
        b.CRC_input(byte);
    EXPECT_EQ(a.crc(), b.crc());
    // setCrc replaces the running value, which lets a computation resume from a given start.
    b.setCrc(7);
    EXPECT_EQ(b.crc(), 7);
}

TEST(CRC, BuffersOfAnyLengthAndSplitMatchTheBitwiseDefinition) {
    // The definition itself, one bit at a time: polynomial 0x1021, most significant bit first.
    const auto reference = [](uint16_t crc, const uint8_t *bytes, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            crc = uint16_t(crc ^ (bytes[i] << 8));
            for (int bit = 0; bit < 8; ++bit)
                crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
        return crc;
    };
    std::vector<uint8_t> data(1004);
    // A fixed linear congruential sequence, so the data is the same on every run.
    uint32_t seed = 12345;
    for (auto &byte : data) {
        seed = seed * 1103515245u + 12345u;
        byte = uint8_t(seed >> 16);
    }
    // Every length around the eight-byte steps, a page's record area and two of them.
    std::vector<std::size_t> lengths = {502, 1004};
    for (std::size_t n = 0; n <= 40; ++n)
        lengths.push_back(n);
    for (const std::size_t n : lengths) {
        // A zero start and a nonzero start, so the starting value must be carried through every
        // path.
        for (const uint16_t start : {uint16_t(0), uint16_t(0xBEEF)}) {
            SCOPED_TRACE("length " + std::to_string(n) + " from " + std::to_string(start));
            const uint16_t expected = reference(start, data.data(), n);
            CRC whole;
            whole.setCrc(start);
            whole.CRC_inputDataArray(data.data(), n);
            EXPECT_EQ(whole.crc(), expected);
            // Fed in uneven pieces and byte by byte.
            CRC pieces, bytes;
            pieces.setCrc(start);
            bytes.setCrc(start);
            // Piece sizes run 1, 4, 7, 10, 13, 5, 8, 11, 3, 6, 9, 12, 4 and so on, each clipped to
            // what remains.
            for (std::size_t at = 0, piece = 1; at < n; at += piece, piece = piece % 11 + 3)
                pieces.CRC_inputData(std::span<const uint8_t>(data).subspan(at, std::min(piece, n - at)));
            for (std::size_t i = 0; i < n; ++i)
                bytes.CRC_input(data[i]);
            EXPECT_EQ(pieces.crc(), expected);
            EXPECT_EQ(bytes.crc(), expected);
        }
    }
}
