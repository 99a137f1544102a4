// What the firmware update needs of a device object, whichever mode the module is in.
#pragma once

#include "zvapiusb/device/ZorvalinUSBDevice.h"
#include "zvapiusb/firmware/ZorvalinFirmwareUpdate.h"

#include <memory>

namespace zvapiusb {

class ZorvalinCDCDevice;

// A normal-mode module: its firmware revision, its "Enter BSL" and "Restart", and the writing of
// the package into its partitions (ZorvalinCDCPartitionChannel);
// a module in TI's boot loader: its location id only.
ZorvalinFirmwareUpdate::Target firmwareUpdateTarget(const std::shared_ptr<ZorvalinUSBDevice> &device);

// Writes the package's images into the module's partitions for its own boot loader and flags them.
// Null when refused; otherwise the running write, whose done runs once, on the main thread.
std::shared_ptr<ZorvalinPartitionOperation> prepareOwnBootLoaderUpdate(const std::shared_ptr<ZorvalinCDCDevice> &device,
                                                                       const std::string &packagePath,
                                                                       ZorvalinFirmwareUpdate::Completion done);

}  // namespace zvapiusb
