#pragma once
// Cuts replies out of the byte stream received from a module and resynchronises after garbage.
//
// Bytes are appended to a 64 KiB ring; decode() frames every complete reply at the front of the
// ring and queues it. Framing is incremental: a partial reply stays in the ring until its last
// byte arrives, so feeding a stream whole, byte by byte or split anywhere gives the same replies.
// Resynchronisation is byte by byte: an invalid (start, letter) pair, a fixed-length reply whose
// CR is not where it must be, or a variable-length reply with no CR within
// kZorvalinMaxVariablePayload bytes each drop one byte and framing goes on.
// Warnings: a run of bytes dropped as invalid starts gives one warning with the run's first pair
// and its length, when the run ends (at the next valid start, at flushWarnings() or reset());
// each missing end gives its own. However the stream is split, the warnings are the same.
// Not thread-safe: one thread appends and decodes (the device layer holds its lock around both).
//
// Threads: the warning handler is called synchronously, on the thread that calls
// insertDataInBuffer(), decode(), flushWarnings() or reset(), before that call returns.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zvapiusb/protocol/ZorvalinUSBResponse.h"
#include "zvapiusb/protocol/ZvApiExport.h"
#include "zvapiusb/protocol/serialCircBuff.h"

namespace zvapiusb {

class ZVAPIUSB_EXPORT ZorvalinUSBDecoder {
public:
    /// Ring capacity in bytes (holds at most one byte less).
    static constexpr uint64_t kBufferSize = 65536;
    /// Receives the decoder's warnings, one line each, without a line end.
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
    /// Empties the ring (zero-filled) and the queue, after flushWarnings(); returns true.
    bool reset();
    /// Gives the warning of a run of invalid bytes that has not ended yet.
    void flushWarnings();
    /// Bytes dropped as garbage so far (invalid starts, missing ends, overlong text, overrun).
    uint64_t droppedByteCount() const { return droppedBytes_; }
    /// Bytes held in the ring, not yet framed.
    uint64_t bufferedByteCount() const { return serialCircBuffGetNumberOfElements(_buffer); }
    /// After decode(): whether the held bytes begin a reply whose last bytes have not arrived yet
    /// (a start character, and a valid (start, letter) pair when the letter is there too).
    bool holdsPartialReply() const;

    /// Reply payload length of a (start, letter) pair: -1 invalid, 0 to CR, else the fixed length.
    static int _pktLengthWithStart(uint8_t start, uint8_t letter);

    /// Where warnings go; the default prints them to standard output, each with a line end. An
    /// empty handler silences them.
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
    void dropBytes(uint64_t n);
    static void ringWarning(void *context, const char *message);

    serialCircBuff_t *_buffer = nullptr;
    std::deque<ZorvalinUSBResponse> _decPackets;
    WarningHandler warningHandler_;
    bool defaultWarnings_ = true;
    uint64_t droppedBytes_ = 0;
    uint64_t invalidRun_ = 0;             // bytes of the current run of invalid starts
    uint8_t invalidRunPair_[2] = {0, 0};  // the run's first (start, letter) pair
};

}  // namespace zvapiusb
