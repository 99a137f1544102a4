#pragma once
// A new account's details; only its JSON writer exists.

#include <QString>

namespace zvservices {

struct ZVRegistration {
    QString email;
    QString firstName;
    QString lastName;
    QString password;

    friend bool operator==(const ZVRegistration &, const ZVRegistration &) = default;
};

}  // namespace zvservices
