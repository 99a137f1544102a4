#pragma once
// Small text helpers for identifiers found in the module's replies and recordings.
//
// Threads: pure functions, callable from any thread; no callbacks.

#include "zvapiusb/protocol/ZvApiExport.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace zvapiusb {

/// The 10-byte application uid as text: the bytes up to the first zero byte, or all 10.
ZVAPIUSB_EXPORT std::string stringWithApplicationUID(const uint8_t (&uid)[10]);
/// The 32-byte device uid as text: the bytes up to the first zero byte, or all 32.
ZVAPIUSB_EXPORT std::string stringWithDeviceUID(const uint8_t (&uid)[32]);
/// "%02X%02X%02X%02X%02X%02X" of the 6 address bytes in order.
ZVAPIUSB_EXPORT std::string stringWithBluetoothAddress(const uint8_t (&address)[6]);
/// "%02X:%02X:%02X:%02X:%02X:%02X" of the 6 address bytes in order.
ZVAPIUSB_EXPORT std::string formattedStringWithBluetoothAddress(const uint8_t (&address)[6]);
/// Number of occurrences of c in the zero-terminated text (16-bit count); 0 for a null or empty text.
ZVAPIUSB_EXPORT uint16_t strCharOccurenceCount(const char *text, char c);
/// Upper-case hexadecimal of each byte ("%02X" each, no separator).
ZVAPIUSB_EXPORT std::string zorvalinHexString(const uint8_t *bytes, std::size_t n);

}  // namespace zvapiusb
