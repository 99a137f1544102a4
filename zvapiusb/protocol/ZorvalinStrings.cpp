/*
 * Renders identifier bytes as text. Uid arrays become the bytes up to their first zero byte.
 * Bluetooth addresses and arbitrary buffers become upper-case hex, with or without a colon
 * separator. A helper also counts one character in a C string.
 */
#include "zvapiusb/protocol/ZorvalinStrings.h"

#include <cstring>

namespace zvapiusb {

namespace {
std::string textUpToZero(const uint8_t *bytes, std::size_t n) {
    const void *z = std::memchr(bytes, 0, n);
    // Without a zero byte the whole array is used, so {'A','B',0,'C'} gives "AB" and ten non-zero
    // bytes give all ten.
    const std::size_t len = z ? std::size_t(static_cast<const uint8_t *>(z) - bytes) : n;
    return std::string(reinterpret_cast<const char *>(bytes), len);
}
std::string hexJoined(const uint8_t *bytes, std::size_t n, const char *sep) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        // The separator goes only between bytes, so {0x0A,0xFF} with ":" gives "0A:FF"; a null
        // separator joins them directly.
        if (i && sep)
            out += sep;
        // The high nibble is written first, then the low one.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}
}  // namespace

std::string stringWithApplicationUID(const uint8_t (&uid)[10]) { return textUpToZero(uid, 10); }
std::string stringWithDeviceUID(const uint8_t (&uid)[32]) { return textUpToZero(uid, 32); }
std::string stringWithBluetoothAddress(const uint8_t (&address)[6]) { return hexJoined(address, 6, nullptr); }
std::string formattedStringWithBluetoothAddress(const uint8_t (&address)[6]) { return hexJoined(address, 6, ":"); }
std::string zorvalinHexString(const uint8_t *bytes, std::size_t n) { return hexJoined(bytes, n, nullptr); }

uint16_t strCharOccurenceCount(const char *text, char c) {
    uint16_t count = 0;
    // A null pointer is checked before it is dereferenced.
    if (!text)
        return 0;
    for (; *text; ++text)
        if (*text == c)
            ++count;
    return count;
}

}  // namespace zvapiusb
