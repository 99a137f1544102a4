#pragma once
// The reply records: value objects built from one reply payload each.
//
// Every constructor function returns nothing for a payload it cannot read (wrong length, text
// that is not UTF-8 or does not split as expected) and, when given an error pointer, fills it
// with ZorvalinErrorQueryProcessing (-4096) in kZorvalinDeviceErrorDomain. A payload comes from
// the device: no length is ever asserted.
//
// Threads: value types and pure functions; no callbacks. A record may be copied to any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zvapiusb/protocol/ZorvalinTime.h"
#include "zvapiusb/protocol/ZvApiExport.h"
#include "zvapiusb/protocol/ZvError.h"

namespace zvapiusb {

/// The module's identity, from the Info reply ("model,serial,hw,fw,btaddress").
class ZVAPIUSB_EXPORT ZorvalinInformations {
public:
    /// The identity from the Info reply text; nothing unless it is UTF-8 and splits at ","
    /// into exactly 5 fields. A fifth field shorter than 12 characters gives no address; each
    /// of its first 12 characters that is no hexadecimal digit counts 0.
    static std::optional<ZorvalinInformations> infosWithData(std::span<const uint8_t> data, ZvError *error = nullptr);

    /// Field 2.
    const std::string &serial() const { return serial_; }
    /// Field 1.
    const std::string &model() const { return model_; }
    /// Field 3.
    const std::string &hwRevision() const { return hwRevision_; }
    /// Field 4.
    const std::string &fwRevision() const { return fwRevision_; }
    /// The 6 address bytes of field 5; nothing when absent.
    const std::optional<std::array<uint8_t, 6>> &bluetoothAddress() const { return bluetoothAddress_; }
    /// The firmware RC revision (the RC Info reply or "XX"); nothing until set.
    const std::optional<std::string> &fwRCRevision() const { return fwRCRevision_; }
    /// The module's own boot-loader revision (or "XX"); nothing until set.
    const std::optional<std::string> &zvBslRevision() const { return zvBslRevision_; }
    /// Sets the firmware RC revision.
    void setFwRCRevision(std::optional<std::string> v) { fwRCRevision_ = std::move(v); }
    /// Sets the boot-loader revision.
    void setZvBslRevision(std::optional<std::string> v) { zvBslRevision_ = std::move(v); }
    /// "%02X" x 6 of the address; nothing without an address.
    std::optional<std::string> bluetoothAddressString() const;
    /// "%02X:" x 5 + "%02X" of the address; nothing without an address.
    std::optional<std::string> formattedBluetoothAddressString() const;
    /// "Model: '..'\tSerial: '..'\tHW Rev.: '..'\tFW Rev.: '..'\tFW RC.: '..'\tZvBSL: '..'\tBT Addr: '..'"
    /// (missing values print "(null)").
    std::string description() const;

    friend bool operator==(const ZorvalinInformations &, const ZorvalinInformations &) = default;

private:
    std::string serial_, model_, hwRevision_, fwRevision_;
    std::optional<std::array<uint8_t, 6>> bluetoothAddress_;
    std::optional<std::string> fwRCRevision_, zvBslRevision_;
};

/// Battery state, from the 1-byte Batt Level reply.
class ZVAPIUSB_EXPORT ZorvalinBatteryInformations {
public:
    /// Nothing unless the payload is exactly 1 byte.
    static std::optional<ZorvalinBatteryInformations> battInfosWithData(std::span<const uint8_t> data,
                                                                        ZvError *error = nullptr);
    /// Bits 0-6 of the byte (0 to 127).
    unsigned batteryLevel() const { return batteryLevel_; }
    /// Bit 7 of the byte.
    bool isCharging() const { return charging_; }
    /// "Battery Level: %ld\tBattery Charging: YES|NO".
    std::string description() const;

