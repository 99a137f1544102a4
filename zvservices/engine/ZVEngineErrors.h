#pragma once
// Error domains of the device and session engine. Errors travel as zvapiusb::ZvError values
// (domain, code, message); the cloud client's domains live with the cloud client.

#include "zvapiusb/protocol/ZvError.h"

#include <QString>

namespace zvservices {

inline constexpr char kZVDeviceManagerErrorDomain[] = "com.drelmontlabs.deviceManager";
inline constexpr char kZVDeviceCommandErrorDomain[] = "com.drelmontlabs.device.command";
inline constexpr char kZVSessionPageStorerErrorDomain[] = "com.drelmontlabs.sessionpagestorer";
inline constexpr char kZVSessionSyncherErrorDomain[] = "com.drelmontlabs.sessionsyncher";
/// The domain of system error numbers (a store error's cause, the data file writer's errors).
inline constexpr char kZVPosixErrorDomain[] = "NSPOSIXErrorDomain";

/// An error value of the engine: domain, code and the user-facing message.
zvapiusb::ZvError ZVMakeError(const char *domain, int64_t code, const QString &message);

}  // namespace zvservices
