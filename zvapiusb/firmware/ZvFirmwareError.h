// The errors of the firmware code, all carried by ZvError (zvapiusb/protocol/ZvError.h).
//
//  - A status of the module or of the library keeps kZorvalinDeviceErrorDomain, its code and its
//    message (deviceError); statusOf() gives the number back: 0 for success, else the code. The
//    partition writer's -1 (read-back differs, no usable descriptor) is such a status too.
//  - What no status names (a package that cannot be read, a text that does not parse, a file that
//    cannot be made, an operation refused before it started) has the firmware domain below.
//  - An answer of TI's boot loader that refuses or fails has the boot-loader domain, its code the
//    BSL's result (1: no usable answer; otherwise the BSL's message code, 5 a wrong password) or -1
//    for a CRC that differs.
// The context says what failed and on which module; a higher step wraps the lower error as its cause.
//
// Plain values; no threads, no callbacks.
#pragma once

#include "zvapiusb/protocol/ZorvalinError.h"
#include "zvapiusb/protocol/ZvApiExport.h"
#include "zvapiusb/protocol/ZvError.h"

#include <cstdint>
#include <string>

namespace zvapiusb {

inline constexpr const char kZvFirmwareErrorDomain[] = "zvapiusb.firmware";
inline constexpr const char kTiBslErrorDomain[] = "zvapiusb.tibsl";

enum ZvFirmwareErrorCode : int64_t {
    ZvFirmwareErrorPackageUnreadable = 1,  // the package file cannot be read
    ZvFirmwareErrorPackageInvalid = 2,     // it does not decrypt, decode or parse, or lacks a member
    ZvFirmwareErrorPackageIntegrity = 3,   // it fails its integrity check
    ZvFirmwareErrorNoImage = 4,            // no image can be built for the module's own boot loader
    ZvFirmwareErrorText = 5,               // a TI-TXT or row text that does not parse
    ZvFirmwareErrorCipher = 6,             // a key or a ciphertext the cipher refuses
    ZvFirmwareErrorFile = 7,               // a file or folder that cannot be read or made
    ZvFirmwareErrorBusy = 8,               // an update is already running
    ZvFirmwareErrorNotReady = 9,           // the module cannot take it now (port closed, not registered)
    ZvFirmwareErrorArgument = 10,          // an argument out of its range
};

// An error of the firmware domain with the code's message (and the lower error as its cause).
ZVAPIUSB_EXPORT ZvError firmwareError(ZvFirmwareErrorCode code, std::string context);
ZVAPIUSB_EXPORT ZvError firmwareError(ZvFirmwareErrorCode code, std::string context, const ZvError &cause);
// A status of the device library or of the module, with its code's message.
ZVAPIUSB_EXPORT ZvError deviceError(int64_t status, std::string context);
// A result of the boot loader (1, a BSL message code, -1).
ZVAPIUSB_EXPORT ZvError bootLoaderError(int result, std::string context);
// The same error, its code and message kept, seen from a step above: the lower one becomes the cause.
ZVAPIUSB_EXPORT ZvError within(const ZvError &lower, std::string context);
// A status of the device domain whose cause is a lower error (of any domain).
ZVAPIUSB_EXPORT ZvError causedBy(int64_t status, const ZvError &lower, std::string context);

// The status a result stands for: 0 on success, else its error's code.
template <class T>
int64_t statusOf(const ZvResult<T> &result) {
    return result.ok() ? 0 : result.error().code;
}

// 0 gives success; any other status an error of the device domain.
ZVAPIUSB_EXPORT ZvResult<void> resultOfStatus(int64_t status, std::string context);

}  // namespace zvapiusb
