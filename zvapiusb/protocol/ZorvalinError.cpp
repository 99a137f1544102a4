/*
 * Maps each ZorvalinErrorCode to its enumerator name and message through one constant table, and
 * turns a code into an error of kZorvalinDeviceErrorDomain. Every lookup goes through
 * entryForCode, a linear scan of that table. _errorDescriptionWithCode adds the "Unknown Error"
 * fallback to that scan. errorWithZorvalinCode builds the error from the domain, the code as
 * _validateErrorCode returns it, and that message. Nothing here keeps state, so the functions may
 * be called in any order.
 */
#include "zvapiusb/protocol/ZorvalinError.h"

#include <array>

namespace zvapiusb {

namespace {
// #name stringizes the enumerator, so each entry's name always spells its code's identifier, e.g.
// "ZorvalinErrorBadRTCTime"; renaming an enumerator renames its entry.
#define ZV_ERR(name, msg)                                                                                              \
    ZorvalinErrorEntry { name, #name, msg }
// The element type is deduced from the initializers. The order is module codes, then query,
// firmware and session CRC failures, and table() hands out that order. entryForCode returns the
// first match, so each code appears at most once. ZorvalinErrorNone and
// ZorvalinErrorUnknownModuleCode (-303) have no entry.
constexpr std::array kErrorTable{
    ZV_ERR(ZorvalinErrorUnrecognizedCommand, "Unrecognized command."),
    ZV_ERR(ZorvalinErrorBadParameterCount, "Bad number of parameter for command."),
    ZV_ERR(ZorvalinErrorBadUserPin, "Bad user pin."),
    ZV_ERR(ZorvalinErrorBadPinLength, "Bad pin len."),
    ZV_ERR(ZorvalinErrorUnknownBluetoothDevice, "The BT device for unbound does not exists."),
    ZV_ERR(ZorvalinErrorBadRTCTime, "Bad RTC time value."),
    ZV_ERR(ZorvalinErrorConfiguration, "Could not set the configuration."),
    ZV_ERR(ZorvalinErrorBadParameterLength, "Bad length for parameter."),
    ZV_ERR(ZorvalinErrorSensorUnavailable, "Unavailable sensor."),
    ZV_ERR(ZorvalinErrorFeatureUnavailable, "Unavailable feature."),
    ZV_ERR(ZorvalinErrorConfigurationNotApplied, "Could not set the configuration."),
    ZV_ERR(ZorvalinErrorRecording, "Could not set recording."),
    ZV_ERR(ZorvalinErrorCommandNotExecutable, "The command passed the decoding but cannot be executed."),
    ZV_ERR(ZorvalinErrorWrongExecutionPath,
           "The command passed the decoding but was not executed by the good methods (i.e. exec uart "
           "instead of connectBlue)."),
    ZV_ERR(ZorvalinErrorSDCardNotInitialized,
           "The sd card did not initialized and all call are unavailable. Critical error."),
    ZV_ERR(ZorvalinErrorPartitionOpen, "Cannot open SD partition."),
    ZV_ERR(ZorvalinErrorPartitionNotOpen, "Cannot access SD partition, need to be open first."),
    ZV_ERR(ZorvalinErrorPartitionAccess, "Error accessing a SD partition."),
    ZV_ERR(ZorvalinErrorQueryProcessing, "Failure while processing the query"),
    ZV_ERR(ZorvalinErrorQueryCancelled, "Query failed, cancelled or device disconnected."),
    ZV_ERR(ZorvalinErrorQueryDisconnected, "Query failed, device disconnection."),
    ZV_ERR(ZorvalinErrorQueryTimeout, "Query failed, timeout."),
    ZV_ERR(ZorvalinErrorDeviceNotConnected, "Could not start query, device is disconnected."),
    ZV_ERR(ZorvalinErrorFirmwareDeviceNotFound, "Device is not present for loading the firmware."),
    ZV_ERR(ZorvalinErrorFirmwareOpen, "Could not open the device."),
    ZV_ERR(ZorvalinErrorFirmwareErase, "Could not erase the device."),
    ZV_ERR(ZorvalinErrorFirmwareUnlock, "Could not unlock the device for loading the firmware."),
    ZV_ERR(ZorvalinErrorRamBslSend, "Cannot send the RAM BSL."),
    ZV_ERR(ZorvalinErrorRamBslStart, "Could not start the RAM BSL."),
    ZV_ERR(ZorvalinErrorRamBslUnlock, "Could not unlock the RAM BSL."),
    ZV_ERR(ZorvalinErrorRamBslVersion, "Invalid RAM BSL version; this might be caused by corruption."),
    ZV_ERR(ZorvalinErrorFirmwareSend, "Could not send the Zorvalin Firmware."),
    ZV_ERR(ZorvalinErrorFirmwareCRC, "Invalid CRC! The Firmware on the device is corrupted."),
    ZV_ERR(ZorvalinErrorFirmwareRestart, "Could not restart the device."),
    ZV_ERR(ZorvalinErrorFirmwareUploadFailed, "Firmware upload failed."),
    ZV_ERR(ZorvalinErrorNoSessionCRC, "No CRC packet was found in the recording session."),
    ZV_ERR(ZorvalinErrorSessionCRCMismatch,
           "Device CRC does not match the local CRC, this might be a data corruption."),
};
#undef ZV_ERR
}  // namespace

std::span<const ZorvalinErrorEntry> ZorvalinError::table() { return kErrorTable; }

const ZorvalinErrorEntry *ZorvalinError::entryForCode(int64_t code) {
    // Any code not listed falls through to nullptr, including 0 and every positive number.
    for (const auto &e : kErrorTable)
        if (e.code == code)
            return &e;
    return nullptr;
}

std::string ZorvalinError::_errorDescriptionWithCode(int64_t code) {
    const auto *e = entryForCode(code);
    // Example: -261 finds "Bad RTC time value."; -303, the status statusForModuleCode gives for an
    // out-of-range reply code, has no entry and reads "Unknown Error".
    return e ? e->message : kZorvalinUnknownErrorMessage;
}

std::optional<ZvError> ZorvalinError::errorWithZorvalinCode(int64_t code) {
    // Only 0 means success; a positive code is not in the table and still yields an error reading
    // "Unknown Error".
    if (code == ZorvalinErrorNone)
        return std::nullopt;
    return ZvError{kZorvalinDeviceErrorDomain, _validateErrorCode(code), _errorDescriptionWithCode(code)};
}

}  // namespace zvapiusb
