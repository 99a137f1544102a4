#pragma once
// A permission of the cloud: user_allowed may see the data of user_target.

#include "zvservices/foundation/ZVUser.h"

#include <QString>

#include <optional>

namespace zvservices {

struct ZVBundlePermission {
    QString bundle;
    QString name;
    QString uri;
    std::optional<ZVUser> user_allowed;
    std::optional<ZVUser> user_target;

    friend bool operator==(const ZVBundlePermission &, const ZVBundlePermission &) = default;
};

}  // namespace zvservices
