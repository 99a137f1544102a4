/*
 * Splits an in-memory row file into lines with readLine(), which keeps a cursor into the text, and
 * decodes header and row lines with two static parsers built on a shared hex-pair decoder. Both
 * parsers return 1 before writing anything to their output when a line is malformed.
 */
#include "zvapiusb/firmware/RowFileReader.h"
#include "zvapiusb/firmware/HexText.h"

namespace {

// Odd lengths fail at once; out is cleared first, so a failure midway leaves only the bytes
// decoded so far.
bool hexBytes(QByteArrayView text, std::vector<uint8_t> &out) {
    if (text.size() % 2 != 0)
        return false;
    out.clear();
    out.reserve(size_t(text.size() / 2));
    for (qsizetype k = 0; k < text.size(); k += 2) {
        const int hi = zvhex::digitValue(text[k]);
        const int lo = zvhex::digitValue(text[k + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(uint8_t(hi << 4 | lo));
    }
    return true;
}

}  // namespace

RowFileReader::ReadResult RowFileReader::readLine(QByteArrayView &line) {
    if (m_endReached)
        return EndAlreadyReached;
    if (m_pos >= m_text.size())
        return NoFurtherLine;
    qsizetype end = m_text.indexOf('\n', m_pos);
    qsizetype next = end + 1;
    // Example: for "A\nB" the first call returns "A", the second finds no newline, returns "B" and
    // sets m_endReached, and the third gives EndAlreadyReached.
    if (end < 0) {
        end = m_text.size();
        next = end;
        m_endReached = true;
    }
    line = m_text.sliced(m_pos, end - m_pos);
    if (!line.isEmpty() && line.back() == '\r')
        line.chop(1);
    m_pos = next;
    return Line;
}

int RowFileReader::parseHeader(QByteArrayView line, RowFileHeader &header) {
    std::vector<uint8_t> b;
    if (line.size() != 12 || !hexBytes(line, b))
        return 1;
    header.siliconId = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    header.siliconRevision = b[4];
    header.checksumType = b[5];
    return 0;
}

int RowFileReader::parseRowData(QByteArrayView line, RowFileRow &row) {
    std::vector<uint8_t> b;
    // Twelve hex digits after the colon are the six fixed bytes: array id, row number (two),
    // length (two) and checksum.
    if (line.size() < 1 + 12 || line.front() != ':' || !hexBytes(line.sliced(1), b))
        return 1;
    const size_t length = size_t(b[3]) << 8 | b[4];
    if (b.size() != 6 + length)
        return 1;
    uint8_t sum = 0;
    for (uint8_t v : b)
        sum = uint8_t(sum + v);
    if (sum != 0)
        return 1;
    row.arrayId = b[0];
    row.rowNumber = uint16_t(b[1] << 8 | b[2]);
    row.length = uint16_t(length);
    // b[5] up to, but not including, the trailing checksum byte: exactly length bytes.
    row.data.assign(b.begin() + 5, b.end() - 1);
    return 0;
}
