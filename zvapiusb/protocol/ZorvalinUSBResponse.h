#pragma once
// One reply framed by the decoder.
//
// Threads: a plain record; no callbacks.

#include "zvapiusb/protocol/ZvApiExport.h"

#include <cstdint>
#include <vector>

namespace zvapiusb {

struct ZVAPIUSB_EXPORT ZorvalinUSBResponse {
    /// The command type of the reply's letter (34 for an error reply).
    int32_t type = 0;
    /// 1 when the reply began with "!", else 0.
    int32_t direction = 0;
    /// The payload; empty when the reply had none. For an error reply: the module's
    /// 16-bit error code, little-endian.
    std::vector<uint8_t> parameter;
    /// Unused by the decoder (error codes travel in parameter of a type-34 reply).
    uint64_t errorCode = 0;

    /// Field-by-field equality.
    friend bool operator==(const ZorvalinUSBResponse &, const ZorvalinUSBResponse &) = default;
};

}  // namespace zvapiusb
