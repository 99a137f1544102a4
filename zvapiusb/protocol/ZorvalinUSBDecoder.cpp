#include "zvapiusb/protocol/ZorvalinUSBDecoder.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "zvapiusb/protocol/ZorvalinCommandTable.h"

namespace zvapiusb {

ZorvalinUSBDecoder::ZorvalinUSBDecoder() {
    _buffer = newSerialCircBuff(kBufferSize, 1);
    if (!_buffer)
        throw std::bad_alloc();
    _buffer->warning = &ZorvalinUSBDecoder::ringWarning;
    _buffer->warningContext = this;
}

ZorvalinUSBDecoder::~ZorvalinUSBDecoder() { deleteSerialCircBuff(&_buffer); }

void ZorvalinUSBDecoder::ringWarning(void *context, const char *message) {
    char line[128];
    std::snprintf(line, sizeof line, "%s\n", message);
    static_cast<const ZorvalinUSBDecoder *>(context)->warn(line);
}

bool ZorvalinUSBDecoder::warningsWanted() const { return warningHandler_ || defaultWarnings_; }

void ZorvalinUSBDecoder::warn(const char *line) const {
    if (warningHandler_)
        warningHandler_(line);
    else if (defaultWarnings_)
        std::fputs(line, stdout);
}

bool ZorvalinUSBDecoder::insertDataInBuffer(std::span<const uint8_t> data) {
    if (!data.empty())
        serialCircBuffAdd(_buffer, data.data(), data.size());
    return true;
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
    resetSerialCircBuff(_buffer);
    _decPackets.clear();
    return true;
}

int ZorvalinUSBDecoder::_pktLengthWithStart(uint8_t start, uint8_t letter) { return zorvalinPayloadLength(start, letter); }

uint8_t ZorvalinUSBDecoder::byteAt(uint64_t position) const {
    uint64_t index = _buffer->readIndex + position;
    if (index >= _buffer->capacity)
        index -= _buffer->capacity;
    return _buffer->storage[index];
}

uint64_t ZorvalinUSBDecoder::leadingNonStartBytes(uint64_t limit) const {
    for (uint64_t n = 0; n < limit; ++n) {
        const uint8_t b = byteAt(n);
        if (b == kZorvalinGetStart || b == kZorvalinSetStart)
            return n;
    }
    return limit;
}

void ZorvalinUSBDecoder::appendReply(uint8_t start, uint8_t letter, uint64_t packetLength, uint64_t payloadLength) {
    ZorvalinUSBResponse r;
    r.direction = start == kZorvalinSetStart ? ZorvalinQueryDirectionSet : ZorvalinQueryDirectionGet;
    r.type = zorvalinQueryTypeForLetter(letter).value_or(ZorvalinQueryTypeError);
    serialCircBuffDrop(_buffer, 2);
    if (payloadLength) {
        r.parameter.resize(payloadLength);
        serialCircBuffCopyOut(_buffer, payloadLength, r.parameter.data());
    }
    serialCircBuffDrop(_buffer, packetLength - 2);
    _decPackets.push_back(std::move(r));
}

bool ZorvalinUSBDecoder::_decode() {
    bool appended = false;
    char line[160];
    for (uint64_t held = bufferedByteCount(); held >= 2; held = bufferedByteCount()) {
        const uint8_t start = byteAt(0);
        const uint8_t letter = byteAt(1);
        const int length = _pktLengthWithStart(start, letter);

        if (length < 0) {
            if (!warningsWanted()) {
                // Silent: drop the whole run of bytes that cannot start a reply in one step
                // (the same bytes the one-by-one loop would drop, keeping the last one).
                serialCircBuffDrop(_buffer, std::max<uint64_t>(1, leadingNonStartBytes(held - 1)));
                continue;
            }
            serialCircBuffDrop(_buffer, 1);
            std::snprintf(line, sizeof line, "Warning: Invalid start of packet <0x%02X 0x%02X>\n", start, letter);
            warn(line);
            continue;
        }
        if (length == kZorvalinPayloadToCR) {
            // The CR may lie at positions 2 .. max+2; look no further than that.
            const uint64_t window = 2 + uint64_t(kZorvalinMaxVariablePayload) + 1;
            const uint8_t cr = kZorvalinPacketEnd;
            const uint16_t i = serialCircBuffFirstValueIndexWithin(_buffer, &cr, window);
            if (i == 0xFFFF) {
                if (held < window)
                    break; // wait for more bytes
                serialCircBuffDrop(_buffer, 1);
                if (warningsWanted()) {
                    std::snprintf(line, sizeof line,
                                  "Warning: Good start of packet, but no EOP within %d bytes <0x%02X 0x%02X>\n",
                                  kZorvalinMaxVariablePayload, start, letter);
                    warn(line);
                }
                continue;
            }
            appendReply(start, letter, uint64_t(i) + 1, i >= 3 ? uint64_t(i) - 2 : 0);
            appended = true;
            continue;
        }
        const uint64_t packetLength = uint64_t(length) + 3;
        if (held < packetLength)
            break; // wait for more bytes
        const uint8_t end = byteAt(uint64_t(length) + 2);
        if (end == kZorvalinPacketEnd) {
            appendReply(start, letter, packetLength, uint64_t(length));
            appended = true;
            continue;
        }
        serialCircBuffDrop(_buffer, 1);
        if (warningsWanted()) {
            std::snprintf(line, sizeof line, "Warning: Good start of packet, but EOP not found <0x%02X 0x%02X ... 0x%02X>\n",
                          start, letter, end);
            warn(line);
        }
    }
    return appended;
}

} // namespace zvapiusb
