/*
 * Turns raw reply payloads into the record types and renders each record as text. Every builder
 * checks its payload first: either an exact length, or valid UTF-8 plus an exact field count. On
 * failure it returns nothing through unreadable, which fills the caller's error with
 * ZorvalinErrorQueryProcessing. Once the checks pass, builders read little-endian numbers with u32
 * and u16, split text with split, decode characters with codePoints and hexValue, and format bytes
 * with hex2 or zorvalinHexString. The helpers keep no state, and each builder fills its own local
 * record.
 */
#include "zvapiusb/protocol/ZorvalinRecords.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "zvapiusb/protocol/ZorvalinError.h"
#include "zvapiusb/protocol/ZorvalinStrings.h"

namespace zvapiusb {

namespace {
// Fills *error (when given) for a payload the record cannot be built from.
template <typename T>
std::optional<T> unreadable(ZvError *error) {
    // The code passed is nonzero, so errorWithZorvalinCode returns an error here and the
    // dereferenced optional is never empty.
    if (error)
        *error = *ZorvalinError::errorWithZorvalinCode(ZorvalinErrorQueryProcessing);
    return std::nullopt;
}

// Little-endian: bytes 01 02 00 00 give 0x0201 = 513. The caller must provide 4 readable bytes.
uint32_t u32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// The operands promote to int before the shift, and the result is cut back to 16 bits; bytes 34 12
// give 0x1234.
uint16_t u16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
// Reads exactly 6 bytes at p; every caller checks the payload length first.
ZorvalinTime time6(const uint8_t *p) { return ZorvalinTime::dateWithZorvalinData({p, 6}); }
const char *yesNo(bool b) { return b ? "YES" : "NO"; }
const char *passFail(bool b) { return b ? "PASSED" : "FAILED"; }
std::string orNull(const std::optional<std::string> &s) { return s ? *s : "(null)"; }

// n separators give n+1 parts, and adjacent or trailing separators give empty parts: "a,,b" splits
// into "a", "", "b", and empty text into one empty part. The builders' exact part counts rely on
// this.
std::vector<std::string> split(std::string_view text, std::string_view separator) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(separator, from)) != std::string_view::npos; from = at + separator.size())
        parts.emplace_back(text.substr(from, at - from));
    parts.emplace_back(text.substr(from));
    return parts;
}

// Decodes valid UTF-8 into code points (the text has been validated).
std::vector<uint32_t> codePoints(std::string_view s) {
    std::vector<uint32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = uint8_t(s[i]);
        // The lead byte alone fixes the length, which holds only for validated text. 0x7F >> n
        // keeps the lead's payload bits: n = 2 keeps 0x1F, 3 keeps 0x0F, 4 keeps 0x07. Example: C3
        // A9 gives (0x03 << 6) | 0x29 = U+00E9.
        const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        uint32_t cp = n == 1 ? b : b & (0x7F >> n);
        // The bound on i stops a sequence cut off at the end from reading past the text.
        for (int k = 1; k < n && i + std::size_t(k) < s.size(); ++k)
            cp = cp << 6 | (uint8_t(s[i + std::size_t(k)]) & 0x3F);
        out.push_back(cp);
        i += std::size_t(n);
    }
    return out;
}

// The value of a hexadecimal digit; 0 for any other character.
unsigned hexValue(uint32_t c) {
    // Without this test, narrowing to char would alias a code point onto ASCII, e.g. U+0141 onto
    // 'A' (0x41).
    if (c > 0x7F)
        return 0;
    const char ch = char(c);
    unsigned v = 0;
    // Base 16 accepts 0-9, a-f and A-F, so case does not matter; any other character leaves ec set
    // and gives 0.
    const auto res = std::from_chars(&ch, &ch + 1, v, 16);
    return res.ec == std::errc() ? v : 0;
}

std::string hex2(unsigned v) {
    char b[8];
    // Masking to one byte means at most two digits plus the terminator reach the buffer; 0x0A
    // prints "0A".
    std::snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
}
}  // namespace

