#include "zvapiusb/transport/cdcDevice.h"

#include "zvapiusb/transport/ZvLog.h"

#include <algorithm>
#include <cstdio>

namespace zvapiusb {

std::shared_ptr<cdcDevice> cdcDevice::cdcDeviceWithModule(const DiscoveredModule &module,
                                                          SerialConnect::Options options) {
    return cdcDeviceWithTransport(SerialConnect::serialConnectWithDeviceName(module.nodePath, options), module);
}

std::shared_ptr<cdcDevice> cdcDevice::cdcDeviceWithTransport(std::shared_ptr<SerialTransport> port,
                                                             const DiscoveredModule &identity) {
    if (!port)
        return nullptr;
    std::shared_ptr<cdcDevice> device(new cdcDevice(std::move(port), identity));
    if (!device->open())
        return nullptr;
    return device;
}

cdcDevice::cdcDevice(std::shared_ptr<SerialTransport> port, DiscoveredModule identity)
    : identity_(std::move(identity)), handle_(std::move(port)) {}

cdcDevice::~cdcDevice() { terminate(); }

bool cdcDevice::open() {
    std::shared_ptr<SerialTransport> port;
    uint64_t rate;
    {
        std::lock_guard lock(mutex_);
        port = handle_;
        rate = baudrate_;
    }
    if (!port)
        return false;
    port->setDelegate(weak_from_this());
    port->setBaudrate(int(rate));
    return port->activate();
}

void cdcDevice::terminate() {
    std::shared_ptr<SerialTransport> port;
    {
        std::lock_guard lock(mutex_);
        port.swap(handle_);
    }
    if (port) {
        port->setDelegate({});
        port->desactivate();
    }
}

void cdcDevice::tellDisconnected() {
    {
        std::lock_guard lock(mutex_);
        if (disconnectTold_)
            return;
        disconnectTold_ = true;
    }
    if (auto d = delegate())
        d->cdcDeviceDidDisconnect(*this);
}

void cdcDevice::disconnected() {
    tellDisconnected();
    terminate();
}

void cdcDevice::setBaudrate(uint64_t baudrate) {
    std::shared_ptr<SerialTransport> port;
    {
        std::lock_guard lock(mutex_);
        if (baudrate == baudrate_)
            return;
        baudrate_ = baudrate;
        port = handle_;
    }
    if (port) {
        port->desactivate();
        port->setBaudrate(int(baudrate));
        port->activate();
    }
}

uint64_t cdcDevice::baudrate() const {
    std::lock_guard lock(mutex_);
    return baudrate_;
}

std::shared_ptr<SerialTransport> cdcDevice::port() const {
    std::lock_guard lock(mutex_);
    return handle_;
}

int cdcDevice::sendSerialBytes(const uint8_t *bytes, std::size_t length) {
    const auto p = port();
    return p ? p->sendSerialBytes(bytes, length) : SerialWritePortGone;
}

bool cdcDevice::holdReading() {
    const auto p = port();
    return p && p->holdReading();
}

void cdcDevice::releaseReading() {
    if (const auto p = port())
        p->releaseReading();
}

HeldRead cdcDevice::readHeldNow(uint8_t *buffer, std::size_t capacity) {
    // The port stays alive for the call even when the cdcDevice is terminated meanwhile.
    const auto p = port();
    return p ? p->readHeldNow(buffer, capacity) : HeldRead{HeldRead::Closed, 0};
}

HeldRead cdcDevice::readHeldUntil(uint8_t *buffer, std::size_t capacity, int wakeFd,
                                  std::chrono::steady_clock::time_point deadline) {
    const auto p = port();
    return p ? p->readHeldUntil(buffer, capacity, wakeFd, deadline) : HeldRead{HeldRead::Closed, 0};
}

void cdcDevice::setDelegate(std::weak_ptr<cdcDeviceProtocol> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<cdcDeviceProtocol> cdcDevice::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

bool cdcDevice::opened() const {
    const auto p = port();
    return p && p->activated();
}

std::string cdcDevice::portPath() const { return identity_.nodePath; }

std::string cdcDevice::description() const {
    char text[512];
    std::snprintf(text, sizeof text, "%s (0x%x) serial %s from %s (0x%x) at 0x%x", identity_.deviceName.c_str(),
                  unsigned(identity_.productID), identity_.serial.c_str(), identity_.manufacturerName.c_str(),
                  unsigned(identity_.vendorID), unsigned(identity_.locationID));
    return text;
}

void cdcDevice::SerialConnectDidReceivedData(SerialTransport &, const uint8_t *bytes, std::size_t length) {
    if (auto d = delegate())
        d->cdcDeviceDidReceivedData(*this, bytes, length);
}

void cdcDevice::SerialConnectDidHangUp(SerialTransport &) { tellDisconnected(); }

// ---------------------------------------------------------------------------------------------

std::unique_ptr<cdcDeviceManager> cdcDeviceManager::manager() {
    return std::unique_ptr<cdcDeviceManager>(new cdcDeviceManager());
}

cdcDeviceManager::~cdcDeviceManager() { terminate(); }

void cdcDeviceManager::subscribe(cdcDeviceManagerProtocol *subscriber) {
    std::lock_guard lock(mutex_);
    if (subscriber && std::find(delegates_.begin(), delegates_.end(), subscriber) == delegates_.end())
        delegates_.push_back(subscriber);
}

void cdcDeviceManager::unsubscribe(cdcDeviceManagerProtocol *subscriber) {
    std::lock_guard lock(mutex_);
    delegates_.erase(std::remove(delegates_.begin(), delegates_.end(), subscriber), delegates_.end());
}

void cdcDeviceManager::configureVendor(int vendorID, int productID) {
    std::lock_guard lock(mutex_);
    if (configured_)
        zvLog("cdc manager already opened");
    vendorID_ = vendorID;
    productID_ = productID;
    configured_ = true;
    zvLog("Looking for CDC devices matching vendor ID=0x%x and product ID=0x%x", unsigned(vendorID),
          unsigned(productID));
}

void cdcDeviceManager::setPortOptions(SerialConnect::Options options) {
    std::lock_guard lock(mutex_);
    portOptions_ = options;
}

void cdcDeviceManager::moduleAppeared(const DiscoveredModule &module) {
    SerialConnect::Options options;
    {
        std::lock_guard lock(mutex_);
        if (!configured_ || module.mode != ModuleMode::Normal)
            return;
        if (module.vendorID != vendorID_ || module.productID != productID_)
            return;
        options = portOptions_;
    }
    auto device = cdcDevice::cdcDeviceWithModule(module, options);
    if (!device) {
        zvLogWarning("CDC Connection error - Critical error, could not open device iterator.");
        return;
    }
    std::vector<cdcDeviceManagerProtocol *> subscribers;
    {
        std::lock_guard lock(mutex_);
        devices_.push_back(device);
        subscribers = delegates_;
    }
    for (auto *s : subscribers)
        s->cdcDeviceDidConnect(*this, device);
}

void cdcDeviceManager::moduleDisappeared(const DiscoveredModule &module) {
    std::shared_ptr<cdcDevice> device;
    std::vector<cdcDeviceManagerProtocol *> subscribers;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(devices_.begin(), devices_.end(),
                               [&](const auto &d) { return d->module().key == module.key; });
        if (it == devices_.end()) {
            if (module.mode == ModuleMode::Normal)
                zvLog("CDC Disconnection error - Untracked device removed 0x%x !?!?!?", module.locationID);
            return;
        }
        device = *it;
        devices_.erase(it);
        subscribers = delegates_;
    }
    for (auto *s : subscribers)
        s->cdcDeviceDidDisconnect(*this, device);
    device->disconnected();
}

void cdcDeviceManager::terminate() {
    std::vector<std::shared_ptr<cdcDevice>> devices;
    {
        std::lock_guard lock(mutex_);
        configured_ = false;
        devices.swap(devices_);
    }
    for (auto &d : devices)
        d->terminate();
}

std::vector<std::shared_ptr<cdcDevice>> cdcDeviceManager::cdcDevices() const {
    std::lock_guard lock(mutex_);
    return devices_;
}

}  // namespace zvapiusb
