// In-memory reader of TI-TXT firmware text (the MSP430 format):
//
//   @ADDR            hex start address of the following data (the text begins with one)
//   XX XX XX ...     data bytes, two hex digits each, separated by spaces
//   q                end of the text (also "Q"); the end of the text counts as well
//
// Lines end in "\n" or "\r\n"; blank lines are skipped. The reader never copies to an address it
// was given: a block is its start address and a byte vector, and the caller places it
// (bounds-checking against its own buffer). A malformed line, an address that does not fit in
// 32 bits or a block that would run past 0xFFFFFFFF is an error; after an error no more data is read.
//
// Use:  TITextReader r(text);
//       TITextBlock b;
//       while (r.moreDataToRead()) { if (r.readTI_TextFile(b, 1024) != 0) fail(); use(b); }
// or    auto blocks = TITextReader::readAll(text, 1024);   // an error (with the line) on a malformed text
//
// Synchronous; a reader is used by one thread at a time; nothing calls back.
#pragma once

#include "zvapiusb/protocol/ZvApiExport.h"
#include "zvapiusb/protocol/ZvError.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <vector>

struct ZVAPIUSB_EXPORT TITextBlock {
    uint32_t address = 0;
    std::vector<uint8_t> data;  // at most TITextReader::kMaxBlockBytes
};

class ZVAPIUSB_EXPORT TITextReader {
public:
    static constexpr size_t kMaxBlockBytes = 10240;

    // The text must outlive the reader (it is not copied).
    explicit TITextReader(QByteArrayView text);

    // True until a "q" line, the end of the text or an error has been reached.
    bool moreDataToRead() const { return !m_done; }

    // Fills `block` with the next block: it ends at an "@" line, after a "q" line, at the end of
    // the text, or at the first line end once it holds at least `limit` bytes (never more than
    // kMaxBlockBytes). Returns 0, or -1 for a malformed text. A block may be empty (an address
    // line followed by nothing).
    [[nodiscard]] int readTI_TextFile(TITextBlock &block, size_t limit);

    // Line number (1-based) of the error, 0 when none.
    int errorLine() const { return m_errorLine; }

    // Every block of the text, or an error (the firmware domain's text code) naming the malformed line.
    [[nodiscard]] static zvapiusb::ZvResult<std::vector<TITextBlock>> readAll(QByteArrayView text,
                                                                              size_t limit = kMaxBlockBytes);

private:
    bool nextLine(QByteArrayView &line);
    int fail();

    QByteArrayView m_text;
    qsizetype m_pos = 0;
    int m_line = 0;
    bool m_done = false;
    bool m_haveAddress = false;
    uint64_t m_nextAddress = 0;
    int m_errorLine = 0;
    std::vector<uint8_t> m_lineBytes;
};
