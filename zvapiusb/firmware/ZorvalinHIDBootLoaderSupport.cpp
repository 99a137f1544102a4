/*
 * Turns modules that appear in TI's USB boot loader into ZorvalinHIDDevice objects through one
 * hidDeviceManager, and chooses which of them is the registered boot-loader transport.
 * deviceForModule relies on the manager calling hidDeviceDidConnect during moduleAppeared, which
 * leaves the new hidDevice in connected_ for it to pick up.
 */
#include "zvapiusb/firmware/ZorvalinHIDBootLoaderSupport.h"

#include "zvapiusb/firmware/ZorvalinHIDDevice.h"

namespace zvapiusb {

// The constructor is private, so a support exists only inside a shared_ptr; subscribe is handed
// that shared_ptr, which is why the object is made before the manager is configured.
std::shared_ptr<ZorvalinHIDBootLoaderSupport> ZorvalinHIDBootLoaderSupport::create() {
    std::shared_ptr<ZorvalinHIDBootLoaderSupport> support(new ZorvalinHIDBootLoaderSupport());
    support->manager_ = hidDeviceManager::manager();
    support->manager_->configureVendor(kZorvalinVendorID, kZorvalinBootLoaderProductID);
    support->manager_->subscribe(support);
    return support;
}

// connected_ is cleared before and after the call, so a connect from an earlier call is never
// returned, and none is kept; when the manager reports no hidDevice, the result is null.
std::shared_ptr<ZorvalinHIDDevice> ZorvalinHIDBootLoaderSupport::deviceForModule(const DiscoveredModule &module) {
    // The manager reports the new hidDevice synchronously, on this thread.
    connected_.reset();
    manager_->moduleAppeared(module);
    auto hid = std::move(connected_);
    connected_.reset();
    return hid ? ZorvalinHIDDevice::ZorvalinHIDWithHIDDevice(hid) : nullptr;
}

void ZorvalinHIDBootLoaderSupport::moduleDidDisappear(const DiscoveredModule &module,
                                                      const std::shared_ptr<ZorvalinHIDDevice> &) {
    manager_->moduleDisappeared(module);
}

// Every listed device is unregistered before the chosen one is registered, so the chosen device is
// the only registered one among them; a null chosen leaves none registered.
void ZorvalinHIDBootLoaderSupport::registerBSL(const std::vector<std::shared_ptr<ZorvalinHIDDevice>> &listed,
                                               const std::shared_ptr<ZorvalinHIDDevice> &chosen) {
    for (const auto &d : listed)
        d->unregisterBSL();
    if (chosen)
        chosen->registerBSL();
}

void ZorvalinHIDBootLoaderSupport::hidDeviceDidConnect(hidDeviceManager *, const std::shared_ptr<hidDevice> &device) {
    connected_ = device;
}

void ZorvalinHIDBootLoaderSupport::hidDeviceDidDisconnect(hidDeviceManager *, const std::shared_ptr<hidDevice> &) {}

}  // namespace zvapiusb
