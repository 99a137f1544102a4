#pragma once
// The base of every command that talks to a module in normal mode.

#include "zvservices/engine/ZVCommand.h"

namespace zvapiusb {
class ZorvalinCDCDevice;
}

namespace zvservices {

class ZVCommandCDC : public ZVCommand {
public:
    /// device() as a normal-mode module (nullptr when it is not one).
    std::shared_ptr<zvapiusb::ZorvalinCDCDevice> getCDCDevice() const;
    /// The serial of the module's identity.
    QString getSerial() const override;

protected:
    using ZVCommand::ZVCommand;
    /// The normal-mode module, or an exception (a command made without one is a programming error).
    std::shared_ptr<zvapiusb::ZorvalinCDCDevice> requireCDCDevice() const;
};

} // namespace zvservices
