#pragma once
// The SD card page layout and the 64-byte session id record of a recorded session.
// zorvk_recordersessionid_t is stored and uploaded by the application as its 64 raw bytes,
// so its layout (offsets, size, zero padding) is part of the library's interface.
//
// Threads: a plain record and a pure function; no callbacks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "zvapiusb/protocol/ZorvalinTime.h"
#include "zvapiusb/protocol/ZvApiExport.h"

namespace zvapiusb {

// ---- SD page layout (512 bytes, little-endian numbers) ----
/// Size of one SD card (or partition) page in bytes.
inline constexpr std::size_t kZorvalinSDPageSize = 512;
/// Offset of the page's device time (6 bytes).
inline constexpr std::size_t kZorvalinSDPageTimeOffset = 0;
/// Offset of the uint32 that, on a session's last page, holds the session's first page number.
inline constexpr std::size_t kZorvalinSDPageFirstPageOffset = 6;
/// Offset of the record area (the rest of the page).
inline constexpr std::size_t kZorvalinSDPageRecordAreaOffset = 10;
/// Size of the record area.
inline constexpr std::size_t kZorvalinSDPageRecordAreaSize = kZorvalinSDPageSize - kZorvalinSDPageRecordAreaOffset;
/// Offset of the two marker bytes of a session's first page.
inline constexpr std::size_t kZorvalinSessionMarkerOffset = 10;
/// The marker bytes that open the record area of a session's first page.
inline constexpr uint8_t kZorvalinSessionMarker[2] = {0x63, 0xD0};
/// Offset of the card-layout session id record on a session's first page.
inline constexpr std::size_t kZorvalinSessionIDOffset = 16;
/// Size of the session id record (card layout and library layout alike).
inline constexpr std::size_t kZorvalinSessionIDSize = 64;
/// CRC packet closing a session's data: its size, first byte, and second byte (after AND with the mask).
inline constexpr std::size_t kZorvalinCRCPacketSize = 8;
inline constexpr uint8_t kZorvalinCRCPacketStart = 0x63;
inline constexpr uint8_t kZorvalinCRCPacketKindMask = 0xF7;
inline constexpr uint8_t kZorvalinCRCPacketKind = 0xF2;
/// Offset of the uint16 CRC inside the CRC packet.
inline constexpr std::size_t kZorvalinCRCPacketValueOffset = 6;

/// Earliest plausible device time: 2012-01-01 00:00 UTC.
inline constexpr uint64_t kZorvalinPlausibleTimeMin = 339296256000ull;
/// How far a plausible device time may lie ahead of now: 6 days.
inline constexpr uint64_t kZorvalinPlausibleTimeAhead = 0x7E90000ull;

/// True when device time t is below 2012-01-01 or more than 6 days after now.
constexpr bool zorvalinTimeIsImplausible(uint64_t t, ZorvalinTime now) {
    return t < kZorvalinPlausibleTimeMin || t > now.zorvalinTime() + kZorvalinPlausibleTimeAhead;
}

/// A firmware version of a recording: major, minor, subminor.
struct ZVAPIUSB_EXPORT zorvk_firmware_t {
    uint8_t major;     ///< major number (255 when the card held "F")
    uint8_t minor;     ///< minor number (255 when the card held "F")
    uint8_t subminor;  ///< subminor number (255 when the card held "F")
    friend bool operator==(const zorvk_firmware_t &, const zorvk_firmware_t &) = default;
};

/// The session id record as the library hands it out: 64 bytes, natural alignment, padding zero.
struct ZVAPIUSB_EXPORT zorvk_recordersessionid_t {
    uint64_t timestamp;         ///< start of the recording, device time (48-bit value)
    uint8_t sw_uid[10];         ///< application uid, ASCII, not necessarily zero-terminated
    uint8_t padding0[2];        ///< always zero
    uint32_t sw_protocol;       ///< software protocol
    uint32_t user_uid;          ///< user id
    uint8_t devid[32];          ///< device uid, ASCII, not necessarily zero-terminated
    zorvk_firmware_t firmware;  ///< firmware that recorded the session
    uint8_t padding1;           ///< always zero
    friend bool operator==(const zorvk_recordersessionid_t &, const zorvk_recordersessionid_t &) = default;
};

static_assert(std::is_standard_layout_v<zorvk_recordersessionid_t>);
static_assert(std::is_trivially_copyable_v<zorvk_recordersessionid_t>);
static_assert(sizeof(zorvk_recordersessionid_t) == 64);
static_assert(offsetof(zorvk_recordersessionid_t, timestamp) == 0);
static_assert(offsetof(zorvk_recordersessionid_t, sw_uid) == 8);
static_assert(offsetof(zorvk_recordersessionid_t, padding0) == 18);
static_assert(offsetof(zorvk_recordersessionid_t, sw_protocol) == 20);
static_assert(offsetof(zorvk_recordersessionid_t, user_uid) == 24);
static_assert(offsetof(zorvk_recordersessionid_t, devid) == 28);
static_assert(offsetof(zorvk_recordersessionid_t, firmware) == 60);
static_assert(offsetof(zorvk_recordersessionid_t, padding1) == 63);
static_assert(sizeof(zorvk_firmware_t) == 3);

/// Fills *out from the 64-byte card layout (timestamp 0-5, sw_uid 6-15, sw_protocol 16-19,
/// user_uid 20-23, devid 24-55, firmware 56-58 with 0x46 read as 255; padding zero) and returns 0.
/// Any size other than 64 (or a null pointer) returns -1 and writes nothing.
ZVAPIUSB_EXPORT int zorvk_recordersessionid_withpar(const uint8_t *bytes, std::size_t size,
                                                    zorvk_recordersessionid_t *out);

/// The record's 64 bytes as stored and uploaded (host little-endian layout, padding zero).
ZVAPIUSB_EXPORT std::array<uint8_t, 64> zorvk_recordersessionid_bytes(const zorvk_recordersessionid_t &rec);
/// The record from its 64 stored bytes; false (and *out untouched) for any other length.
/// Padding bytes are cleared whatever the input holds.
ZVAPIUSB_EXPORT bool zorvk_recordersessionid_from_bytes(std::span<const uint8_t> bytes, zorvk_recordersessionid_t *out);

}  // namespace zvapiusb
