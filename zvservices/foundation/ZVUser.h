#pragma once
// A user of the cloud (the signed-in account, team members, the user of a record).

#include "zvservices/foundation/ZVProfile.h"

#include <QString>

#include <optional>

namespace zvservices {

struct ZVUser {
    std::optional<qint64> identifier;  ///< the cloud's user id; the key of the users cache
    QString email;                     ///< a user read from the cloud carries its user name here too
    QString firstName;
    QString lastName;
    QString username;  ///< the login name
    QString uri;       ///< the user's resource path
    std::optional<ZVProfile> profile;

    friend bool operator==(const ZVUser &, const ZVUser &) = default;
};

}  // namespace zvservices
