// The firmware entry points of the device objects, and what the firmware update needs of each kind.
#include "zvapiusb/firmware/ZorvalinUSBDeviceFirmware.h"

#include "zvapiusb/device/ZorvalinCDCDevice.h"
#include "zvapiusb/firmware/ZorvalinCDCPartitionChannel.h"
#include "zvapiusb/firmware/ZorvalinHIDDevice.h"
#include "zvapiusb/firmware/ZvFirmwareError.h"

#include <stdexcept>

namespace zvapiusb {

namespace {

// Adapts a firmware-update completion to the device callback's shape. The device pointer is
// ignored, and the reply's status goes through resultOfStatus: 0 becomes success and any other
// value a device-domain error with an empty context.
ZorvalinCallback<void> statusOnly(ZorvalinFirmwareUpdate::Completion done) {
    return [done = std::move(done)](const std::shared_ptr<ZorvalinCDCDevice> &, const ZorvalinResult<void> &r) {
        done(resultOfStatus(r.status, {}));
    };
}

// The shared_ptr of a device object from the object itself.
std::shared_ptr<ZorvalinUSBDevice> sharedDevice(ZorvalinUSBDevice *device) {
    // Only the CDC and HID classes are tried, and each gives back its own shared_ptr through
    // shared_from_this, which requires that the object is already owned by one. Any other class
    // yields null, which flashFirmware rejects with std::invalid_argument.
    if (auto *cdc = dynamic_cast<ZorvalinCDCDevice *>(device))
        return cdc->shared_from_this();
    if (auto *hid = dynamic_cast<ZorvalinHIDDevice *>(device))
        return hid->shared_from_this();
    return nullptr;
}

}  // namespace

// A null device gives a default Target. A device that is not a CDC device is treated as being in
// TI's boot loader, so only locationID and device are filled in and normalMode is left unset.
ZorvalinFirmwareUpdate::Target firmwareUpdateTarget(const std::shared_ptr<ZorvalinUSBDevice> &device) {
    ZorvalinFirmwareUpdate::Target target;
    if (!device)
        return target;
    target.locationID = device->locationID();
    target.device = device;
    auto cdc = std::dynamic_pointer_cast<ZorvalinCDCDevice>(device);
    if (!cdc)
        return target;  // already in TI's boot loader
    target.normalMode = true;
    if (const auto info = cdc->deviceInformations())
        target.fwRevision = info->fwRevision();
    // The closures hold a weak pointer, so the Target does not keep a departed module alive. Once
    // it is gone, enterBSL and restart return false without calling done, and
    // prepareFirmwareUpdate returns a device-not-connected error.
    std::weak_ptr<ZorvalinCDCDevice> weak = cdc;
    target.enterBSL = [weak](ZorvalinFirmwareUpdate::Completion done) {
        auto d = weak.lock();
        return d && d->enterBSLAndNotify(statusOnly(std::move(done)));
    };
    target.restart = [weak](ZorvalinFirmwareUpdate::Completion done) {
        auto d = weak.lock();
        return d && d->restartAndNotify(statusOnly(std::move(done)));
    };
    target.prepareFirmwareUpdate = [weak](const std::string &path, ZorvalinFirmwareUpdate::Completion done) {
        auto d = weak.lock();
        if (!d)
            return ZvResult<std::shared_ptr<ZorvalinPartitionOperation>>(
                deviceError(ZorvalinErrorDeviceNotConnected, "writing the partitions of a module that has gone"));
        return prepareOwnBootLoaderUpdate(d, path, std::move(done));
    };
    return target;
}

// The check throws before anything reaches the shared update. forcingTIBSL is passed inverted as
// flashDevice's third argument, together with a Target built from the device.
ZvResult<void> flashFirmware(const std::shared_ptr<ZorvalinUSBDevice> &device, const std::string &packagePath,
                             bool forcingTIBSL, std::shared_ptr<ZorvalinFirmwareUpdateProtocol> delegate) {
    if (!device || packagePath.empty())
        throw std::invalid_argument("Need a file and a device...");
    return ZorvalinFirmwareUpdate::sharedInstance().flashDevice(firmwareUpdateTarget(device), packagePath,
                                                                !forcingTIBSL, std::move(delegate));
}

// This form never forces TI's boot loader.
bool ZorvalinUSBDevice::flashFirmware(const std::string &packagePath,
                                      std::shared_ptr<ZorvalinFirmwareUpdateProtocol> delegate) {
    return flashFirmware(packagePath, false, std::move(delegate));
}

bool ZorvalinUSBDevice::flashFirmware(const std::string &packagePath, bool forcingTIBSL,
                                      std::shared_ptr<ZorvalinFirmwareUpdateProtocol> delegate) {
    // The zvapiusb:: qualifier picks the free function rather than this member overload. The
    // result is reduced to a bool, so callers of the member lose the error's detail.
    return zvapiusb::flashFirmware(sharedDevice(this), packagePath, forcingTIBSL, std::move(delegate)).ok();
}

// Only forwards to ZorvalinCDCPartitionChannel, keeping the partition channel out of the Target's
// closures.
ZvResult<std::shared_ptr<ZorvalinPartitionOperation>>
prepareOwnBootLoaderUpdate(const std::shared_ptr<ZorvalinCDCDevice> &device, const std::string &packagePath,
                           ZorvalinFirmwareUpdate::Completion done) {
    return ZorvalinCDCPartitionChannel::prepareFirmwareUpdate(device, packagePath, std::move(done));
}

}  // namespace zvapiusb
