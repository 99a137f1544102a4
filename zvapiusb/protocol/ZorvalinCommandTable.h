#pragma once
// The module's packet protocol, declared once as data.
//
// Query packet (host to module): start character ("?" GET, "!" SET), command letter, the
// parameter bytes (little-endian numbers), CR. Reply packet: the same start character, a letter,
// the payload, CR. Per (start, letter) pair the payload is either of fixed length (the CR must
// follow exactly that many bytes, which may themselves include CR) or runs to the first CR.
// An error reply has the letter E and a 2-byte payload: the module's error code, little-endian.
//
// Everything here (packet building, the (start, letter) -> payload length lookup, the type
// names, the time-outs) is derived from kZorvalinCommandTable; there is no second copy.
//
// Threads: constant data and pure functions, callable from any thread; no callbacks.

#include "zvapiusb/protocol/ZvApiExport.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zvapiusb {

/// Direction of a query: GET reads, SET writes.
enum ZorvalinQueryDirection : int32_t {
    ZorvalinQueryDirectionGet = 0,  ///< sent with "?"
    ZorvalinQueryDirectionSet = 1,  ///< sent with "!"
};

/// The command types (the numbers the library uses for its commands).
enum ZorvalinQueryType : int32_t {
    ZorvalinQueryTypeEraseAll = 0,
    ZorvalinQueryTypePage = 1,
    ZorvalinQueryTypePageBurst = 2,  ///< never sent: has no letter
    ZorvalinQueryTypePageSum = 3,
    ZorvalinQueryTypePlaybackParameters = 4,
    ZorvalinQueryTypeFindRecord = 5,
    ZorvalinQueryTypeListRecords = 6,
    ZorvalinQueryTypeInfo = 7,
    ZorvalinQueryTypeRCInfo = 8,
    ZorvalinQueryTypeRTC = 9,
    ZorvalinQueryTypeBattLevel = 10,
    ZorvalinQueryTypeRawBattVal = 11,
    ZorvalinQueryTypeCoreTemp = 12,
    ZorvalinQueryTypeRawCoreTempVal = 13,
    ZorvalinQueryTypeIdentify = 14,
    ZorvalinQueryTypeDiag = 15,
    ZorvalinQueryTypeFactory = 16,
    ZorvalinQueryTypeDefaultUser = 17,
    ZorvalinQueryTypeMCUInfo = 18,
    ZorvalinQueryTypeDeviceStat = 19,
    ZorvalinQueryTypeBTInfo = 20,
    ZorvalinQueryTypeEnterBSL = 21,
    ZorvalinQueryTypeRestart = 22,
    ZorvalinQueryTypeActivatePartition = 23,
    ZorvalinQueryTypeSeekPartition = 24,
    ZorvalinQueryTypeRWPartition = 25,
    ZorvalinQueryTypeErasePartition = 26,
    ZorvalinQueryTypeSizePartition = 27,
    ZorvalinQueryTypeFlagPartition = 28,
    ZorvalinQueryTypeCurrentFWInfo = 29,
    ZorvalinQueryTypeZVBSLInfo = 30,  ///< its SET sends the module to its own boot loader; no reply is framed
    ZorvalinQueryTypeStart = 31,
    ZorvalinQueryTypeStop = 32,
    ZorvalinQueryTypeCharger = 33,
    ZorvalinQueryTypeError = 34,  ///< reply only: the error reply (letter E)
};

/// Start characters and the packet end.
inline constexpr uint8_t kZorvalinGetStart = '?';
inline constexpr uint8_t kZorvalinSetStart = '!';
inline constexpr uint8_t kZorvalinPacketEnd = 0x0D;

/// Reply payload length markers of the table.
inline constexpr int kZorvalinPayloadInvalid = -1;  ///< the (start, letter) pair is not a valid reply start
inline constexpr int kZorvalinPayloadToCR = 0;      ///< the payload runs to the first CR
/// Longest payload a "to CR" reply may carry; a longer one is taken as garbage.
inline constexpr int kZorvalinMaxVariablePayload = 1024;
/// Marker of a direction a command is never sent in (parameter length fields).
inline constexpr int kZorvalinNotSent = -1;
/// The reply time-out of every query not listed otherwise, seconds.
inline constexpr double kZorvalinDefaultTimeout = 2.0;

/// One row of the command table.
struct ZVAPIUSB_EXPORT ZorvalinCommand {
    ZorvalinQueryType type;  ///< the command type
    uint8_t letter;          ///< command letter; 0 when the command has none
    const char *name;        ///< the name query descriptions show
    int getParameterLength;  ///< parameter bytes of a GET, or kZorvalinNotSent
    int setParameterLength;  ///< parameter bytes of a SET, or kZorvalinNotSent
    const char *parameters;  ///< what the parameters hold, in words
    int getReplyLength;      ///< GET reply payload: bytes, kZorvalinPayloadToCR or kZorvalinPayloadInvalid
    int setReplyLength;      ///< SET reply payload: bytes, kZorvalinPayloadToCR or kZorvalinPayloadInvalid
    double timeout;          ///< reply time-out the library's commands set, seconds (0 for never sent)

    /// Parameter length expected in a direction, or kZorvalinNotSent.
    constexpr int parameterLength(int32_t direction) const {
        return direction == ZorvalinQueryDirectionSet ? setParameterLength : getParameterLength;
    }
    /// Reply payload length in a direction (start "!" for SET), as the table gives it.
    constexpr int replyLength(int32_t direction) const {
        return direction == ZorvalinQueryDirectionSet ? setReplyLength : getReplyLength;
    }
};

/// The whole table, indexed by type (row i has type i).
ZVAPIUSB_EXPORT std::span<const ZorvalinCommand> zorvalinCommandTable();
/// The row of a type; nullptr for a number that is no type.
ZVAPIUSB_EXPORT const ZorvalinCommand *zorvalinCommandForType(int32_t type);
/// The name of a type; "Unknown" for type 34 and any number that is no type.
ZVAPIUSB_EXPORT const char *zorvalinQueryTypeName(int32_t type);
/// The type a letter maps to, or nothing for a letter of no command.
ZVAPIUSB_EXPORT std::optional<ZorvalinQueryType> zorvalinQueryTypeForLetter(uint8_t letter);
/// The reply payload length for a (start, letter) pair: kZorvalinPayloadInvalid (-1) for an invalid
/// pair, kZorvalinPayloadToCR (0) for a payload running to CR, otherwise the fixed length.
ZVAPIUSB_EXPORT int zorvalinPayloadLength(uint8_t start, uint8_t letter);
/// The time-out of a type, seconds (kZorvalinDefaultTimeout for a number that is no type).
ZVAPIUSB_EXPORT double zorvalinQueryTimeoutForType(int32_t type);

/// The query packet: start character for the direction, the type's letter, the parameters, CR.
/// Nothing for a type without a letter (Page Burst, the error reply, any unknown number).
ZVAPIUSB_EXPORT std::optional<std::vector<uint8_t>> zorvalinQueryPacket(int32_t direction, int32_t type,
                                                                        std::span<const uint8_t> parameters);

}  // namespace zvapiusb
