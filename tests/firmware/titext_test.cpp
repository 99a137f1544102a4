// In-memory TI-TXT and row-file readers.
#include "zvapiusb/firmware/RowFileReader.h"
#include "zvapiusb/firmware/TITextReader.h"

#include <gtest/gtest.h>

namespace {

std::vector<std::pair<uint32_t, size_t>> shape(const QByteArray &text, size_t limit) {
    std::vector<std::pair<uint32_t, size_t>> out;
    TITextReader r(text);
    TITextBlock b;
    while (r.moreDataToRead()) {
        EXPECT_EQ(r.readTI_TextFile(b, limit), 0);
        out.emplace_back(b.address, b.data.size());
    }
    return out;
}

QByteArray lines(int n, const char *line = "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF") {
    QByteArray out;
    for (int k = 0; k < n; ++k)
        out += QByteArray(line) + "\r\n";
    return out;
}

}  // namespace

TEST(TITextReader, BlocksEndAtAddressLinesQuitAndLimit) {
    using V = std::vector<std::pair<uint32_t, size_t>>;
    // Two address blocks; "q" ends the reading and what follows it is ignored.
    EXPECT_EQ(shape("@2500\r\n" + lines(2) + "@FFFE\r\n00 25\r\nq\r\n@9999\r\n00\r\n", 1024),
              (V{{0x2500, 32}, {0xFFFE, 2}}));
    // A block ends at the first line end once it holds the limit; the next one continues.
    EXPECT_EQ(shape("@8400\n" + lines(5), 40), (V{{0x8400, 48}, {0x8430, 32}}));
    // No "q": the end of the text ends the reading; blank lines and trailing spaces are fine.
    EXPECT_EQ(shape("@10\n\n01 02 \n", 1024), (V{{0x10, 2}}));
    // A block never exceeds the reader's block size.
    const auto big = shape("@0\n" + lines(700), 20000);
    ASSERT_EQ(big.size(), 2u);
    EXPECT_EQ(big[0], (std::pair<uint32_t, size_t>{0, 10240}));
    EXPECT_EQ(big[1], (std::pair<uint32_t, size_t>{10240, 11200 - 10240}));

    TITextBlock b;
    TITextReader r("@1234\n0A 0b\n");
    ASSERT_EQ(r.readTI_TextFile(b, 1024), 0);
    EXPECT_EQ(b.data, (std::vector<uint8_t>{0x0A, 0x0B}));
    EXPECT_FALSE(r.moreDataToRead());
}

TEST(TITextReader, MalformedTexts) {
    const char *bad[] = {
        "00 11\n",             // data before an address
        "@\n00\n",             // empty address
        "@12G4\n00\n",         // not hex
        "@123456789\n00\n",    // more than 32 bits
        "@10\n0\n",            // half a byte
        "@10\n001\n",          // three digits
        "@10\n00,11\n",        // wrong separator
        "@FFFFFFFF\n00 11\n",  // runs past the top of memory
    };
    for (const char *t : bad) {
        SCOPED_TRACE(t);
        EXPECT_FALSE(TITextReader::readAll(QByteArray(t)));
    }
    const auto ok = TITextReader::readAll(QByteArray("@FFFFFFFF\n00\n"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 1u);
}

TEST(RowFileReader, LinesHeaderAndRows) {
    RowFileReader r("04A611931100\r\n:0000080002AABB91\n");
    QByteArrayView line;
    ASSERT_EQ(r.readLine(line), RowFileReader::Line);
    RowFileHeader h;
    ASSERT_EQ(RowFileReader::parseHeader(line, h), 0);
    EXPECT_EQ(h.siliconId, 0x04A61193u);
    EXPECT_EQ(h.siliconRevision, 0x11);
    ASSERT_EQ(r.readLine(line), RowFileReader::Line);
    RowFileRow row;
    ASSERT_EQ(RowFileReader::parseRowData(line, row), 0);
    EXPECT_EQ(row.arrayId, 0);
    EXPECT_EQ(row.rowNumber, 8);
    EXPECT_EQ(row.length, 2);
    EXPECT_EQ(row.data, (std::vector<uint8_t>{0xAA, 0xBB}));
    EXPECT_EQ(r.readLine(line), RowFileReader::NoFurtherLine);

    RowFileReader unterminated(":00");
    ASSERT_EQ(unterminated.readLine(line), RowFileReader::Line);
    EXPECT_EQ(unterminated.readLine(line), RowFileReader::EndAlreadyReached);

    for (const char *bad : {"", ":", "0000080002AABB91", ":0000080002AABB92", ":0000080003AABB91", ":0000080002AABB9"})
        EXPECT_NE(RowFileReader::parseRowData(QByteArrayView(bad), row), 0) << bad;
    EXPECT_NE(RowFileReader::parseHeader("04A6119311", h), 0);
}
