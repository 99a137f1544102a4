#pragma once
// Incremental CRC-16 of a recorded session: polynomial 0x1021, MSB first, initial value 0,
// no reflection, no final XOR (CRC-16/XMODEM). "abc" gives 0x9DD6. Buffers are taken eight
// bytes at a time through look-up tables (slicing by eight), not one call per byte.
//
// Threads: no callbacks and no threads of its own; an accumulator is used by one thread at a time.

#include "zvapiusb/protocol/ZvApiExport.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace zvapiusb {

class ZVAPIUSB_EXPORT CRC {
public:
    /// A new accumulator (value 0).
    CRC() = default;
    /// Feeds one byte.
    void CRC_input(uint8_t byte);
    /// Feeds count bytes in order (nothing when bytes is null).
    void CRC_inputDataArray(const uint8_t *bytes, std::size_t count);
    /// Feeds every byte of the buffer in order.
    void CRC_inputData(std::span<const uint8_t> data) { CRC_inputDataArray(data.data(), data.size()); }
    /// The current value.
    uint16_t crc() const { return crc_; }
    /// Replaces the current value.
    void setCrc(uint16_t value) { crc_ = value; }

private:
    uint16_t crc_ = 0;
};

}  // namespace zvapiusb
