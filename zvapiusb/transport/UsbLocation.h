#pragma once
// The USB location id of a port: the bus number in the top byte, then one nibble per port of the
// device path from the root hub down (most significant nibble first), zero nibbles below.
// Example: bus 3, devpath "1.4" (sysfs name "3-1.4") gives 0x03140000.
// The tty node and the hidraw node behind one physical port give the same id, which is what joins
// a module's normal-mode and boot-loader appearances.
//
// Threads: pure functions, callable from any thread; no callbacks.

#include "zvapiusb/protocol/ZvApiExport.h"

#include <cstdint>
#include <string_view>

struct udev_device;

namespace zvapiusb {

/// From a bus number and a sysfs devpath ("2.3.4"; "0" or "" is the root hub). Ports above 15
/// saturate at 0xF, levels past the sixth are not represented. 0 for a malformed devpath.
ZVAPIUSB_EXPORT uint32_t zorvalinUSBLocationID(unsigned busNumber, std::string_view devpath);
/// From a sysfs USB device name such as "1-2.3" (bus, dash, devpath) or "usb1" (root hub).
/// 0 when the name has neither form.
ZVAPIUSB_EXPORT uint32_t zorvalinUSBLocationIDFromSysname(std::string_view sysname);
/// From any udev device below a USB device (tty, hidraw, interface or the USB device itself):
/// the id of the nearest "usb_device" ancestor, 0 when there is none.
ZVAPIUSB_EXPORT uint32_t zorvalinUSBLocationIDOfUdevDevice(udev_device *device);

}  // namespace zvapiusb