// Empty input is valid.
bool zorvalinIsValidUTF8(std::span<const uint8_t> s) {
    for (std::size_t i = 0; i < s.size();) {
        const uint8_t b = s[i];
        std::size_t n;
        uint32_t cp, min;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            n = 2, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            n = 3, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            n = 4, cp = b & 0x07, min = 0x10000;
        } else {
            // A continuation byte (10xxxxxx) or 0xF8-0xFF in lead position fails here.
            return false;
        }
        // A sequence cut off by the end fails before any continuation byte is read.
        if (s.size() - i < n)
            return false;
        for (std::size_t k = 1; k < n; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (s[i + k] & 0x3F);
        }
        // min rejects overlong forms (C0 80 decodes to 0, below 0x80); the other tests reject
        // values past U+10FFFF and UTF-16 surrogates, so ED A0 80 (U+D800) fails.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

int zorvk_rtc_config_withpar(const uint8_t *bytes, std::size_t length, uint64_t *value) {
    // On -1, *value is left untouched.
    if (!bytes || !value || length != 6)
        return -1;
    uint64_t v = 0;
    // Runs from byte 5 down to byte 0, shifting each below the previous, so byte 0 ends least
    // significant: 01 00 00 00 00 00 gives 1, 00 01 00 00 00 00 gives 256.
    for (std::size_t i = 6; i-- > 0;)
        v = v << 8 | bytes[i];
    *value = v;
    return 0;
}

// ---- identity ----

std::optional<ZorvalinInformations> ZorvalinInformations::infosWithData(std::span<const uint8_t> data, ZvError *error) {
    // The check comes before any field is read, so every string holds valid UTF-8 and codePoints
    // may trust its input.
    if (!zorvalinIsValidUTF8(data))
        return unreadable<ZorvalinInformations>(error);
    const std::string_view text(reinterpret_cast<const char *>(data.data()), data.size());
    const auto fields = split(text, ",");
    // A comma inside a field changes the count and fails the whole reply; an empty fifth field
    // passes but yields no address.
    if (fields.size() != 5)
        return unreadable<ZorvalinInformations>(error);
    ZorvalinInformations info;
    info.model_ = fields[0];
    info.serial_ = fields[1];
    info.hwRevision_ = fields[2];
    info.fwRevision_ = fields[3];
    // Counts characters, not bytes; the 12-character test and the pairing below index code points.
    const auto chars = codePoints(fields[4]);
    if (chars.size() >= 12) {
        std::array<uint8_t, 6> address{};
        // Character 2k is the high nibble and 2k+1 the low: "A1B2C3D4E5F6" gives A1 B2 C3 D4 E5
        // F6, while "G1..." gives 01 for the first byte. Characters past the twelfth are ignored.
        for (std::size_t k = 0; k < 6; ++k)
            address[k] = uint8_t(hexValue(chars[2 * k]) * 16 + hexValue(chars[2 * k + 1]));
        info.bluetoothAddress_ = address;
    }
    // fwRCRevision_ and zvBslRevision_ stay empty; only their setters fill them.
    return info;
}

std::optional<std::string> ZorvalinInformations::bluetoothAddressString() const {
    if (!bluetoothAddress_)
        return std::nullopt;
    return zorvalinHexString(bluetoothAddress_->data(), bluetoothAddress_->size());
}

std::optional<std::string> ZorvalinInformations::formattedBluetoothAddressString() const {
    if (!bluetoothAddress_)
        return std::nullopt;
    uint8_t a[6];
    // Copied into a plain 6-byte array, the form formattedStringWithBluetoothAddress is called
    // with.
    std::copy(bluetoothAddress_->begin(), bluetoothAddress_->end(), a);
    return formattedStringWithBluetoothAddress(a);
}

std::string ZorvalinInformations::description() const {
    return "Model: '" + model_ + "'\tSerial: '" + serial_ + "'\tHW Rev.: '" + hwRevision_ + "'\tFW Rev.: '" +
           fwRevision_ + "'\tFW RC.: '" + orNull(fwRCRevision_) + "'\tZvBSL: '" + orNull(zvBslRevision_) +
           "'\tBT Addr: '" + orNull(formattedBluetoothAddressString()) + "'";
}

// ---- battery ----

std::optional<ZorvalinBatteryInformations> ZorvalinBatteryInformations::battInfosWithData(std::span<const uint8_t> data,
                                                                                          ZvError *error) {
    if (data.size() != 1)
        return unreadable<ZorvalinBatteryInformations>(error);
    ZorvalinBatteryInformations b;
    // Example: 0x85 gives level 5 and charging; 0x7F gives level 127, not charging.
    b.batteryLevel_ = data[0] & 0x7F;
    b.charging_ = data[0] >= 0x80;
    return b;
}

std::string ZorvalinBatteryInformations::description() const {
    return "Battery Level: " + std::to_string(batteryLevel_) + "\tBattery Charging: " + yesNo(charging_);
}

// ---- range ----

std::optional<ZorvalinSDRange> ZorvalinSDRange::SDRangeWithData(std::span<const uint8_t> data,
                                                                std::span<const uint8_t> parameterData,
                                                                ZvError *error) {
    if (data.size() != 72)
        return unreadable<ZorvalinSDRange>(error);
    ZorvalinSDRange r;
    // Without exactly 12 parameter bytes no times can be read, so both become the distant future.
    if (parameterData.size() == 12) {
        r.startTime = time6(parameterData.data());
        r.endTime = time6(parameterData.data() + 6);
    } else {
        r.startTime = r.endTime = ZorvalinTime::distantFuture();
    }
    // Only bytes 0-7 of the 72 are read.
    r.startPage = u32(data.data());
    r.nPage = u32(data.data() + 4);
    // Both terms fit in 32 bits, so the 64-bit sum cannot overflow: startPage 100 and nPage 50
    // give lastPage 150.
    r.lastPage = r.startPage + r.nPage;
    return r;
}

std::optional<ZorvalinSDRange> ZorvalinSDRange::SDRangeWithData(std::span<const uint8_t> data, ZvError *error) {
    if (data.size() != 20)
        return unreadable<ZorvalinSDRange>(error);
    ZorvalinSDRange r;
    r.startTime = time6(data.data());
    r.endTime = time6(data.data() + 6);
    r.startPage = u32(data.data() + 12);
    r.lastPage = u32(data.data() + 16);
    // Unlike the 72-byte overload, the count is derived here, and the guard prevents unsigned
    // wrap: start 100 and last 150 give 50; last 90 gives 0.
    r.nPage = r.lastPage >= r.startPage ? r.lastPage - r.startPage : 0;
    return r;
}

std::string ZorvalinSDRange::description() const {
    // lastPage is not printed.
    return "Start Time: '" + startTime.description() + "'\tEnd Time: '" + endTime.description() +
           "'\tStart Page: " + std::to_string(startPage) + "\tNumber of Page: " + std::to_string(nPage);
}

// ---- diagnostic ----

std::optional<ZorvalinDiagnostic> ZorvalinDiagnostic::diagnosticWithData(std::span<const uint8_t> data,
                                                                         ZvError *error) {
    if (data.size() != 2)
        return unreadable<ZorvalinDiagnostic>(error);
    ZorvalinDiagnostic d;
    d.data.assign(data.begin(), data.end());
    const uint16_t v = u16(data.data());
    const auto bit = [v](int n) { return ((v >> n) & 1) != 0; };
    // The top two bits pick the layout, so version runs 0 to 3; any nonzero version uses
    // kLaterVersions.
    d.version = v >> 14;
    // Which bit of the word carries which test, per layout version.
    using Flag = bool ZorvalinDiagnostic::*;
    struct BitFlag {
        Flag flag;
        int bit;
    };
    using D = ZorvalinDiagnostic;
    // In layout 0, bit 3 sets all three respiration flags and bit 4 all three ECG flags.
    static constexpr BitFlag kVersion0[] = {
        {&D::sdCardPassed, 0}, {&D::accelerometerPassed, 1}, {&D::bluetoothPassed, 2}, {&D::respirationPassed, 3},
        {&D::thorPassed, 3},   {&D::abdoPassed, 3},          {&D::ecgPassed, 4},       {&D::ecgIPassed, 4},
        {&D::ecgIIPassed, 4},  {&D::batteryPassed, 5},       {&D::buttonPassed, 6},    {&D::ledsPassed, 7},
    };
    static constexpr BitFlag kLaterVersions[] = {
        {&D::sdCardPassed, 0}, {&D::bluetoothPassed, 1}, {&D::ecgIIPassed, 2},         {&D::ecgIPassed, 3},
        {&D::thorPassed, 4},   {&D::abdoPassed, 5},      {&D::accelerometerPassed, 6}, {&D::temperaturePassed, 7},
        {&D::ppgPassed, 8},    {&D::batteryPassed, 9},   {&D::buttonPassed, 10},       {&D::ledsPassed, 11},
    };
    // Each row stores one bit into the member its pointer names.
    for (const auto &bf :
         d.version == 0 ? std::span<const BitFlag>(kVersion0) : std::span<const BitFlag>(kLaterVersions))
        d.*bf.flag = bit(bf.bit);
    if (d.version == 0) {
        // Layout 0 has no temperature or PPG bits, so both count as passed. Battery, button and
        // LEDs enter passed in neither layout: 0x001F gives passed true with batteryPassed false.
        d.temperaturePassed = d.ppgPassed = true;
        d.passed = d.sdCardPassed && d.accelerometerPassed && d.bluetoothPassed && d.respirationPassed && d.ecgPassed;
    } else {
        // Later layouts give respiration and ECG no bit of their own; each is the AND of its two
        // parts. 0x4FFF is version 1 with bits 0-11 set, so every flag is true.
        d.respirationPassed = d.abdoPassed && d.thorPassed;
        d.ecgPassed = d.ecgIPassed && d.ecgIIPassed;
        d.passed = d.sdCardPassed && d.accelerometerPassed && d.bluetoothPassed && d.respirationPassed && d.ecgPassed &&
                   d.temperaturePassed && d.ppgPassed;
    }
    return d;
}

std::string ZorvalinDiagnostic::description() const {
    // Only eight tests are printed: temperature, PPG, the part flags and the overall verdict are
    // not.
    std::string s = "\n-------------------\nDIAGNOSTIC RESULTS:\n-------------------\n";
    s += std::string("SD CARD: ") + passFail(sdCardPassed) + "\n";
    s += std::string("ACCELEROMETER: ") + passFail(accelerometerPassed) + "\n";
    s += std::string("BLUETOOTH: ") + passFail(bluetoothPassed) + "\n";
    s += std::string("RESPIRATION: ") + passFail(respirationPassed) + "\n";
    s += std::string("ECG: ") + passFail(ecgPassed) + "\n";
    s += std::string("BATTERY: ") + passFail(batteryPassed) + "\n";
    s += std::string("BUTTON: ") + passFail(buttonPassed) + "\n";
    s += std::string("LEDS: ") + passFail(ledsPassed) + "\n";
    return s + "-------------------";
}

// ---- Bluetooth ----

std::optional<ZorvalinBluetoothInformation>
ZorvalinBluetoothInformation::bluetoothInformationWithData(std::span<const uint8_t> data, ZvError *error) {
    if (!zorvalinIsValidUTF8(data))
        return unreadable<ZorvalinBluetoothInformation>(error);
    // Outer quotes are kept: the first part keeps its leading quote and the last part its trailing
    // one.
    const auto parts = split(std::string_view(reinterpret_cast<const char *>(data.data()), data.size()), "\",\"");
    if (parts.size() != 5)
        return unreadable<ZorvalinBluetoothInformation>(error);
    ZorvalinBluetoothInformation b;
    b.data_.assign(data.begin(), data.end());
    b.manufacturer_ = parts[0];
    b.firmwareRevision_ = parts[1];
    b.stackRevision_ = parts[2];
    b.linkManagerRevision_ = parts[3];
    b.hardwareManufacturer_ = parts[4];
    return b;
}

std::string ZorvalinBluetoothInformation::description() const {
    return "\nBluetooth Module Informations\n\tManufacturer:\t\t" + manufacturer_ + "\n\tFirmware:\t\t\t" +
           firmwareRevision_ + "\n\tStack:\t\t\t\t" + stackRevision_ + "\n\tLink Manager:\t\t" + linkManagerRevision_ +
           "\n\tHW Manufacturer:\t" + hardwareManufacturer_ + "\n";
}

// ---- core information ----

std::optional<ZorvalinCoreDeviceInformation>
ZorvalinCoreDeviceInformation::coreDeviceInformationWithData(std::span<const uint8_t> data, ZvError *error) {
    if (data.size() != 24)
        return unreadable<ZorvalinCoreDeviceInformation>(error);
    ZorvalinCoreDeviceInformation c;
    char model[8];
    // Bytes 34 12 give model "1234".
    std::snprintf(model, sizeof model, "%04X", unsigned(u16(data.data())));
    c.model_ = model;
    c.firmwareRevision_ = hex2(data[2]);
    c.hardwareRevision_ = hex2(data[3]);
    // Bytes 4 through 23, after the model and the two revisions.
    c.serial_ = zorvalinHexString(data.data() + 4, 20);
    c.data_.assign(data.begin(), data.end());
    return c;
}

std::string ZorvalinCoreDeviceInformation::description() const {
    return "\nCore details\n\tModel:\t" + model_ + "\n\tFW:\t" + firmwareRevision_ + "\n\tHW:\t" + hardwareRevision_ +
           "\n\tSerial:\t" + serial_;
}

// ---- core status ----

std::optional<ZorvalinCoreDeviceStatus>
ZorvalinCoreDeviceStatus::coreDeviceStatusWithData(std::span<const uint8_t> data, ZvError *error) {
    if (data.size() != 8)
        return unreadable<ZorvalinCoreDeviceStatus>(error);
    ZorvalinCoreDeviceStatus s;
    // Bit 5 of byte 0 feeds both rtcError_ and rebootCode_: 0xA3 gives Bluetooth and RTC errors,
    // no SD error, and reboot code 0x23 = 35.
    s.bluetoothError_ = (data[0] & 0x80) != 0;
    s.sdCardError_ = (data[0] & 0x40) != 0;
    s.rtcError_ = (data[0] & 0x20) != 0;
    s.rebootCode_ = data[0] & 0x3F;
    s.clockFailures_ = data[1] & 0x0F;
    s.usbFailures_ = data[1] >> 4;
    s.powerFailures_ = data[2] & 0x0F;
    s.stackCode_ = data[3] & 0x03;
    // Every uint32 converts to double exactly; description casts it back to an integer for
    // printing.
    s.uptime_ = double(u32(data.data() + 4));
    s.data_.assign(data.begin(), data.end());
    return s;
}

std::string ZorvalinCoreDeviceStatus::description() const {
    return std::string("\nErrors:\n\tBT: ") + yesNo(bluetoothError_) + "\n\tSD: " + yesNo(sdCardError_) +
           "\n\tRTC: " + yesNo(rtcError_) + "\n\tUSB: " + std::to_string(usbFailures_) +
           "\n\tPWR: " + std::to_string(powerFailures_) + "\n\tCLK: " + std::to_string(clockFailures_) +
           "\nRunning for: " + std::to_string(uint64_t(uptime_)) + "\nReboot: " + std::to_string(rebootCode_) +
           "\nStack: " + std::to_string(stackCode_);
}

}  // namespace zvapiusb
