#include "zvapiusb/protocol/CRC.h"

#include <array>

namespace zvapiusb {

namespace {

// Slicing by eight: kTables[0][b] is the register after one byte b entered the top of an empty
// register; kTables[k][b] the same after k further zero bytes. Eight bytes then cost eight
// independent look-ups instead of a chain of eight dependent steps.
constexpr int kSlices = 8;
using Tables = std::array<std::array<uint16_t, 256>, kSlices>;

constexpr Tables makeTables() {
    Tables t{};
    for (unsigned i = 0; i < 256; ++i) {
        auto c = uint16_t(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            c = uint16_t(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
        t[0][i] = c;
    }
    for (int k = 1; k < kSlices; ++k)
        for (unsigned i = 0; i < 256; ++i)
            t[k][i] = uint16_t((t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 8]);
    return t;
}

constexpr Tables kTables = makeTables();

constexpr uint16_t oneByte(uint16_t crc, uint8_t byte) { return uint16_t((crc << 8) ^ kTables[0][(crc >> 8) ^ byte]); }

static_assert(oneByte(oneByte(oneByte(0, 'a'), 'b'), 'c') == 0x9DD6);

}  // namespace

void CRC::CRC_input(uint8_t byte) { crc_ = oneByte(crc_, byte); }

void CRC::CRC_inputDataArray(const uint8_t *bytes, std::size_t count) {
    if (!bytes)
        return;
    uint16_t crc = crc_;
    const auto &t = kTables;
    for (; count >= kSlices; count -= kSlices, bytes += kSlices)
        crc = uint16_t(t[7][(crc >> 8) ^ bytes[0]] ^ t[6][(crc & 0xFF) ^ bytes[1]] ^ t[5][bytes[2]] ^ t[4][bytes[3]] ^
                       t[3][bytes[4]] ^ t[2][bytes[5]] ^ t[1][bytes[6]] ^ t[0][bytes[7]]);
    for (; count; --count)
        crc = oneByte(crc, *bytes++);
    crc_ = crc;
}

}  // namespace zvapiusb
