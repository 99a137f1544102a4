// What the firmware update needs of a device object, whichever mode the module is in, and the
// firmware entry points of the device objects.
//
// Threads: call these on the main thread. The update's delegate hears everything on the main
// thread (ZorvalinFirmwareUpdate); prepareOwnBootLoaderUpdate's `done` comes on the main thread; the
// Target's enterBSL and restart answer on the module's query thread.
#pragma once

#include "zvapiusb/device/ZorvalinUSBDevice.h"
#include "zvapiusb/firmware/ZorvalinFirmwareUpdate.h"
#include "zvapiusb/protocol/ZvApiExport.h"
#include "zvapiusb/protocol/ZvError.h"

#include <memory>

namespace zvapiusb {

class ZorvalinCDCDevice;

// A normal-mode module: its firmware revision, its "Enter BSL" and "Restart", and the writing of
// the package into its partitions (ZorvalinCDCPartitionChannel);
// a module in TI's boot loader: its location id only.
ZVAPIUSB_EXPORT ZorvalinFirmwareUpdate::Target firmwareUpdateTarget(const std::shared_ptr<ZorvalinUSBDevice> &device);

// Starts the shared update with this module (ZorvalinUSBDevice::flashFirmware answers whether this
// succeeded): why it did not start, or success (one completion follows). forcingTIBSL takes TI's
// boot loader even where the module's own one would do. A null device or an empty path is a
// programming error (std::invalid_argument).
[[nodiscard]] ZVAPIUSB_EXPORT ZvResult<void> flashFirmware(const std::shared_ptr<ZorvalinUSBDevice> &device,
                                                           const std::string &packagePath, bool forcingTIBSL,
                                                           std::shared_ptr<ZorvalinFirmwareUpdateProtocol> delegate);

// Writes the package's images into the module's partitions for its own boot loader and flags them:
// the running write, whose done runs once, on the main thread; or why it was refused.
[[nodiscard]] ZVAPIUSB_EXPORT ZvResult<std::shared_ptr<ZorvalinPartitionOperation>>
prepareOwnBootLoaderUpdate(const std::shared_ptr<ZorvalinCDCDevice> &device, const std::string &packagePath,
                           ZorvalinFirmwareUpdate::Completion done);

}  // namespace zvapiusb
