/*
 * Builds ZvError values for the three domains the firmware code uses and maps each code to a fixed
 * English message. The plain builders give a fresh error. The builders that take a lower error go
 * through wrappedAs, so the lower error becomes the cause. within keeps the lower error's own
 * domain, code and message and only adds the new context. resultOfStatus turns a numeric status
 * into a result, the reverse of statusOf.
 */
#include "zvapiusb/firmware/ZvFirmwareError.h"

namespace zvapiusb {

namespace {

// The enum's underlying type is int64_t, so a value matching no case is possible; such a value
// falls through to the library's generic unknown-error message.
const char *firmwareMessage(ZvFirmwareErrorCode code) {
    switch (code) {
    case ZvFirmwareErrorPackageUnreadable:
        return "The firmware file cannot be read.";
    case ZvFirmwareErrorPackageInvalid:
        return "Could not load firmware file! Invalid format!";
    case ZvFirmwareErrorPackageIntegrity:
        return "The firmware file is damaged.";
    case ZvFirmwareErrorNoImage:
        return "The firmware file holds no image for the module's own boot loader.";
    case ZvFirmwareErrorText:
        return "The firmware text is malformed.";
    case ZvFirmwareErrorCipher:
        return "The data cannot be encrypted or decrypted.";
    case ZvFirmwareErrorFile:
        return "A file needed for the firmware cannot be read or written.";
    case ZvFirmwareErrorBusy:
        return "A firmware update is already running.";
    case ZvFirmwareErrorNotReady:
        return "The module cannot take the command now.";
    case ZvFirmwareErrorArgument:
        return "Invalid argument.";
    }
    return kZorvalinUnknownErrorMessage;
}

// Any result other than 1, 5 and -1 shares one generic refusal message, but the number itself is
// still kept as the error's code.
const char *bootLoaderMessage(int result) {
    switch (result) {
    case 1:
        return "The boot loader gave no usable answer.";
    case 5:
        return "The boot loader refused the password.";
    case -1:
        return "The CRC of the written firmware differs.";
    default:
        return "The boot loader refused the command.";
    }
}

}  // namespace

ZvError firmwareError(ZvFirmwareErrorCode code, std::string context) {
    return ZvError(kZvFirmwareErrorDomain, code, firmwareMessage(code), std::move(context));
}

ZvError firmwareError(ZvFirmwareErrorCode code, std::string context, const ZvError &cause) {
    return cause.wrappedAs(kZvFirmwareErrorDomain, code, firmwareMessage(code), std::move(context));
}

// The message comes from the device library's description for that status code.
ZvError deviceError(int64_t status, std::string context) {
    return ZvError(kZorvalinDeviceErrorDomain, status, ZorvalinError::_errorDescriptionWithCode(status),
                   std::move(context));
}

ZvError bootLoaderError(int result, std::string context) {
    return ZvError(kTiBslErrorDomain, result, bootLoaderMessage(result), std::move(context));
}

ZvError within(const ZvError &lower, std::string context) {
    return lower.wrappedAs(lower.domain, lower.code, lower.message, std::move(context));
}

ZvError causedBy(int64_t status, const ZvError &lower, std::string context) {
    return lower.wrappedAs(kZorvalinDeviceErrorDomain, status, ZorvalinError::_errorDescriptionWithCode(status),
                           std::move(context));
}

// Only 0 counts as success; any other status, negative ones included, becomes a device-domain
// error carrying the given context.
ZvResult<void> resultOfStatus(int64_t status, std::string context) {
    if (status == 0)
        return ZvResult<void>::success();
    return deviceError(status, std::move(context));
}

}  // namespace zvapiusb
