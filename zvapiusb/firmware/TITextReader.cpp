/*
 * Reads TI-TXT text through nextLine(), which trims spaces and tabs and skips empty lines, and
 * hands out blocks from readTI_TextFile(), which keeps the next load address across calls so a
 * block split by the size cap resumes where the last stopped. A line that belongs to the next
 * block is given back by rewinding m_pos and m_line to a saved mark. fail() records the line
 * number and ends reading; readAll() drives the loop and drops empty blocks.
 */
#include "zvapiusb/firmware/TITextReader.h"

#include "zvapiusb/firmware/HexText.h"
#include "zvapiusb/firmware/ZvFirmwareError.h"

namespace {

QByteArrayView trimmed(QByteArrayView s) {
    while (!s.isEmpty() && (s.back() == ' ' || s.back() == '\t'))
        s.chop(1);
    while (!s.isEmpty() && (s.front() == ' ' || s.front() == '\t'))
        s = s.sliced(1);
    return s;
}

// Parses the data bytes of one line into out; false when malformed.
bool parseDataLine(QByteArrayView line, std::vector<uint8_t> &out) {
    // Each byte must be exactly two hex digits followed by a space, a tab or the line end, so
    // "A1B2" and a lone trailing digit both fail.
    qsizetype k = 0;
    const qsizetype n = line.size();
    while (k < n) {
        if (line[k] == ' ' || line[k] == '\t') {
            ++k;
            continue;
        }
        if (k + 1 >= n)
            return false;
        const int hi = zvhex::digitValue(line[k]);
        const int lo = zvhex::digitValue(line[k + 1]);
        if (hi < 0 || lo < 0)
            return false;
        if (k + 2 < n && line[k + 2] != ' ' && line[k + 2] != '\t')
            return false;
        out.push_back(uint8_t(hi << 4 | lo));
        k += 2;
    }
    return true;
}

}  // namespace

TITextReader::TITextReader(QByteArrayView text) : m_text(text) {}

bool TITextReader::nextLine(QByteArrayView &line) {
    while (m_pos < m_text.size()) {
        const qsizetype start = m_pos;
        qsizetype end = m_text.indexOf('\n', start);
        if (end < 0)
            end = m_text.size();
        // Without a final newline m_pos ends one past the text's size, which the loop condition
        // still takes as the end; m_line also counts blank lines, so error numbers match the text.
        m_pos = end + 1;
        ++m_line;
        QByteArrayView l = m_text.sliced(start, end - start);
        if (!l.isEmpty() && l.back() == '\r')
            l.chop(1);
        l = trimmed(l);
        if (!l.isEmpty()) {
            line = l;
            return true;
        }
    }
    return false;
}

int TITextReader::fail() {
    m_done = true;
    m_errorLine = m_line;
    return -1;
}

int TITextReader::readTI_TextFile(TITextBlock &block, size_t limit) {
    block.address = 0;
    block.data.clear();
    // Once done, later calls give -1 only when reading stopped on an error.
    if (m_done)
        return m_errorLine ? -1 : 0;
    if (limit == 0 || limit > kMaxBlockBytes)
        limit = kMaxBlockBytes;

    bool started = false;
    while (true) {
        const qsizetype mark = m_pos;
        const int markLine = m_line;
        QByteArrayView line;
        if (!nextLine(line)) {
            m_done = true;
            return 0;
        }
        if (line.front() == '@') {
            if (started) {
                // The address line begins the next block: read it again next time.
                m_pos = mark;
                m_line = markLine;
                return 0;
            }
            const QByteArrayView digits = line.sliced(1);
            // At most eight digits keeps the address within 32 bits.
            if (digits.isEmpty() || digits.size() > 8)
                return fail();
            uint64_t addr = 0;
            for (char c : digits) {
                const int v = zvhex::digitValue(c);
                if (v < 0)
                    return fail();
                addr = addr << 4 | uint64_t(v);
            }
            m_haveAddress = true;
            m_nextAddress = addr;
            block.address = uint32_t(addr);
            started = true;
            continue;
        }
        if (line == "q" || line == "Q") {
            m_done = true;
            return 0;
        }
        if (!m_haveAddress)
            return fail();
        if (!started) {
            // A block split by the byte limit continues at the next address.
            block.address = uint32_t(m_nextAddress);
            started = true;
        }
        m_lineBytes.clear();
        // Example: a block at 0xFFFFFFF0 may take 16 more bytes, ending exactly at 2^32; a 17th
        // byte fails this check.
        if (!parseDataLine(line, m_lineBytes) || m_lineBytes.size() > kMaxBlockBytes ||
            m_nextAddress + m_lineBytes.size() > (uint64_t(1) << 32))
            return fail();
        // The whole line is rewound rather than split, so a line's bytes never span two blocks; a
        // single line over kMaxBlockBytes has already failed above.
        if (block.data.size() + m_lineBytes.size() > kMaxBlockBytes) {
            // The line goes into the next block.
            m_pos = mark;
            m_line = markLine;
            return 0;
        }
        block.data.insert(block.data.end(), m_lineBytes.begin(), m_lineBytes.end());
        m_nextAddress += m_lineBytes.size();
        // The look-ahead restores the position, so only m_done changes; moreDataToRead() turns
        // false now instead of after one more empty call.
        if (block.data.size() >= limit) {
            // Say "no more data" right away when only a "q" line or nothing follows.
            const qsizetype save = m_pos;
            const int saveLine = m_line;
            QByteArrayView next;
            if (!nextLine(next) || next == "q" || next == "Q")
                m_done = true;
            m_pos = save;
            m_line = saveLine;
            return 0;
        }
    }
}

zvapiusb::ZvResult<std::vector<TITextBlock>> TITextReader::readAll(QByteArrayView text, size_t limit) {
    TITextReader reader(text);
    std::vector<TITextBlock> blocks;
    while (reader.moreDataToRead()) {
        TITextBlock b;
        if (reader.readTI_TextFile(b, limit) != 0)
            return zvapiusb::firmwareError(zvapiusb::ZvFirmwareErrorText,
                                           "TI-TXT line " + std::to_string(reader.errorLine()) + " is malformed");
        // Blocks that end with no data, such as an address line followed straight by another, are
        // dropped.
        if (!b.data.empty())
            blocks.push_back(std::move(b));
    }
    return blocks;
}
