#pragma once
// The profile of a cloud user, as the cloud gives it.

#include <QDate>
#include <QString>

#include <cstdint>
#include <optional>

namespace zvservices {

struct ZVProfile {
    std::optional<QDate> dateOfBirth;
    int32_t gender = 0;            ///< 0 male, 1 female
    std::optional<double> weight;  ///< as the cloud gives it
    std::optional<double> height;  ///< as the cloud gives it
    QString uri;                   ///< the profile's resource path

    friend bool operator==(const ZVProfile &, const ZVProfile &) = default;
};

}  // namespace zvservices
