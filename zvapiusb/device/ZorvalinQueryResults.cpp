// The value of an answered GET, by kind of reply.

#include "zvapiusb/device/ZorvalinQueryResults.h"

#include "zvapiusb/device/ZorvalinCDCDevice.h"
#include "zvapiusb/device/ZorvalinPartitionInformation.h"

#include <QByteArray>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zvapiusb {

namespace {

// Reads at most count bytes, low byte first; a shorter reply just contributes fewer bytes, and an
// empty one gives 0.
uint64_t leUnsigned(const std::vector<uint8_t> &bytes, std::size_t count) {
    uint64_t v = 0;
    for (std::size_t i = 0; i < count && i < bytes.size(); ++i)
        v |= uint64_t(bytes[i]) << (8 * i);
    return v;
}

}  // namespace

using R = ZorvalinQueryResults;

std::optional<std::vector<uint8_t>> R::payload(const ZorvalinUSBQuery &q) { return q.response; }
// These readers always return a value and ignore bytes past the width; the reply 10 27 gives
// 0x2710, that is 10000.
std::optional<uint64_t> R::unsigned32(const ZorvalinUSBQuery &q) { return leUnsigned(q.response, 4); }
std::optional<uint64_t> R::unsigned16(const ZorvalinUSBQuery &q) { return leUnsigned(q.response, 2); }

// Unlike the fixed-width readers, an empty reply yields no value here.
std::optional<uint64_t> R::firstByte(const ZorvalinUSBQuery &q) {
    if (q.response.empty())
        return std::nullopt;
    return uint64_t(q.response[0]);
}

std::optional<int64_t> R::signedNumber(const ZorvalinUSBQuery &q) {
    return ZorvalinCDCDevice::_numberWithData(q.response);
}

std::optional<ZorvalinSDRange> R::rangeWithTimes(const ZorvalinUSBQuery &q) {
    return ZorvalinSDRange::SDRangeWithData(q.response, q.parameters);
}

std::optional<ZorvalinSDRange> R::range(const ZorvalinUSBQuery &q) {
    return ZorvalinSDRange::SDRangeWithData(q.response);
}
std::optional<ZorvalinInformations> R::informations(const ZorvalinUSBQuery &q) {
    return ZorvalinInformations::infosWithData(q.response);
}

// Takes at most the first two bytes as characters; an empty reply gives an empty string rather
// than no value.
std::optional<std::string> R::rcRevision(const ZorvalinUSBQuery &q) {
    const auto &r = q.response;
    return std::string(r.begin(), r.begin() + long(std::min<std::size_t>(2, r.size())));
}

// A missing second or third byte prints as 0, so the reply {2, 1} gives "2.1.0"; three bytes of at
// most 255 fit in the buffer.
std::optional<std::string> R::zvBslRevision(const ZorvalinUSBQuery &q) {
    const auto &r = q.response;
    if (r.empty())
        return std::nullopt;
    char text[32];
    std::snprintf(text, sizeof text, "%i.%i.%i", int(r[0]), r.size() > 1 ? int(r[1]) : 0, r.size() > 2 ? int(r[2]) : 0);
    return std::string(text);
}

std::optional<ZorvalinTime> R::clock(const ZorvalinUSBQuery &q) {
    return ZorvalinTime::dateWithZorvalinData(q.response);
}
std::optional<ZorvalinBatteryInformations> R::battery(const ZorvalinUSBQuery &q) {
    return ZorvalinBatteryInformations::battInfosWithData(q.response);
}
std::optional<ZorvalinDiagnostic> R::diagnostic(const ZorvalinUSBQuery &q) {
    return ZorvalinDiagnostic::diagnosticWithData(q.response);
}

std::optional<ZorvalinCoreDeviceInformation> R::coreInformation(const ZorvalinUSBQuery &q) {
    return ZorvalinCoreDeviceInformation::coreDeviceInformationWithData(q.response);
}

std::optional<ZorvalinCoreDeviceStatus> R::coreStatus(const ZorvalinUSBQuery &q) {
    return ZorvalinCoreDeviceStatus::coreDeviceStatusWithData(q.response);
}

std::optional<ZorvalinBluetoothInformation> R::bluetooth(const ZorvalinUSBQuery &q) {
    return ZorvalinBluetoothInformation::bluetoothInformationWithData(q.response);
}

std::optional<std::shared_ptr<ZorvalinPartitionInformation>> R::partitionInfo(const ZorvalinUSBQuery &q) {
    // The reply is copied into a zeroed 512-byte page, so missing bytes read as zero and anything
    // past 512 is dropped; the mark check in partitionInfoWithData then decides whether a
    // descriptor exists.
    QByteArray page(int(kPartitionPageSize), '\0');
    std::memcpy(page.data(), q.response.data(), std::min<std::size_t>(q.response.size(), kPartitionPageSize));
    auto info = ZorvalinPartitionInformation::partitionInfoWithData(page);
    // A page without the mark becomes no value, not an optional holding a null pointer.
    if (!info)
        return std::nullopt;
    return info;
}

// Any nonzero first byte means true.
std::optional<bool> R::charger(const ZorvalinUSBQuery &q) {
    if (q.response.empty())
        return std::nullopt;
    return q.response[0] != 0;
}

}  // namespace zvapiusb
