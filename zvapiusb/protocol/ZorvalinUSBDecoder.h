#pragma once
// Cuts replies out of the byte stream received from a module and resynchronises after garbage.
//
// Bytes are appended to a 64 KiB ring; decode() frames every complete reply at the front of the
// ring and queues it. Framing is incremental: a partial reply stays in the ring until its last
// byte arrives, so feeding a stream whole, byte by byte or split anywhere gives the same replies.
// Resynchronisation is byte by byte: an invalid (start, letter) pair, a fixed-length reply whose
// CR is not where it must be, or a variable-length reply with no CR within
// kZorvalinMaxVariablePayload bytes each drop one byte and framing goes on.
// Not thread-safe: one thread appends and decodes (the device layer holds its lock around both).

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zvapiusb/protocol/ZorvalinUSBResponse.h"
#include "zvapiusb/protocol/serialCircBuff.h"

namespace zvapiusb {

class ZorvalinUSBDecoder {
public:
    /// Ring capacity in bytes (holds at most one byte less).
    static constexpr uint64_t kBufferSize = 65536;
    /// Receives the decoder's warnings, each a full line ending in "\n".
    using WarningHandler = std::function<void(const char *line)>;

    /// An empty decoder with its ring; throws std::bad_alloc when memory runs out.
    ZorvalinUSBDecoder();
    /// Frees the ring and drops queued replies.
    ~ZorvalinUSBDecoder();
    ZorvalinUSBDecoder(const ZorvalinUSBDecoder &) = delete;
    ZorvalinUSBDecoder &operator=(const ZorvalinUSBDecoder &) = delete;
    /// A new decoder on the heap.
    static std::unique_ptr<ZorvalinUSBDecoder> decoder() { return std::make_unique<ZorvalinUSBDecoder>(); }

    /// Appends the bytes to the ring (a full ring drops the excess with the warning
    /// "Buffer overrunned!!!"); returns true.
    bool insertDataInBuffer(std::span<const uint8_t> data);
    /// Frames every complete reply at the front of the ring; true when this call queued at least one.
    bool decode();
    /// True when a framed reply is queued.
    bool messageAvailable() const { return !_decPackets.empty(); }
    /// Removes and returns the oldest framed reply; nothing when none is queued.
    std::optional<ZorvalinUSBResponse> getResponseMessage();
    /// Removes and returns every framed reply in arrival order; empty when none is queued.
    std::vector<ZorvalinUSBResponse> getAllResponseMessage();
    /// Empties the ring (zero-filled) and the queue; returns true.
    bool reset();
    /// Bytes held in the ring, not yet framed.
    uint64_t bufferedByteCount() const { return serialCircBuffGetNumberOfElements(_buffer); }

    /// Reply payload length of a (start, letter) pair: -1 invalid, 0 to CR, else the fixed length.
    static int _pktLengthWithStart(uint8_t start, uint8_t letter);

    /// Where warnings go; the default prints them to standard output. An empty handler silences them.
    void setWarningHandler(WarningHandler handler) {
        warningHandler_ = std::move(handler);
        defaultWarnings_ = false;
    }

private:
    bool _decode();
    bool warningsWanted() const;
    uint8_t byteAt(uint64_t position) const;
    uint64_t leadingNonStartBytes(uint64_t limit) const;
    void warn(const char *line) const;
    void appendReply(uint8_t start, uint8_t letter, uint64_t packetLength, uint64_t payloadLength);
    static void ringWarning(void *context, const char *message);

    serialCircBuff_t *_buffer = nullptr;
    std::deque<ZorvalinUSBResponse> _decPackets;
    WarningHandler warningHandler_;
    bool defaultWarnings_ = true;
};

} // namespace zvapiusb
