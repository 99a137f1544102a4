#include "zvapiusb/transport/hidDeviceManager.h"

#include "zvapiusb/transport/ZvLog.h"

#include <algorithm>
#include <cerrno>

namespace zvapiusb {

std::shared_ptr<hidDeviceManager> hidDeviceManager::manager() { return std::make_shared<hidDeviceManager>(); }

hidDeviceManager::hidDeviceManager() : opener_(&hidDeviceManager::openNode) {}

std::unique_ptr<HidTransport> hidDeviceManager::openNode(const DiscoveredModule &module) {
    // The failure is logged by the device, which knows whether it is tried again.
    if (module.node == ModuleNode::HidRaw)
        return openHidrawTransport(module.nodePath);
    if (module.node == ModuleNode::HidSocket)
        return connectSocketHidTransport(module.nodePath, {0, 64, 64});
    errno = ENOTTY;  // not a HID node
    return nullptr;
}

void hidDeviceManager::configureVendor(std::uint16_t vendorID, std::uint16_t productID) {
    std::vector<std::shared_ptr<hidDevice>> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(devices_);
        vendorID_ = vendorID;
        productID_ = productID;
    }
    zvLog("Looking for HID devices matching vendor ID=0x%x and product ID=0x%x", vendorID, productID);
}

std::uint16_t hidDeviceManager::vendorID() const {
    std::lock_guard lock(mutex_);
    return vendorID_;
}

std::uint16_t hidDeviceManager::productID() const {
    std::lock_guard lock(mutex_);
    return productID_;
}

void hidDeviceManager::subscribe(const std::shared_ptr<HidDeviceManagerDelegate> &delegate) {
    if (!delegate)
        return;
    std::lock_guard lock(mutex_);
    for (const auto &d : delegates_)
        if (d.lock() == delegate)
            return;
    delegates_.push_back(delegate);
}

void hidDeviceManager::unsubscribe(const std::shared_ptr<HidDeviceManagerDelegate> &delegate) {
    std::lock_guard lock(mutex_);
    std::erase_if(delegates_, [&](const std::weak_ptr<HidDeviceManagerDelegate> &d) {
        auto s = d.lock();
        return !s || s == delegate;
    });
}

std::vector<std::shared_ptr<HidDeviceManagerDelegate>> hidDeviceManager::delegates() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<HidDeviceManagerDelegate>> out;
    for (const auto &d : delegates_)
        if (auto s = d.lock())
            out.push_back(s);
    return out;
}

std::vector<std::shared_ptr<hidDevice>> hidDeviceManager::hidDevices() const {
    std::lock_guard lock(mutex_);
    return devices_;
}

void hidDeviceManager::setOpener(Opener opener) {
    std::lock_guard lock(mutex_);
    opener_ = std::move(opener);
}

void hidDeviceManager::setOpenRetry(NodeOpenRetry retry) {
    std::lock_guard lock(mutex_);
    openRetry_ = retry;
}

void hidDeviceManager::setReplyTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(mutex_);
    replyTimeout_ = timeout;
}

void hidDeviceManager::moduleAppeared(const DiscoveredModule &module) {
    Opener opener;
    NodeOpenRetry retry;
    std::optional<std::chrono::milliseconds> replyTimeout;
    {
        std::lock_guard lock(mutex_);
        if (module.mode != ModuleMode::BootLoader || module.vendorID != vendorID_ || module.productID != productID_)
            return;
        opener = opener_;
        retry = openRetry_;
        replyTimeout = replyTimeout_;
    }
    removeAt(module.locationID, {});  // a new match at a listed location replaces the listed device

    HidIdentity identity{module.locationID, module.vendorID,         module.productID, module.serial,
                         module.deviceName, module.manufacturerName, module.nodePath};
    // The node is opened on the device's own thread: listed now, open a moment later.
    auto device =
        opener ? std::make_shared<hidDevice>([opener, module] { return opener(module); }, std::move(identity), retry)
               : std::make_shared<hidDevice>(nullptr, std::move(identity));
    if (replyTimeout)
        device->setReplyTimeout(*replyTimeout);
    {
        std::lock_guard lock(mutex_);
        devices_.push_back(device);
    }
    for (const auto &d : delegates())
        d->hidDeviceDidConnect(this, device);
}

void hidDeviceManager::moduleDisappeared(const DiscoveredModule &module) {
    if (module.mode != ModuleMode::BootLoader)
        return;
    removeAt(module.locationID, module.nodePath);
}

void hidDeviceManager::removeAt(std::uint32_t locationID, const std::string &node) {
    std::shared_ptr<hidDevice> device;
    {
        std::lock_guard lock(mutex_);
        // The node that left when it is known: a replacement at the same location may be listed
        // already, and a late removal of the old node must not take it away.
        auto it = std::find_if(devices_.begin(), devices_.end(), [&](const std::shared_ptr<hidDevice> &d) {
            return node.empty() ? d->locationID() == locationID : d->identity().devnode == node;
        });
        if (it == devices_.end())
            return;
        device = *it;
        devices_.erase(it);
    }
    device->disconnected();  // the device's delegate first, the subscribers last
    for (const auto &d : delegates())
        d->hidDeviceDidDisconnect(this, device);
    device->close();
}

}  // namespace zvapiusb