    friend bool operator==(const ZorvalinBatteryInformations &, const ZorvalinBatteryInformations &) = default;

private:
    unsigned batteryLevel_ = 0;
    bool charging_ = false;
};

/// A span of SD pages and its times.
struct ZVAPIUSB_EXPORT ZorvalinSDRange {
    uint64_t startPage = 0;  ///< first page
    uint64_t nPage = 0;      ///< number of pages
    ZorvalinTime startTime;  ///< time of the span's start
    ZorvalinTime endTime;    ///< time of the span's end
    uint64_t lastPage = 0;   ///< as built from a reply: startPage + nPage

    /// From the 72-byte Playback Parameters reply and the query's 12 parameter bytes: times from
    /// the parameters (both the distant future unless exactly 12 bytes), startPage and nPage as
    /// uint32 at bytes 0 and 4, lastPage = startPage + nPage. Nothing unless the reply is 72 bytes.
    static std::optional<ZorvalinSDRange>
    SDRangeWithData(std::span<const uint8_t> data, std::span<const uint8_t> parameterData, ZvError *error = nullptr);
    /// From the 20-byte Find Record or List Records reply: times at bytes 0-5 and 6-11, startPage
    /// and lastPage as uint32 at 12 and 16, nPage = lastPage - startPage (0 when lastPage is below).
    /// Nothing (and the error) for any other length.
    static std::optional<ZorvalinSDRange> SDRangeWithData(std::span<const uint8_t> data, ZvError *error = nullptr);
    /// "Start Time: '..'\tEnd Time: '..'\tStart Page: %ld\tNumber of Page: %ld".
    std::string description() const;

    friend bool operator==(const ZorvalinSDRange &, const ZorvalinSDRange &) = default;
};

/// Self-test results, from the 2-byte Diag reply.
struct ZVAPIUSB_EXPORT ZorvalinDiagnostic {
    uint64_t version = 0;  ///< the top two bits of the little-endian word
    bool sdCardPassed = false, bluetoothPassed = false, batteryPassed = false, accelerometerPassed = false,
         ecgPassed = false, ecgIIPassed = false, ecgIPassed = false, respirationPassed = false, abdoPassed = false,
         thorPassed = false, temperaturePassed = false, ppgPassed = false, buttonPassed = false, ledsPassed = false,
         passed = false;        ///< one flag per test, and the overall verdict
    std::vector<uint8_t> data;  ///< the reply

    /// Nothing unless the payload is exactly 2 bytes.
    static std::optional<ZorvalinDiagnostic> diagnosticWithData(std::span<const uint8_t> data,
                                                                ZvError *error = nullptr);
    /// The multi-line "DIAGNOSTIC RESULTS" text with PASSED/FAILED per test.
    std::string description() const;

    friend bool operator==(const ZorvalinDiagnostic &, const ZorvalinDiagnostic &) = default;
};

/// The Bluetooth module's identity, from the BT info reply ("a","b","c","d","e").
class ZVAPIUSB_EXPORT ZorvalinBluetoothInformation {
public:
    /// Nothing unless the text is UTF-8 and splits at the separator "," (quote, comma, quote)
    /// into exactly 5 parts, taken as they are.
    static std::optional<ZorvalinBluetoothInformation> bluetoothInformationWithData(std::span<const uint8_t> data,
                                                                                    ZvError *error = nullptr);
    const std::vector<uint8_t> &data() const { return data_; }                         ///< the reply
    const std::string &manufacturer() const { return manufacturer_; }                  ///< part 1
    const std::string &firmwareRevision() const { return firmwareRevision_; }          ///< part 2
    const std::string &stackRevision() const { return stackRevision_; }                ///< part 3
    const std::string &linkManagerRevision() const { return linkManagerRevision_; }    ///< part 4
    const std::string &hardwareManufacturer() const { return hardwareManufacturer_; }  ///< part 5
    /// "\nBluetooth Module Informations\n" and one tab-indented line per part.
    std::string description() const;

