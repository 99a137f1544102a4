#pragma once
// The device library's numeric statuses (ZorvalinErrorCode) and their error domain.
// 0 is success; -256 .. -323 are the module's own error codes negated; the others are the
// library's. Every code has one message; any other number reads "Unknown Error".
//
// Threads: pure functions over constant data, callable from any thread; no callbacks.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "zvapiusb/protocol/ZvApiExport.h"
#include "zvapiusb/protocol/ZvError.h"

namespace zvapiusb {

/// The domain of every error object built from a ZorvalinErrorCode.
inline constexpr const char kZorvalinDeviceErrorDomain[] = "kZorvalinDeviceErrorDomain";
/// The message of any code that is not in the table.
inline constexpr const char kZorvalinUnknownErrorMessage[] = "Unknown Error";

/// A status of the device library: 0 success, negative failure.
enum ZorvalinErrorCode : int64_t {
    ZorvalinErrorNone = 0,
    // The module's own codes (error reply value, negated).
    ZorvalinErrorUnrecognizedCommand = -256,
    ZorvalinErrorBadParameterCount = -257,
    ZorvalinErrorBadUserPin = -258,
    ZorvalinErrorBadPinLength = -259,
    ZorvalinErrorUnknownBluetoothDevice = -260,
    ZorvalinErrorBadRTCTime = -261,
    ZorvalinErrorConfiguration = -262,
    ZorvalinErrorBadParameterLength = -263,
    ZorvalinErrorSensorUnavailable = -264,
    ZorvalinErrorFeatureUnavailable = -265,
    ZorvalinErrorConfigurationNotApplied = -266,
    ZorvalinErrorRecording = -267,
    ZorvalinErrorCommandNotExecutable = -304,
    ZorvalinErrorWrongExecutionPath = -305,
    ZorvalinErrorSDCardNotInitialized = -320,
    ZorvalinErrorPartitionOpen = -321,
    ZorvalinErrorPartitionNotOpen = -322,
    ZorvalinErrorPartitionAccess = -323,
    /// An error reply whose code lies outside the module's range (0x100 .. 0x143): reported as
    /// this module code, which the table does not list ("Unknown Error"), never as a library status.
    ZorvalinErrorUnknownModuleCode = -303,
    // Query failures.
    ZorvalinErrorQueryProcessing = -4096,
    ZorvalinErrorQueryCancelled = -4097,
    ZorvalinErrorQueryDisconnected = -4098,
    ZorvalinErrorQueryTimeout = -4099,
    ZorvalinErrorDeviceNotConnected = -4100,
    // Firmware update failures.
    ZorvalinErrorFirmwareDeviceNotFound = -4352,
    ZorvalinErrorFirmwareOpen = -4353,
    ZorvalinErrorFirmwareErase = -4354,
    ZorvalinErrorFirmwareUnlock = -4355,
    ZorvalinErrorRamBslSend = -4356,
    ZorvalinErrorRamBslStart = -4357,
    ZorvalinErrorRamBslUnlock = -4358,
    ZorvalinErrorRamBslVersion = -4359,
    ZorvalinErrorFirmwareSend = -4361,
    ZorvalinErrorFirmwareCRC = -4362,
    ZorvalinErrorFirmwareRestart = -4363,
    ZorvalinErrorFirmwareUploadFailed = -4365,
    // Session CRC failures.
    ZorvalinErrorNoSessionCRC = -4608,
    ZorvalinErrorSessionCRCMismatch = -4609,
};

/// One row of the code table.
struct ZVAPIUSB_EXPORT ZorvalinErrorEntry {
    ZorvalinErrorCode code;  ///< the code
    const char *name;        ///< its name, e.g. "ZorvalinErrorBadRTCTime"
    const char *message;     ///< its message, verbatim
};

/// The error domain's operations (plain functions gathered under the domain's name).
struct ZVAPIUSB_EXPORT ZorvalinError {
    /// Every failure code with its name and message, in table order (0 is not listed).
    static std::span<const ZorvalinErrorEntry> table();
    /// No error for 0; otherwise an error of kZorvalinDeviceErrorDomain with the code unchanged
    /// and its message ("Unknown Error" for a code not in the table).
    static std::optional<ZvError> errorWithZorvalinCode(int64_t code);
    /// The message of the code; "Unknown Error" for any code not in the table; never empty.
    static std::string _errorDescriptionWithCode(int64_t code);
    /// The code to put into an error object: the code itself (no code is ever replaced).
    static int64_t _validateErrorCode(int64_t code) { return code; }
    /// The table entry of a code, or nullptr when the code is not in the table.
    static const ZorvalinErrorEntry *entryForCode(int64_t code);
    /// The module's own codes, as carried by error replies.
    static constexpr uint16_t kFirstModuleCode = 0x100, kLastModuleCode = 0x143;
    /// The status of an error reply carrying `code`: the negated code inside the module's range,
    /// ZorvalinErrorUnknownModuleCode for any other (0 included).
    static int64_t statusForModuleCode(uint16_t code) {
        return code >= kFirstModuleCode && code <= kLastModuleCode ? -int64_t(code) : ZorvalinErrorUnknownModuleCode;
    }
};

}  // namespace zvapiusb
