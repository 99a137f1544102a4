// The result object of an answered query, by command type.

#include "zvapiusb/device/ZorvalinCDCDevice.h"

#include "zvapiusb/firmware/ZorvalinPartitionInformation.h"

#include <QByteArray>

#include <cstdio>
#include <cstring>

namespace zvapiusb {

namespace {

uint64_t leUnsigned(const std::vector<uint8_t> &bytes, std::size_t count)
{
    uint64_t v = 0;
    for (std::size_t i = 0; i < count && i < bytes.size(); ++i)
        v |= uint64_t(bytes[i]) << (8 * i);
    return v;
}

template <class T>
std::any some(const std::optional<T> &value)
{
    return value ? std::any(*value) : std::any();
}

} // namespace

std::any ZorvalinCDCDevice::_responseFromQuery(const ZorvalinUSBQuery &query)
{
    if (query.status < 1 || query.direction != ZorvalinQueryDirectionGet || query.response.empty())
        return {};
    const auto &r = query.response;
    switch (query.type) {
    case ZorvalinQueryTypePage:
    case ZorvalinQueryTypeRWPartition:
        return r;
    case ZorvalinQueryTypePageSum:
    case ZorvalinQueryTypeSeekPartition:
    case ZorvalinQueryTypeSizePartition:
        return leUnsigned(r, 4);
    case ZorvalinQueryTypePlaybackParameters:
        return some(ZorvalinSDRange::SDRangeWithData(r, query.parameters));
    case ZorvalinQueryTypeFindRecord:
    case ZorvalinQueryTypeListRecords:
        return some(ZorvalinSDRange::SDRangeWithData(r));
    case ZorvalinQueryTypeInfo:
        return some(ZorvalinInformations::infosWithData(r));
    case ZorvalinQueryTypeBattLevel:
        return some(ZorvalinBatteryInformations::battInfosWithData(r));
    case ZorvalinQueryTypeDiag:
        return some(ZorvalinDiagnostic::diagnosticWithData(r));
    case ZorvalinQueryTypeMCUInfo:
        return some(ZorvalinCoreDeviceInformation::coreDeviceInformationWithData(r));
    case ZorvalinQueryTypeDeviceStat:
        return some(ZorvalinCoreDeviceStatus::coreDeviceStatusWithData(r));
    case ZorvalinQueryTypeBTInfo:
        return some(ZorvalinBluetoothInformation::bluetoothInformationWithData(r));
    case ZorvalinQueryTypeRCInfo:
        return std::string(r.begin(), r.begin() + long(std::min<std::size_t>(2, r.size())));
    case ZorvalinQueryTypeRTC:
        return ZorvalinTime::dateWithZorvalinData(r);
    case ZorvalinQueryTypeRawBattVal:
    case ZorvalinQueryTypeRawCoreTempVal:
        return leUnsigned(r, 2);
    case ZorvalinQueryTypeCoreTemp:
    case ZorvalinQueryTypeActivatePartition:
    case ZorvalinQueryTypeFlagPartition:
        return uint64_t(r[0]);
    case ZorvalinQueryTypeDefaultUser:
        return _numberWithData(r);
    case ZorvalinQueryTypeCurrentFWInfo: {
        // The 68-byte reply read as a descriptor page whose remaining bytes are zero.
        QByteArray page(int(kPartitionPageSize), '\0');
        std::memcpy(page.data(), r.data(), std::min<std::size_t>(r.size(), kPartitionPageSize));
        auto info = ZorvalinPartitionInformation::partitionInfoWithData(page);
        return info ? std::any(info) : std::any();
    }
    case ZorvalinQueryTypeZVBSLInfo: {
        char text[32];
        std::snprintf(text, sizeof text, "%i.%i.%i", int(r[0]), r.size() > 1 ? int(r[1]) : 0, r.size() > 2 ? int(r[2]) : 0);
        return std::string(text);
    }
    case ZorvalinQueryTypeCharger:
        return bool(r[0] != 0);
    default:
        return {};
    }
}

} // namespace zvapiusb
