/*
 * Converts the session id record between the 64-byte card layout, the library's 64-byte struct and
 * that struct's raw bytes. Every path into or out of the struct clears both padding fields, so
 * equal records compare and serialize equally.
 */
#include "zvapiusb/protocol/zorvk_recordersessionid.h"

#include <cstring>

namespace zvapiusb {

namespace {
uint32_t readU32LE(const uint8_t *p) {
    // Little-endian whatever the host order: bytes 01 02 03 04 give 0x04030201.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint8_t firmwareByte(uint8_t b) { return b == 0x46 ? 255 : b; }
}  // namespace

int zorvk_recordersessionid_withpar(const uint8_t *bytes, std::size_t size, zorvk_recordersessionid_t *out) {
    if (!bytes || !out || size != kZorvalinSessionIDSize)
        return -1;
    zorvk_recordersessionid_t rec{};
    rec.timestamp = ZorvalinTime::dateWithZorvalinData({bytes, 6}).zorvalinTime();
    std::memcpy(rec.sw_uid, bytes + 6, sizeof rec.sw_uid);
    rec.sw_protocol = readU32LE(bytes + 16);
    rec.user_uid = readU32LE(bytes + 20);
    std::memcpy(rec.devid, bytes + 24, sizeof rec.devid);
    // A firmware byte of 0x46 becomes 255. Card bytes 59 to 63 are not read.
    rec.firmware = {firmwareByte(bytes[56]), firmwareByte(bytes[57]), firmwareByte(bytes[58])};
    *out = rec;
    return 0;
}

std::array<uint8_t, 64> zorvk_recordersessionid_bytes(const zorvk_recordersessionid_t &rec) {
    // Works on a copy, so the caller's record keeps whatever its padding held while the 64 output
    // bytes carry zeros there.
    zorvk_recordersessionid_t clean = rec;
    std::memset(clean.padding0, 0, sizeof clean.padding0);
    clean.padding1 = 0;
    std::array<uint8_t, 64> out{};
    std::memcpy(out.data(), &clean, sizeof clean);
    return out;
}

bool zorvk_recordersessionid_from_bytes(std::span<const uint8_t> bytes, zorvk_recordersessionid_t *out) {
    if (!out || bytes.size() != sizeof(zorvk_recordersessionid_t))
        return false;
    zorvk_recordersessionid_t rec;
    std::memcpy(&rec, bytes.data(), sizeof rec);
    std::memset(rec.padding0, 0, sizeof rec.padding0);
    rec.padding1 = 0;
    *out = rec;
    return true;
}

}  // namespace zvapiusb
