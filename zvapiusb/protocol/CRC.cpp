#include "zvapiusb/protocol/CRC.h"

namespace zvapiusb {

void CRC::CRC_input(uint8_t byte) {
    uint16_t x = uint16_t((crc_ >> 8) ^ byte);
    x = uint16_t(x ^ (x >> 4));
    crc_ = uint16_t((crc_ << 8) ^ x ^ (x << 12) ^ (x << 5));
}

void CRC::CRC_inputDataArray(const uint8_t *bytes, std::size_t count) {
    if (!bytes)
        return;
    for (std::size_t i = 0; i < count; ++i)
        CRC_input(bytes[i]);
}

} // namespace zvapiusb
