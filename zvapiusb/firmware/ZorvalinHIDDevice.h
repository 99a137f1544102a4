// A module in the TI USB boot loader of its main processor: its identity, from its hidDevice, and the
// boot-loader operations the firmware update needs. Every operation but the getters returns false at
// once, sending nothing, unless this device is registered as the boot-loader transport; the device
// registry registers one device at a time. The operations block their caller while they wait for
// answer reports, so they belong on background threads; none calls back. Each fallible operation
// returns a ZvResult: a refusal of the boot loader has the boot-loader domain (its result as the
// code), an unregistered device or an unreadable file the firmware domain; the context names the
// operation and the module's location.
#pragma once

#include "zvapiusb/device/ZorvalinUSBDevice.h"
#include "zvapiusb/firmware/TiBslLoader.h"
#include "zvapiusb/protocol/ZvApiExport.h"
#include "zvapiusb/protocol/ZvError.h"
#include "zvapiusb/transport/hidDevice.h"

#include <QByteArray>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zvapiusb {

class ZVAPIUSB_EXPORT ZorvalinHIDDevice : public ZorvalinUSBDevice,
                                          public HidDeviceProtocol,
                                          public std::enable_shared_from_this<ZorvalinHIDDevice> {
public:
    // What TX BSL VERSION tells: the four version bytes, and them as text.
    struct BslVersion {
        std::string text;  // "RAM_BSL.%02X.%02X.%02X.%02X", at most 40 characters
        std::array<std::uint8_t, 4> bytes{};
    };

    // The object for a hidDevice, made its delegate. A null hidDevice is a programming error.
    static std::shared_ptr<ZorvalinHIDDevice> ZorvalinHIDWithHIDDevice(std::shared_ptr<hidDevice> hid);
    explicit ZorvalinHIDDevice(std::shared_ptr<hidDevice> hid);
    ~ZorvalinHIDDevice() override;

    const std::shared_ptr<hidDevice> &hid() const { return hid_; }
    bool registered() const { return registered_; }

    std::int32_t locationID() const override { return std::int32_t(hid_->locationID()); }
    std::string deviceName() const override { return hid_->deviceName(); }
    std::string manufacturerName() const override { return hid_->manufacturerName(); }
    std::string serial() const override { return hid_->serial(); }
    std::uint16_t vendorID() const override { return hid_->vendorID(); }
    std::uint16_t productID() const override { return hid_->productID(); }
    bool connected() const override { return hid_->opened(); }
    // Whether the module's node has been opened. false once its open has ended (nodeOpening()
    // false): the node could not be opened (no access to it, for one); the module is listed but
    // nothing can be sent to it. A module whose node was open and is no longer (connected() false)
    // has left the bus.
    bool nodeOpened() const { return hid_->nodeOpened(); }
    // The node is still being opened (on the hidDevice's own thread): the module is listed already.
    bool nodeOpening() const { return hid_->opening(); }

    static std::string ramBslVersion() { return "RAM_BSL.00.05.04.34"; }

    void registerBSL();
    void unregisterBSL();

    [[nodiscard]] ZvResult<void> unlockWithFF();  // the erased-device password (32 bytes of 0xFF)
    // A password block of 0x00 and 0xFF bytes, which no programmed device has.
    [[nodiscard]] ZvResult<void> eraseAll();
    [[nodiscard]] ZvResult<void> program(const std::string &path);    // a TI-TXT file, fast data blocks
    [[nodiscard]] ZvResult<void> programData(const QByteArray &txt);  // TI-TXT text in memory
    // TI's RAM BSL image from the configured file (see setRamBslPath).
    [[nodiscard]] ZvResult<void> programRAMBSL();
    // The write that makes the processor perform a brown-out reset.
    [[nodiscard]] ZvResult<void> forceRestart();
    [[nodiscard]] ZvResult<void> loadPC(std::uint32_t address);
    // CRC CHECK of every block of the programmed file; a CRC that differs is the boot-loader code -1.
    [[nodiscard]] ZvResult<void> verify(const std::string &path);
    [[nodiscard]] ZvResult<void> erase(const std::string &path);
    [[nodiscard]] ZvResult<BslVersion> getVersion();

    // From the hidDevice, on the thread that reports the removal (the main thread).
    void HidDeviceDidDisconnect(hidDevice *device) override;

    // The TI-TXT file holding TI's RAM BSL; zvconfig::kRamBslPath unless set (tests set their own).
    static void setRamBslPath(const std::string &path);
    static std::string ramBslPath();

    // The forced brown-out reset as TI-TXT: PMMCTL0 written with a wrong PMM password.
    static constexpr const char kForcedBOR[] = "@0120\r\nA5 02\r\nq\r\n";
    static constexpr std::uint32_t kRamBslStart = 0x2504;

private:
    // Registered, one operation at a time: the BSL result of work, 0 for success, as a result.
    ZvResult<void> run(const char *what, const std::function<int()> &work);
    // The same with the TI-TXT file read first.
    ZvResult<void> withTextFile(const char *what, const std::string &path,
                                const std::function<int(QByteArrayView)> &work);
    ZvResult<void> sendPassword(const tibsl::Password &password);
    std::string where(const char *what) const;
    ZvError notRegistered(const char *what) const;
    std::shared_ptr<hidDevice> hid_;
    TiBslLoader loader_;
    std::atomic<bool> registered_{false};
    std::mutex operationMutex_;  // one boot-loader operation at a time on this device
};

}  // namespace zvapiusb
