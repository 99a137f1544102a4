#pragma once
// Error domains of the device and session engine. Errors travel as zvapiusb::ZvError values
// (domain, code, message); the cloud client's domains live with the cloud client.

#include "zvapiusb/protocol/ZvError.h"

#include <QString>

namespace zvservices {

inline constexpr char kZVDeviceManagerErrorDomain[] = "com.drelmontlabs.deviceManager";
/// Codes of kZVDeviceManagerErrorDomain besides "Device %@ not found" (1, ZVDeviceManagerProtocol.h):
/// an update or recovery asked for while no firmware package has been downloaded, a module
/// action asked for while there is no device manager to send it, and a command for a module whose
/// update, restore, recovery or erase is still running.
inline constexpr int32_t ZVDeviceManagerErrorNoFirmwarePackage = 2;
inline constexpr int32_t ZVDeviceManagerErrorNoDeviceManager = 3;
inline constexpr int32_t ZVDeviceManagerErrorModuleBusy = 4;
inline constexpr char kZVDeviceCommandErrorDomain[] = "com.drelmontlabs.device.command";
inline constexpr char kZVSessionPageStorerErrorDomain[] = "com.drelmontlabs.sessionpagestorer";
inline constexpr char kZVSessionSyncherErrorDomain[] = "com.drelmontlabs.sessionsyncher";
/// The domain of system error numbers (a store error's cause, the data file writer's errors).
inline constexpr char kZVPosixErrorDomain[] = "NSPOSIXErrorDomain";

/// An error value of the engine: domain, code and the user-facing message.
zvapiusb::ZvError ZVMakeError(const char *domain, int64_t code, const QString &message);

}  // namespace zvservices
