/*
 * Frames replies out of the bytes received from a module and queues them, oldest first.
 * insertDataInBuffer() appends bytes to a ring of single-byte elements. _decode() reads the start
 * and letter at the front of the ring, asks the command table for the payload length, then queues
 * the reply or drops garbage. Framed replies leave through getResponseMessage() or
 * getAllResponseMessage(). invalidRun_ and invalidRunPair_ carry one pending warning across calls,
 * so a run of invalid bytes split over several inserts still gives a single warning, issued when
 * the run ends.
 */
#include "zvapiusb/protocol/ZorvalinUSBDecoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "zvapiusb/protocol/ZorvalinCommandTable.h"

namespace zvapiusb {

ZorvalinUSBDecoder::ZorvalinUSBDecoder() {
    // Element size 1 makes ring positions byte offsets, which byteAt() and leadingNonStartBytes()
    // rely on when they read storage directly.
    _buffer = newSerialCircBuff(kBufferSize, 1);
    if (!_buffer)
        throw std::bad_alloc();
    // The ring's own warnings, such as its overrun line, go through this decoder's warn(), so
    // setWarningHandler() also governs them.
    _buffer->warning = &ZorvalinUSBDecoder::ringWarning;
    _buffer->warningContext = this;
}

ZorvalinUSBDecoder::~ZorvalinUSBDecoder() { deleteSerialCircBuff(&_buffer); }

void ZorvalinUSBDecoder::ringWarning(void *context, const char *message) {
    // context is the decoder stored as warningContext in the constructor.
    static_cast<const ZorvalinUSBDecoder *>(context)->warn(message);
}

// Callers check this before formatting a line, so nothing is formatted when no one would receive
// it.
bool ZorvalinUSBDecoder::warningsWanted() const { return warningHandler_ || defaultWarnings_; }

void ZorvalinUSBDecoder::warn(const char *line) const {
    // A handler set by setWarningHandler() replaces printing, and setWarningHandler() also turns
    // printing off, so an empty handler silences everything.
    if (warningHandler_)
        warningHandler_(line);
    else if (defaultWarnings_)
        std::printf("%s\n", line);
}

bool ZorvalinUSBDecoder::insertDataInBuffer(std::span<const uint8_t> data) {
    if (!data.empty()) {
        // The room is taken before the add because serialCircBuffAdd() keeps only that many bytes.
        // For example, with 65530 bytes held, room is 5, so 8 new bytes count 3 as dropped.
        const uint64_t room = _buffer->capacity - 1 - bufferedByteCount();
        if (data.size() > room)
            droppedBytes_ += data.size() - room;
        serialCircBuffAdd(_buffer, data.data(), data.size());
    }
    return true;
}

// Counts what the ring actually dropped, which is clamped to the bytes it holds.
void ZorvalinUSBDecoder::dropBytes(uint64_t n) { droppedBytes_ += serialCircBuffDrop(_buffer, n); }

void ZorvalinUSBDecoder::flushWarnings() {
    if (!invalidRun_)
        return;
    if (warningsWanted()) {
        char line[160];
        std::snprintf(line, sizeof line, "Warning: Invalid start of packet <0x%02X 0x%02X> (%llu %s dropped)",
                      invalidRunPair_[0], invalidRunPair_[1], static_cast<unsigned long long>(invalidRun_),
                      invalidRun_ == 1 ? "byte" : "bytes");
        warn(line);
    }
    // The run is cleared even when no one wants warnings, so the next run starts its count and
    // pair afresh.
    invalidRun_ = 0;
}

bool ZorvalinUSBDecoder::decode() { return _decode(); }

std::optional<ZorvalinUSBResponse> ZorvalinUSBDecoder::getResponseMessage() {
    if (_decPackets.empty())
        return std::nullopt;
    ZorvalinUSBResponse r = std::move(_decPackets.front());
    _decPackets.pop_front();
    return r;
}

std::vector<ZorvalinUSBResponse> ZorvalinUSBDecoder::getAllResponseMessage() {
    std::vector<ZorvalinUSBResponse> all(std::make_move_iterator(_decPackets.begin()),
                                         std::make_move_iterator(_decPackets.end()));
    _decPackets.clear();
    return all;
}

bool ZorvalinUSBDecoder::reset() {
    // The pending run is reported before reset() discards its bytes. droppedBytes_ is not cleared
    // here.
    flushWarnings();
    resetSerialCircBuff(_buffer);
    _decPackets.clear();
    return true;
}

bool ZorvalinUSBDecoder::holdsPartialReply() const {
    const uint64_t held = bufferedByteCount();
    if (held == 0)
        return false;
    const uint8_t start = byteAt(0);
    if (start != kZorvalinGetStart && start != kZorvalinSetStart)
        return false;
    // A lone start byte may still get a valid letter. Once decode() has run, any valid pair left
    // at the front is waiting for its remaining bytes.
    return held < 2 || _pktLengthWithStart(start, byteAt(1)) >= 0;
}

int ZorvalinUSBDecoder::_pktLengthWithStart(uint8_t start, uint8_t letter) {
    return zorvalinPayloadLength(start, letter);
}

uint8_t ZorvalinUSBDecoder::byteAt(uint64_t position) const {
    // One subtraction is enough because readIndex and position are each below capacity.
    uint64_t index = _buffer->readIndex + position;
    if (index >= _buffer->capacity)
        index -= _buffer->capacity;
    return _buffer->storage[index];
}

namespace {
// Length of the prefix of [p, p + n) that holds no start character ("?" or "!"), eight bytes at
// a time: garbage is mostly such bytes.
uint64_t startFreePrefix(const uint8_t *p, uint64_t n) {
    // Each byte is XORed with a start character, so a matching byte becomes zero. The standard
    // test (x - ones) & ~x & highs is nonzero exactly when some byte of x is zero.
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    constexpr uint64_t kGet = kOnes * kZorvalinGetStart, kSet = kOnes * kZorvalinSetStart;
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        // memcpy loads eight bytes without needing alignment.
        std::memcpy(&w, p + i, 8);
        const uint64_t g = w ^ kGet, s = w ^ kSet;
        if (((g - kOnes) & ~g & kHighs) | ((s - kOnes) & ~s & kHighs))
            break;  // a start character is among these eight
    }
    // Finds the exact position inside the word that tested positive, and also handles the last n %
    // 8 bytes.
    for (; i < n; ++i)
        if (p[i] == kZorvalinGetStart || p[i] == kZorvalinSetStart)
            return i;
    return n;
}
}  // namespace

