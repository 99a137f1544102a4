#pragma once
// The fields of a record search; a field left unset stays out of the query.

#include "zvapiusb/protocol/ZorvalinTime.h"

#include <QString>

#include <optional>

namespace zvservices {

struct ZVRecordFilter {
    QString exact_device;  ///< the module serial
    std::optional<zvapiusb::ZorvalinTime> exact_startTimestamp;
    std::optional<zvapiusb::ZorvalinTime> exact_endTimestamp;
    std::optional<qint64> exact_npages;
    QString exact_userUri;  ///< the user id as decimal text
    std::optional<zvapiusb::ZorvalinTime> greatherThanOrEqual_startTimestamp;
    std::optional<zvapiusb::ZorvalinTime> lessThanOrEqual_startTimestamp;
    std::optional<qint64> limit;
    std::optional<qint64> offset;

    friend bool operator==(const ZVRecordFilter &, const ZVRecordFilter &) = default;
};

}  // namespace zvservices
