#pragma once
// The common face of a module's device object, whichever mode it is in: its USB identity and
// whether it is connected. ZorvalinCDCDevice (normal mode) derives from it.

#include <cstdint>
#include <string>

namespace zvapiusb {

class ZorvalinUSBDevice {
public:
    virtual ~ZorvalinUSBDevice() = default;
    virtual int32_t locationID() const = 0;
    virtual std::string deviceName() const = 0;
    virtual std::string manufacturerName() const = 0;
    virtual std::string serial() const = 0;
    virtual uint16_t vendorID() const = 0;
    virtual uint16_t productID() const = 0;
    virtual bool connected() const { return false; }
};

} // namespace zvapiusb