uint64_t ZorvalinUSBDecoder::leadingNonStartBytes(uint64_t limit) const {
    // The held bytes lie in at most two contiguous pieces of the ring.
    const uint64_t first = std::min(limit, _buffer->capacity - _buffer->readIndex);
    // First piece: from readIndex up to the end of storage, capped at limit. For example, with
    // capacity 65536, readIndex 65530 and limit 10, six bytes are scanned here and four from the
    // start of storage.
    const uint64_t n = startFreePrefix(_buffer->storage + _buffer->readIndex, first);
    // Stops early when a start character was found in the first piece or the limit has already
    // been covered.
    if (n < first || first == limit)
        return n;
    return first + startFreePrefix(_buffer->storage, limit - first);
}

void ZorvalinUSBDecoder::appendReply(uint8_t start, uint8_t letter, uint64_t packetLength, uint64_t payloadLength) {
    ZorvalinUSBResponse r;
    r.direction = start == kZorvalinSetStart ? ZorvalinQueryDirectionSet : ZorvalinQueryDirectionGet;
    // A letter the table does not know gives the error type.
    r.type = zorvalinQueryTypeForLetter(letter).value_or(ZorvalinQueryTypeError);
    // serialCircBuffCopyOut() does not consume bytes. The start and letter are dropped first so
    // the payload copy begins at the read index, and the payload plus its CR are dropped
    // afterwards.
    serialCircBuffDrop(_buffer, 2);
    if (payloadLength) {
        r.parameter.resize(payloadLength);
        serialCircBuffCopyOut(_buffer, payloadLength, r.parameter.data());
    }
    // The payload and the CR: packetLength minus the two bytes already dropped.
    serialCircBuffDrop(_buffer, packetLength - 2);
    _decPackets.push_back(std::move(r));
}

