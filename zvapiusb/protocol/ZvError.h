#pragma once
// The project's one error value: a domain, a code and a user-facing message.
// Plain data, copyable, safe to pass across threads and callbacks.

#include <cstdint>
#include <string>

namespace zvapiusb {

struct ZvError {
    /// The error domain, e.g. "kZorvalinDeviceErrorDomain" or "com.drelmontlabs.service".
    std::string domain;
    /// The code within the domain (negative for the device library's statuses).
    int64_t code = 0;
    /// The user-facing description (the localized description of the error).
    std::string message;

    /// Field-by-field equality.
    friend bool operator==(const ZvError &, const ZvError &) = default;
    /// "Error Domain=<domain> Code=<code> \"<message>\"" — for logs.
    std::string description() const;
};

} // namespace zvapiusb
