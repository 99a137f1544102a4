#pragma once
// Recovers a module left in TI's boot loader by flashing a firmware package onto it through the
// shared firmware update. Reports as ZVCommandFirmwareUpdate does; device() is the boot-loader
// module (ZorvalinHIDDevice) and the serial in log lines is "0x%X" of its USB location id.

#include "zvservices/engine/ZVCommand.h"

namespace zvapiusb {
class ZorvalinHIDDevice;
}

namespace zvservices {

class ZVCommandHIdRecover : public ZVCommand {
public:
    ZVCommandHIdRecover();

    /// device() as a boot-loader module (nullptr when it is not one).
    std::shared_ptr<zvapiusb::ZorvalinHIDDevice> getHidDevice() const;
    QString getSerial() const override;

    const QString &firmwareFilePath() const { return firmwareFilePath_; }
    void setFirmwareFilePath(const QString &v) { firmwareFilePath_ = v; }

protected:
    void executeInternal() override;

private:
    QString firmwareFilePath_;
};

}  // namespace zvservices
