/*
 * Holds the fixed table of every query the module understands and answers the protocol layer's
 * lookups against it. Rows sit at the index of their query type, which is checked at compile time,
 * so a lookup by type is a bounds check plus an array index. Two more arrays, also built at
 * compile time, map a command letter to its type and to the reply payload length expected for each
 * start byte. zorvalinQueryPacket frames the caller's parameters between a start byte and the end
 * byte.
 */
#include "zvapiusb/protocol/ZorvalinCommandTable.h"

#include <array>

namespace zvapiusb {

namespace {
// Short aliases keep the rows on one line each; the markers' own values are defined elsewhere and
// are only copied here.
constexpr int NS = kZorvalinNotSent;
constexpr int INV = kZorvalinPayloadInvalid;
constexpr int CR = kZorvalinPayloadToCR;

// type, letter, name, GET params, SET params, parameter words, GET reply, SET reply, time-out
constexpr std::array<ZorvalinCommand, 35> kZorvalinCommandTable{{
    {ZorvalinQueryTypeEraseAll, 'J', "Erase All", NS, 0, "none", INV, CR, 20.0},
    {ZorvalinQueryTypePage, 'G', "Page", 4, NS, "SD page number, uint32", 512, INV, 2.0},
    {ZorvalinQueryTypePageBurst, 0, "Page Burst", NS, NS, "never sent", INV, INV, 0.0},
    {ZorvalinQueryTypePageSum, '+', "Page Sum", 4, NS, "SD page number, uint32", 4, INV, 2.0},
    {ZorvalinQueryTypePlaybackParameters, 'Y', "Playback Parameters", 12, NS,
     "start time, end time: two 6-byte device times", 72, INV, 2.0},
    {ZorvalinQueryTypeFindRecord, ',', "Find Record", 6, NS, "6-byte device time", 20, INV, 2.0},
    {ZorvalinQueryTypeListRecords, '.', "List Records", 0, NS, "none", 20, INV, 2.0},
    {ZorvalinQueryTypeInfo, 'I', "Info", 0, NS, "none", CR, INV, 2.0},
    {ZorvalinQueryTypeRCInfo, '&', "RC Info", 0, NS, "none", 2, INV, 2.0},
    {ZorvalinQueryTypeRTC, 'H', "RTC", 0, 6, "SET: 6-byte device time", 6, CR, 2.0},
    {ZorvalinQueryTypeBattLevel, 'L', "Batt Level", 0, NS, "none", 1, INV, 2.0},
    {ZorvalinQueryTypeRawBattVal, 'B', "Raw Batt Val", 0, NS, "none", 2, INV, 2.0},
    {ZorvalinQueryTypeCoreTemp, '-', "Core Temp", 0, NS, "none", 1, INV, 2.0},
    {ZorvalinQueryTypeRawCoreTempVal, '/', "Raw Core Temp Val", 0, NS, "none", 2, INV, 2.0},
    {ZorvalinQueryTypeIdentify, '~', "Identify", 0, NS, "none", CR, INV, 2.0},
    {ZorvalinQueryTypeDiag, 'T', "Diag", 0, NS, "none", 2, INV, 60.0},
    {ZorvalinQueryTypeFactory, 'R', "Factory", NS, 0, "none", INV, CR, 2.0},
    {ZorvalinQueryTypeDefaultUser, 'U', "Default User", 0, 4, "SET: user id, uint32", 4, CR, 2.0},
    {ZorvalinQueryTypeMCUInfo, '$', "MCU Info", 0, NS, "none", 24, INV, 2.0},
    {ZorvalinQueryTypeDeviceStat, '^', "Device Stat", 0, NS, "none", 8, INV, 2.0},
    {ZorvalinQueryTypeBTInfo, '#', "BT info", 0, NS, "none", CR, INV, 2.0},
    {ZorvalinQueryTypeEnterBSL, 'F', "Enter BSL", NS, 0, "none", INV, CR, 2.0},
    {ZorvalinQueryTypeRestart, '<', "Restart", NS, 0, "none", INV, CR, 2.0},
    {ZorvalinQueryTypeActivatePartition, '0', "Activate Partition", 0, 1,
     "SET: partition number, uint8 (255 closes the open partition)", 1, CR, 2.0},
    {ZorvalinQueryTypeSeekPartition, '1', "Seek Partition", 0, 4, "SET: partition page, uint32", 4, CR, 2.0},
    {ZorvalinQueryTypeRWPartition, '2', "R/W Partition", 0, 32, "SET: exactly 32 data bytes", 512, CR, 2.0},
    {ZorvalinQueryTypeErasePartition, '3', "Erase Partition", NS, 0, "none", INV, CR, 2.0},
    {ZorvalinQueryTypeSizePartition, '4', "Size Partition", 0, NS, "none", 4, INV, 2.0},
    {ZorvalinQueryTypeFlagPartition, '5', "Flag Partition", 0, 1, "SET: one flag byte", 1, CR, 2.0},
    {ZorvalinQueryTypeCurrentFWInfo, '8', "Current FW info", 0, NS, "none", 68, INV, 2.0},
    {ZorvalinQueryTypeZVBSLInfo, '9', "ZVBSL info", 0, 0, "none", 128, INV, 2.0},
    {ZorvalinQueryTypeStart, 's', "start", NS, 0, "none", INV, CR, 2.0},
    {ZorvalinQueryTypeStop, 't', "stop", NS, 0, "none", INV, CR, 2.0},
    {ZorvalinQueryTypeCharger, 'C', "charger", 0, 1, "SET: one byte", 1, CR, 2.0},
    {ZorvalinQueryTypeError, 'E', "Unknown", NS, NS, "reply only", 2, 2, 0.0},
}};

// Each row's index must equal its type, because zorvalinCommandForType indexes by type. A row
// inserted out of order stops the build instead of mislabelling commands.
constexpr bool rowsAreIndexedByType() {
    for (std::size_t i = 0; i < kZorvalinCommandTable.size(); ++i)
        if (kZorvalinCommandTable[i].type != int32_t(i))
            return false;
    return true;
}
static_assert(rowsAreIndexedByType(), "command table rows must be in type order");

// Derived lookups, built from the table at compile time.
struct Lookups {
    // Signed so that -1 can mark a letter with no command; every other entry is a type number
    // below 35.
    std::array<int16_t, 256> typeForLetter{};          // -1: no command
    // Index 0 holds GET reply lengths and index 1 SET reply lengths. Any letter with no row reads
    // INV.
    std::array<std::array<int16_t, 256>, 2> length{};  // [start is '!'][letter]
};

constexpr Lookups buildLookups() {
    Lookups l{};
    for (auto &t : l.typeForLetter)
        t = -1;
    for (auto &dir : l.length)
        for (auto &v : dir)
            v = INV;
    for (const auto &c : kZorvalinCommandTable) {
        // Rows with letter 0, such as Page Burst, are left out, so they can never be found by
        // letter.
        if (c.letter == 0)
            continue;
        l.typeForLetter[c.letter] = int16_t(c.type);
        l.length[0][c.letter] = int16_t(c.getReplyLength);
        l.length[1][c.letter] = int16_t(c.setReplyLength);
    }
    return l;
}
constexpr Lookups kLookups = buildLookups();
}  // namespace

std::span<const ZorvalinCommand> zorvalinCommandTable() { return kZorvalinCommandTable; }

// A negative or out-of-range type gives null; the callers below then fall back to "Unknown" or to
// the default time-out.
const ZorvalinCommand *zorvalinCommandForType(int32_t type) {
    if (type < 0 || std::size_t(type) >= kZorvalinCommandTable.size())
        return nullptr;
    return &kZorvalinCommandTable[std::size_t(type)];
}

const char *zorvalinQueryTypeName(int32_t type) {
    const auto *c = zorvalinCommandForType(type);
    return c ? c->name : "Unknown";
}

std::optional<ZorvalinQueryType> zorvalinQueryTypeForLetter(uint8_t letter) {
    const int16_t t = kLookups.typeForLetter[letter];
    if (t < 0)
        return std::nullopt;
    return ZorvalinQueryType(t);
}

// Any start byte other than the GET or SET start gives INV, just as an unknown letter does. For
// example, a GET 'I' gives the CR marker and a SET 'H' gives CR as well.
int zorvalinPayloadLength(uint8_t start, uint8_t letter) {
    if (start == kZorvalinGetStart)
        return kLookups.length[0][letter];
    if (start == kZorvalinSetStart)
        return kLookups.length[1][letter];
    return INV;
}

// Rows with a time-out of 0 (Page Burst and Error) and unknown types use kZorvalinDefaultTimeout;
// Erase All waits 20 s and Diag 60 s.
double zorvalinQueryTimeoutForType(int32_t type) {
    const auto *c = zorvalinCommandForType(type);
    return c && c->timeout > 0 ? c->timeout : kZorvalinDefaultTimeout;
}

std::optional<std::vector<uint8_t>> zorvalinQueryPacket(int32_t direction, int32_t type,
                                                        std::span<const uint8_t> parameters) {
    const auto *c = zorvalinCommandForType(type);
    // Rows without a letter, and the reply-only Error row, never produce a packet.
    if (!c || c->letter == 0 || c->type == ZorvalinQueryTypeError)
        return std::nullopt;
    std::vector<uint8_t> packet;
    // The three extra bytes are the start byte, the letter and the end byte; a Restart with no
    // parameters is exactly those three.
    packet.reserve(parameters.size() + 3);
    // Any direction other than Set gets the GET start byte. The parameters are copied unchanged
    // between the letter and the end byte.
    packet.push_back(direction == ZorvalinQueryDirectionSet ? kZorvalinSetStart : kZorvalinGetStart);
    packet.push_back(c->letter);
    packet.insert(packet.end(), parameters.begin(), parameters.end());
    packet.push_back(kZorvalinPacketEnd);
    return packet;
}

}  // namespace zvapiusb