bool ZorvalinUSBDecoder::_decode() {
    bool appended = false;
    char line[160];
    // Two bytes are needed to read the (start, letter) pair. A single leftover byte waits for the
    // next call.
    for (uint64_t held = bufferedByteCount(); held >= 2; held = bufferedByteCount()) {
        const uint8_t start = byteAt(0);
        const uint8_t letter = byteAt(1);
        const int length = _pktLengthWithStart(start, letter);

        if (length < 0) {
            // Drop the whole run of bytes that cannot start a reply in one step (the same bytes
            // the one-by-one loop would drop, keeping the last one); one warning per run.
            if (!invalidRun_) {
                // Only the first pair of a run is kept. Later drops in the same run only add to
                // its count.
                invalidRunPair_[0] = start;
                invalidRunPair_[1] = letter;
            }
            // The last held byte is never scanned, so it stays and may become the start of a pair.
            // The minimum of 1 covers a front byte that is itself a start character with an
            // invalid letter. For example, with 6 bytes held and a start at position 3, n is 3 and
            // the start then leads.
            const uint64_t n = std::max<uint64_t>(1, leadingNonStartBytes(held - 1));
            invalidRun_ += n;
            dropBytes(n);
            continue;
        }
        flushWarnings();  // a valid start ends the run
        if (length == kZorvalinPayloadToCR) {
            // The CR may lie at positions 2 .. max+2; look no further than that.
            const uint64_t window = 2 + uint64_t(kZorvalinMaxVariablePayload) + 1;
            const uint8_t cr = kZorvalinPacketEnd;
            const uint16_t i = serialCircBuffFirstValueIndexWithin(_buffer, &cr, window);
            // 0xFFFF is the ring's not-found result.
            if (i == 0xFFFF) {
                // Fewer bytes than the window, and no CR yet, so the CR may still arrive.
                if (held < window)
                    break;  // wait for more bytes
                // Only the first byte is dropped, so a start character inside the window can still
                // be framed on the next pass.
                dropBytes(1);
                if (warningsWanted()) {
                    std::snprintf(line, sizeof line,
                                  "Warning: Good start of packet, but no EOP within %d bytes <0x%02X 0x%02X>",
                                  kZorvalinMaxVariablePayload, start, letter);
                    warn(line);
                }
                continue;
            }
            // A CR at index i gives a packet of i + 1 bytes and a payload of i - 2. For example, a
            // start, a letter, "ab" and then CR gives i = 4, a 5-byte packet and a 2-byte payload,
            // while i = 2 gives an empty payload.
            appendReply(start, letter, uint64_t(i) + 1, i >= 3 ? uint64_t(i) - 2 : 0);
            appended = true;
            continue;
        }
        // Start, letter and CR around the payload. For example, a payload of 4 makes a 7-byte
        // packet with its CR at position 6.
        const uint64_t packetLength = uint64_t(length) + 3;
        if (held < packetLength)
            break;  // wait for more bytes
        const uint8_t end = byteAt(uint64_t(length) + 2);
        if (end == kZorvalinPacketEnd) {
            appendReply(start, letter, packetLength, uint64_t(length));
            appended = true;
            continue;
        }
        // One byte is dropped and framing resumes at the next byte. This drop adds nothing to
        // invalidRun_, and each such drop warns on its own.
        dropBytes(1);
        if (warningsWanted()) {
            std::snprintf(line, sizeof line,
                          "Warning: Good start of packet, but EOP not found <0x%02X 0x%02X ... 0x%02X>", start, letter,
                          end);
            warn(line);
        }
    }
    return appended;
}

}  // namespace zvapiusb
