// In-memory reader of the second processor's row file (.cyacd text):
//
//   SSSSSSSSRRCC                 header: silicon id (4 bytes), silicon revision, checksum type
//   :AARRRRLLLL<data>KK          row: array id, row number (big-endian), data length (big-endian),
//                                the data, and a checksum byte that makes all the row's bytes sum
//                                to zero (mod 256)
//
// All numbers are hexadecimal, two digits a byte; lines end in "\n" or "\r\n". The reader
// only splits and checks lines; where a row's bytes go is the caller's business.
//
// Synchronous; a reader is used by one thread at a time; nothing calls back.
#pragma once

#include "zvapiusb/protocol/ZvApiExport.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <vector>

struct ZVAPIUSB_EXPORT RowFileHeader {
    uint32_t siliconId = 0;
    uint8_t siliconRevision = 0;
    uint8_t checksumType = 0;
};

struct ZVAPIUSB_EXPORT RowFileRow {
    uint8_t arrayId = 0;
    uint16_t rowNumber = 0;
    uint16_t length = 0;  // == data.size()
    std::vector<uint8_t> data;
};

class ZVAPIUSB_EXPORT RowFileReader {
public:
    enum ReadResult { Line = 0, EndAlreadyReached = 1, NoFurtherLine = 2 };

    // The text must outlive the reader (it is not copied).
    explicit RowFileReader(QByteArrayView text) : m_text(text) {}

    // The next line without its line end. A last line without a line end is still returned; the
    // call after it gives EndAlreadyReached (such a text counts as unreadable). After a last
    // line that ends properly, the next call gives NoFurtherLine.
    [[nodiscard]] ReadResult readLine(QByteArrayView &line);

    // 0 on success, non-zero when the line is malformed.
    [[nodiscard]] static int parseHeader(QByteArrayView line, RowFileHeader &header);
    [[nodiscard]] static int parseRowData(QByteArrayView line, RowFileRow &row);

private:
    QByteArrayView m_text;
    qsizetype m_pos = 0;
    bool m_endReached = false;
};
