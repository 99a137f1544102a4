// Firmware version texts and their three bytes {major, minor, subminor}, as the module's firmware
// revision, a firmware package and a partition descriptor carry them.
//
// Plain functions on caller-owned buffers: no state, callable from any thread.
#pragma once

#include <cstdint>

#include "zvapiusb/protocol/ZvApiExport.h"

// Version text -> {major, minor, subminor}: three single characters ("107"), or three numbers
// separated by "." each an optional "-" and one to three digits (stored modulo 256). 0 on
// success; -1 on failure (a text of bad length sets FF FF FF, other failures leave dst alone).
[[nodiscard]] ZVAPIUSB_EXPORT int16_t zvversion_from_string(const char *text, uint8_t dst[3]);
[[nodiscard]] ZVAPIUSB_EXPORT int16_t zff_zvversion_from_string(const char *text, uint8_t dst[3]);
// (minor * 256 + subminor of a) - (the same of b); majors are not compared.
[[nodiscard]] ZVAPIUSB_EXPORT int16_t zff_zv_version_compare(const uint8_t a[3], const uint8_t b[3]);
// An optional "-" followed by one or more decimal digits and nothing else.
[[nodiscard]] ZVAPIUSB_EXPORT bool is_valid_int(const char *text);
[[nodiscard]] ZVAPIUSB_EXPORT bool zff_is_valid_int(const char *text);
// Version packed as major | minor << 8 | subminor << 16 -> "major.minor.subminor". dst holds 12 bytes. 0.
[[nodiscard]] ZVAPIUSB_EXPORT int string_from_zvversion(uint32_t version, char *dst);