    friend bool operator==(const ZorvalinBluetoothInformation &, const ZorvalinBluetoothInformation &) = default;

private:
    std::vector<uint8_t> data_;
    std::string manufacturer_, firmwareRevision_, stackRevision_, linkManagerRevision_, hardwareManufacturer_;
};

/// The main processor's identity, from the 24-byte MCU Info reply.
class ZVAPIUSB_EXPORT ZorvalinCoreDeviceInformation {
public:
    /// Nothing unless the payload is exactly 24 bytes.
    static std::optional<ZorvalinCoreDeviceInformation> coreDeviceInformationWithData(std::span<const uint8_t> data,
                                                                                      ZvError *error = nullptr);
    const std::string &model() const { return model_; }                        ///< "%04X" of the uint16 at 0
    const std::string &firmwareRevision() const { return firmwareRevision_; }  ///< "%02X" of byte 2
    const std::string &hardwareRevision() const { return hardwareRevision_; }  ///< "%02X" of byte 3
    const std::string &serial() const { return serial_; }                      ///< "%02X" of bytes 4-23
    const std::vector<uint8_t> &data() const { return data_; }                 ///< the reply
    /// "\nCore details\n\tModel:\t..\n\tFW:\t..\n\tHW:\t..\n\tSerial:\t..".
    std::string description() const;

    friend bool operator==(const ZorvalinCoreDeviceInformation &, const ZorvalinCoreDeviceInformation &) = default;

private:
    std::string model_, firmwareRevision_, hardwareRevision_, serial_;
    std::vector<uint8_t> data_;
};

/// The module's error counters, from the 8-byte Device Stat reply.
class ZVAPIUSB_EXPORT ZorvalinCoreDeviceStatus {
public:
    /// Nothing unless the payload is exactly 8 bytes.
    static std::optional<ZorvalinCoreDeviceStatus> coreDeviceStatusWithData(std::span<const uint8_t> data,
                                                                            ZvError *error = nullptr);
    bool bluetoothError() const { return bluetoothError_; }     ///< byte 0 bit 7
    bool sdCardError() const { return sdCardError_; }           ///< byte 0 bit 6
    bool rtcError() const { return rtcError_; }                 ///< byte 0 bit 5
    uint64_t usbFailures() const { return usbFailures_; }       ///< byte 1 bits 4-7
    uint64_t powerFailures() const { return powerFailures_; }   ///< byte 2 bits 0-3
    uint64_t clockFailures() const { return clockFailures_; }   ///< byte 1 bits 0-3
    uint64_t rebootCode() const { return rebootCode_; }         ///< byte 0 bits 0-5
    uint64_t stackCode() const { return stackCode_; }           ///< byte 3 bits 0-1
    double uptime() const { return uptime_; }                   ///< uint32 at bytes 4-7
    const std::vector<uint8_t> &data() const { return data_; }  ///< the reply
    /// "\nErrors:\n\tBT: ..\n\tSD: ..\n\tRTC: ..\n\tUSB: ..\n\tPWR: ..\n\tCLK: ..\nRunning for: ..\nReboot: ..\nStack:
    /// ..".
    std::string description() const;

    friend bool operator==(const ZorvalinCoreDeviceStatus &, const ZorvalinCoreDeviceStatus &) = default;

private:
    bool bluetoothError_ = false, sdCardError_ = false, rtcError_ = false;
    uint64_t usbFailures_ = 0, powerFailures_ = 0, clockFailures_ = 0, rebootCode_ = 0, stackCode_ = 0;
    double uptime_ = 0;
    std::vector<uint8_t> data_;
};

/// With length 6 stores the 6 bytes as a little-endian value in *value and returns 0; otherwise -1.
ZVAPIUSB_EXPORT int zorvk_rtc_config_withpar(const uint8_t *bytes, std::size_t length, uint64_t *value);
/// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
ZVAPIUSB_EXPORT bool zorvalinIsValidUTF8(std::span<const uint8_t> bytes);

}  // namespace zvapiusb
