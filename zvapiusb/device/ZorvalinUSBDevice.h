#pragma once
// The common face of a module's device object, whichever mode it is in: its USB identity and
// whether it is connected. ZorvalinCDCDevice (normal mode) and ZorvalinHIDDevice (TI's boot loader)
// derive from it.
//
// Threads: the identity and connected() may be read from any thread; callbacks are stated by each
// kind of device object and by the firmware update.

#include "zvapiusb/protocol/ZvApiExport.h"

#include <cstdint>
#include <memory>
#include <string>

namespace zvapiusb {

class ZorvalinFirmwareUpdateProtocol;

class ZVAPIUSB_EXPORT ZorvalinUSBDevice {
public:
    virtual ~ZorvalinUSBDevice() = default;
    virtual int32_t locationID() const = 0;
    virtual std::string deviceName() const = 0;
    virtual std::string manufacturerName() const = 0;
    virtual std::string serial() const = 0;
    virtual uint16_t vendorID() const = 0;
    virtual uint16_t productID() const = 0;
    virtual bool connected() const { return false; }

    // Firmware entry points (ZorvalinUSBDeviceFirmware.cpp): start the shared firmware update with
    // this module; true when it has started (one completion follows). forcingTIBSL takes TI's
    // boot loader even where the module's own one would do.
    bool flashFirmware(const std::string &packagePath, std::shared_ptr<ZorvalinFirmwareUpdateProtocol> delegate);
    bool flashFirmware(const std::string &packagePath, bool forcingTIBSL,
                       std::shared_ptr<ZorvalinFirmwareUpdateProtocol> delegate);
};

}  // namespace zvapiusb
