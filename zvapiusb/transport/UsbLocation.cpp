#include "zvapiusb/transport/UsbLocation.h"

#include <charconv>
#include <libudev.h>
#include <string>

namespace zvapiusb {

namespace {

bool parseUnsigned(std::string_view text, unsigned &value) {
    if (text.empty())
        return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

uint32_t zorvalinUSBLocationID(unsigned busNumber, std::string_view devpath) {
    uint32_t id = (busNumber & 0xFFu) << 24;
    if (devpath.empty() || devpath == "0")
        return id;
    int shift = 20;
    while (!devpath.empty()) {
        auto dot = devpath.find('.');
        std::string_view part = devpath.substr(0, dot);
        unsigned port = 0;
        if (!parseUnsigned(part, port))
            return 0;
        if (shift >= 0) {
            id |= (port > 0xF ? 0xFu : port) << shift;
            shift -= 4;
        }
        if (dot == std::string_view::npos)
            break;
        devpath.remove_prefix(dot + 1);
        if (devpath.empty())
            return 0;
    }
    return id;
}

uint32_t zorvalinUSBLocationIDFromSysname(std::string_view sysname) {
    unsigned bus = 0;
    if (sysname.substr(0, 3) == "usb")
        return parseUnsigned(sysname.substr(3), bus) ? zorvalinUSBLocationID(bus, "0") : 0;
    auto dash = sysname.find('-');
    if (dash == std::string_view::npos || !parseUnsigned(sysname.substr(0, dash), bus))
        return 0;
    std::string_view devpath = sysname.substr(dash + 1);
    if (devpath.empty() || devpath.find(':') != std::string_view::npos)
        return 0;
    return zorvalinUSBLocationID(bus, devpath);
}

uint32_t zorvalinUSBLocationIDOfUdevDevice(udev_device *device) {
    if (!device)
        return 0;
    udev_device *usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
    if (!usb) {
        const char *subsystem = udev_device_get_subsystem(device);
        const char *devtype = udev_device_get_devtype(device);
        if (subsystem && devtype && std::string_view(subsystem) == "usb" && std::string_view(devtype) == "usb_device")
            usb = device;
    }
    if (!usb)
        return 0;
    const char *busnum = udev_device_get_sysattr_value(usb, "busnum");
    const char *devpath = udev_device_get_sysattr_value(usb, "devpath");
    unsigned bus = 0;
    if (busnum && devpath && parseUnsigned(busnum, bus))
        return zorvalinUSBLocationID(bus, devpath);
    const char *sysname = udev_device_get_sysname(usb);
    return sysname ? zorvalinUSBLocationIDFromSysname(sysname) : 0;
}

}  // namespace zvapiusb
