#pragma once
// The value of an answered GET, one reader per kind of reply. Each takes the answered query
// (its reply payload, and for the range its parameters) and gives nothing when the payload
// cannot be read as that value. The device object calls them only for a query answered with
// status 0 that carries a payload.

#include "zvapiusb/protocol/ZorvalinRecords.h"
#include "zvapiusb/protocol/ZorvalinTime.h"
#include "zvapiusb/protocol/ZorvalinUSBQuery.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ZorvalinPartitionInformation;

namespace zvapiusb {

struct ZorvalinQueryResults {
    /// Page (1) and partition page (25): the raw payload.
    static std::optional<std::vector<uint8_t>> payload(const ZorvalinUSBQuery &q);
    /// Page Sum (3), Seek Partition (24), Size Partition (27): 4 bytes little-endian.
    static std::optional<uint64_t> unsigned32(const ZorvalinUSBQuery &q);
    /// Raw battery (11), raw core temperature (13): 2 bytes little-endian.
    static std::optional<uint64_t> unsigned16(const ZorvalinUSBQuery &q);
    /// Core temperature (12), open partition (23), flagged partition (28): the first byte.
    static std::optional<uint64_t> firstByte(const ZorvalinUSBQuery &q);
    /// Default user (17): the first min(length, 8) bytes as a little-endian signed number.
    static std::optional<int64_t> signedNumber(const ZorvalinUSBQuery &q);
    /// Playback Parameters (4): the range with the query's two times.
    static std::optional<ZorvalinSDRange> rangeWithTimes(const ZorvalinUSBQuery &q);
    /// Find Record (5), List Records (6).
    static std::optional<ZorvalinSDRange> range(const ZorvalinUSBQuery &q);
    static std::optional<ZorvalinInformations> informations(const ZorvalinUSBQuery &q);
    /// RC Info (8): the 2 bytes as text.
    static std::optional<std::string> rcRevision(const ZorvalinUSBQuery &q);
    /// ZVBSL info (30): "%i.%i.%i" of bytes 0, 1 and 2.
    static std::optional<std::string> zvBslRevision(const ZorvalinUSBQuery &q);
    static std::optional<ZorvalinTime> clock(const ZorvalinUSBQuery &q);
    static std::optional<ZorvalinBatteryInformations> battery(const ZorvalinUSBQuery &q);
    static std::optional<ZorvalinDiagnostic> diagnostic(const ZorvalinUSBQuery &q);
    static std::optional<ZorvalinCoreDeviceInformation> coreInformation(const ZorvalinUSBQuery &q);
    static std::optional<ZorvalinCoreDeviceStatus> coreStatus(const ZorvalinUSBQuery &q);
    static std::optional<ZorvalinBluetoothInformation> bluetooth(const ZorvalinUSBQuery &q);
    /// Current FW info (29): the 68-byte reply read as a descriptor page whose other bytes are 0.
    static std::optional<std::shared_ptr<ZorvalinPartitionInformation>> partitionInfo(const ZorvalinUSBQuery &q);
    /// Charger (33): the first byte is not 0.
    static std::optional<bool> charger(const ZorvalinUSBQuery &q);
};

}  // namespace zvapiusb
