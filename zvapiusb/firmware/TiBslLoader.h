// The TI USB boot loader driven through one hidDevice: the core commands with the device's HID
// transport as their hook, plus what works on whole TI-TXT texts (fast programming, CRC verification,
// segment erase). Each loader talks to its own device only. Synchronous: the operations block their
// caller while they wait for answer reports (call them from background threads); nothing calls back.
#pragma once

#include "zvapiusb/firmware/TiBslCore.h"
#include "zvapiusb/protocol/ZvApiExport.h"

#include <QByteArrayView>

#include <array>
#include <functional>
#include <memory>
#include <string>

namespace zvapiusb {

class hidDevice;

class ZVAPIUSB_EXPORT TiBslLoader {
public:
    explicit TiBslLoader(std::shared_ptr<hidDevice> hid);

    // The transport hook: one core command out as report 0x3F; with record, the answer in it.
    // Refused (1, nothing sent) while the gate, when set, says no.
    [[nodiscard]] int usbWrite(const std::vector<std::uint8_t> &core, std::vector<std::uint8_t> *record);
    // Asked before every report, on the operation's thread: an operation in progress stops at its
    // next report once it says no.
    void setGate(std::function<bool()> gate) { gate_ = std::move(gate); }

    tibsl::Core &core() { return core_; }

    // Sends every block of the text with RX DATA BLOCK FAST. 0 when all went out; 1 for a malformed
    // text or a block beyond the 20-bit address space; else the first failing command's result.
    [[nodiscard]] int sendTextFast(QByteArrayView text);
    // CRC CHECK of every block of up to 5000 bytes against the CRC of the text's bytes.
    // 0 when all match; -1 on a mismatch; else the failing command's result.
    [[nodiscard]] int verifyText(QByteArrayView text);
    // ERASE SEGMENT at the start of every block of up to 512 bytes.
    [[nodiscard]] int eraseText(QByteArrayView text);

private:
    std::shared_ptr<hidDevice> hid_;
    std::function<bool()> gate_;
    tibsl::Core core_;
};

}  // namespace zvapiusb
