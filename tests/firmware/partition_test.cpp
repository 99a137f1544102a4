// Partition descriptor records and the two descriptor classes.
#include "zvapiusb/device/ZorvalinPartitionInformation.h"

#include <gtest/gtest.h>

namespace {

// Every field is set, so the layout test can check each field's offset.
QByteArray samplePage() {
    ZorvalinFWPartitionInformation d;
    // Starting from the current record keeps the defaults for the fields that are not set here.
    partition_info_t pi = d.pi();
    pi.part_id = 1;
    pi.part_type = 2;
    pi.part_size = 0x11223344;
    d.setPi(pi);
    d.setPending(true);
    d.setDataRevision("1.2.3");
    d.setDataAddr(0x8400);
    d.setDataLength(114688);
    d.setDataEncodedMD5("000102030405060708090a0b0c0d0e0f");
    d.setDataDecodedMD5("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    d.setDataDate(zvapiusb::ZorvalinTime(0x0102030405ull));
    return d.data();
}

}  // namespace

TEST(PartitionInfo, PageLayoutAtFixedOffsets) {
    const QByteArray page = samplePage();
    ASSERT_EQ(page.size(), 512);
    EXPECT_EQ(page.left(6), "FTABLE");
    // The id and type are one byte each at offsets 6 and 7, after the six-byte mark; the
    // multi-byte fields that follow are little-endian, so the size 0x11223344 is stored as 44 33
    // 22 11.
    EXPECT_EQ(page.mid(6, 2).toHex(), "0102");
    EXPECT_EQ(page.mid(8, 4).toHex(), "44332211");
    EXPECT_EQ(page.mid(12, 4).toHex(), "00010203");
    EXPECT_EQ(page.mid(16, 4).toHex(), "00840000");
    // The length 114688 is 0x1C000, stored as 00 c0 01 00.
    EXPECT_EQ(page.mid(20, 4).toHex(), "00c00100");
    EXPECT_EQ(page.mid(24, 4).toHex(), "e0000000") << "224 full pages, last page 0";
    EXPECT_EQ(page.mid(28, 16).toHex(), "000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(page.mid(44, 16).toHex(), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    EXPECT_EQ(page.mid(60, 4).toHex(), "00000000");
    // The date's ticks, 0x0102030405, fill 8 little-endian bytes.
    EXPECT_EQ(page.mid(64, 8).toHex(), "0504030201000000");
    EXPECT_EQ(page.mid(72), QByteArray(440, '\0'));

    // Parsing picks the firmware class because the type byte is 2, and the record writes back the
    // same 512 bytes.
    const auto back = ZorvalinPartitionInformation::partitionInfoWithData(page);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data(), page);
    auto fw = std::dynamic_pointer_cast<ZorvalinFWPartitionInformation>(back);
    ASSERT_TRUE(fw);
    EXPECT_TRUE(fw->pending());
    EXPECT_EQ(fw->dataRevision(), "1.2.3");
    EXPECT_EQ(fw->dataDate().ticks(), 0x0102030405ull);
    EXPECT_EQ(fw->partitionType(), "firmware");
    EXPECT_TRUE(fw->description().contains("Pending"));
    // The description shows the pending state and the address as 08400.
    EXPECT_TRUE(fw->description().contains("08400"));
    EXPECT_EQ(back->copy()->data(), page);
    // Two separate parses of the same page must give equal hashes.
    EXPECT_EQ(back->hash(), ZorvalinPartitionInformation::partitionInfoWithData(page)->hash());
}

TEST(PartitionInfo, ClassFollowsTypeAndMarkIsRequired) {
    QByteArray page = samplePage();
    // Type 1 selects the plain class, which reports "data", and copy keeps that class.
    page[7] = 1;
    auto plain = ZorvalinPartitionInformation::partitionInfoWithData(page);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(std::dynamic_pointer_cast<ZorvalinFWPartitionInformation>(plain));
    EXPECT_EQ(plain->partitionType(), "data");
    EXPECT_EQ(plain->copy()->partitionType(), "data");

    QByteArray unmarked = samplePage();
    unmarked[0] = 'X';
    // The FTABLE mark is required; an all-zero page and a page shorter than 512 bytes are refused
    // as well.
    EXPECT_FALSE(ZorvalinPartitionInformation::partitionInfoWithData(unmarked));
    EXPECT_FALSE(ZorvalinPartitionInformation::partitionInfoWithData(QByteArray(512, '\0')));
    EXPECT_FALSE(ZorvalinPartitionInformation::partitionInfoWithData(QByteArray("FTABLE")));
    partition_info_t pi;
    ASSERT_EQ(partition_info_init(&pi), 0);
    pi.part_id = 42;
    // A failed parse returns -1 and leaves the record untouched, as the preserved id 42 shows.
    EXPECT_EQ(partition_info_from_page(&pi, reinterpret_cast<const uint8_t *>(unmarked.constData()), 512), -1);
    EXPECT_EQ(pi.part_id, 42) << "nothing copied";
    EXPECT_EQ(partition_info_verify(reinterpret_cast<const uint8_t *>(page.constData()), 512), 0);
}

TEST(PartitionInfo, FieldSetters) {
    ZorvalinFWPartitionInformation d;
    // A new descriptor has id 0xFF and is not pending.
    EXPECT_EQ(d.partitionID(), 0xFFu);
    EXPECT_FALSE(d.pending());
    d.setDataLength(1000);
    EXPECT_EQ(d.dataLength(), 1000u);
    EXPECT_EQ(d.dataFullPage(), 1u);
    // A length of 1000 is one full page of 512 plus a last page of 488 bytes.
    EXPECT_EQ(d.dataLastPage(), 488u);
    d.setDataLength(0);
    EXPECT_EQ(d.dataFullPage(), 0u);
    EXPECT_EQ(d.dataLastPage(), 0u);
    // A length of 2^32 does not fit the 32-bit field and is clamped to 0xFFFFFFFF.
    d.setDataLength(0x100000000ull);
    EXPECT_EQ(d.dataLength(), 0xFFFFFFFFu);

    d.setDataRevision("107");
    EXPECT_EQ(d.dataRevision(), "1.0.7");
    d.setDataRevision("1.0.0.1");
    EXPECT_EQ(d.dataRevision(), "1.0.7") << "a bad text of valid length changes nothing";
    d.setDataRevision("1");
    // A text that is too short, such as "1", sets all three bytes to 255.
    EXPECT_EQ(d.dataRevision(), "255.255.255");

    d.setDataEncodedMD5("00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(d.dataEncodedMD5(), "00112233445566778899aabbccddeeff");
    d.setDataEncodedMD5("not a digest");
    // An upper-case digest is stored in lower case, and text that is not a digest leaves the old
    // value in place.
    EXPECT_EQ(d.dataEncodedMD5(), "00112233445566778899aabbccddeeff");

    char text[12];
    // The lowest byte of 0x070001 gives the first number, so it formats as "1.0.7".
    ASSERT_EQ(string_from_zvversion(0x070001, text), 0);
    EXPECT_STREQ(text, "1.0.7");
}
