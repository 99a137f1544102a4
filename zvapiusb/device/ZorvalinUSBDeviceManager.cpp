#include "zvapiusb/device/ZorvalinUSBDeviceManager.h"

#include "zvapiusb/transport/ThreadJoiner.h"
#include "zvapiusb/transport/ZvLog.h"

#include <algorithm>

namespace zvapiusb {

struct ZorvalinUSBDeviceManager::Alive {
    std::mutex mutex;
    ZorvalinUSBDeviceManager *registry = nullptr;
};

namespace {
std::mutex &factoryMutex() {
    static std::mutex m;
    return m;
}
std::function<std::shared_ptr<ZorvalinBootLoaderSupport>()> &supportFactory() {
    static std::function<std::shared_ptr<ZorvalinBootLoaderSupport>()> f;
    return f;
}
}  // namespace

ZorvalinUSBDeviceManager &ZorvalinUSBDeviceManager::sharedInstance() {
    static ZorvalinUSBDeviceManager *instance = [] {
        auto *registry = new ZorvalinUSBDeviceManager(makeModuleDiscovery());
        std::function<std::shared_ptr<ZorvalinBootLoaderSupport>()> factory;
        {
            std::lock_guard lock(factoryMutex());
            factory = supportFactory();
        }
        if (factory)
            registry->setBootLoaderSupport(factory());
        else
            zvLogWarning("No boot-loader support is set: modules in TI's boot loader are not listed");
        registry->start();
        return registry;
    }();
    return *instance;
}

void ZorvalinUSBDeviceManager::setBootLoaderSupportFactory(
    std::function<std::shared_ptr<ZorvalinBootLoaderSupport>()> factory) {
    std::lock_guard lock(factoryMutex());
    supportFactory() = std::move(factory);
}

ZorvalinUSBDeviceManager::ZorvalinUSBDeviceManager(std::unique_ptr<ModuleDiscovery> discovery, Config config)
    : alive_(std::make_shared<Alive>()), discovery_(std::move(discovery)), cdcManager_(cdcDeviceManager::manager()),
      config_(std::move(config)) {
    alive_->registry = this;
    cdcManager_->subscribe(this);
    cdcManager_->configureVendor(kZorvalinVendorID, kZorvalinNormalProductID);
    cdcManager_->setPortOptions(config_.portOptions);
}

ZorvalinUSBDeviceManager::~ZorvalinUSBDeviceManager() {
    {
        std::lock_guard lock(alive_->mutex);
        alive_->registry = nullptr;
    }
    terminate();
}

void ZorvalinUSBDeviceManager::setBootLoaderSupport(std::shared_ptr<ZorvalinBootLoaderSupport> support) {
    std::lock_guard lock(lock_);
    bootLoader_ = std::move(support);
}

void ZorvalinUSBDeviceManager::start() {
    if (!discovery_)
        return;
    zvLog("Module discovery: %s", discovery_->name().c_str());
    discovery_->start([this](const DiscoveredModule &m) { moduleAppeared(m); },
                      [this](const DiscoveredModule &m) { moduleDisappeared(m); });
}

int ZorvalinUSBDeviceManager::setupKVOObserver(ZorvalinUSBDeviceManagerObserver observer) {
    std::lock_guard lock(lock_);
    int token = nextToken_++;
    observers_[token] = std::move(observer);
    return token;
}

void ZorvalinUSBDeviceManager::unsetKVOObserver(int token) {
    {
        std::lock_guard lock(lock_);
        observers_.erase(token);
    }
    // A delivery under way on another thread may still be calling it: let it end.
    if (deliveringThread_.load() != std::this_thread::get_id()) {
        std::lock_guard delivery(deliveryMutex_);
    }
}

std::vector<std::shared_ptr<ZorvalinCDCDevice>> ZorvalinUSBDeviceManager::cdcZorvalins() const {
    std::lock_guard lock(lock_);
    return cdcZorvalins_;
}

std::vector<std::shared_ptr<ZorvalinHIDDevice>> ZorvalinUSBDeviceManager::hidZorvalins() const {
    std::lock_guard lock(lock_);
    return hidZorvalins_;
}

ZorvalinUSBDeviceManager::Change
ZorvalinUSBDeviceManager::setCdcZorvalins(std::vector<std::shared_ptr<ZorvalinCDCDevice>> list) {
    cdcZorvalins_ = std::move(list);
    Change change;
    change.cdc = true;
    change.version = ++cdcVersion_;
    change.cdcList = cdcZorvalins_;
    return change;
}

ZorvalinUSBDeviceManager::Change
ZorvalinUSBDeviceManager::setHidZorvalins(std::vector<std::shared_ptr<ZorvalinHIDDevice>> list) {
    hidZorvalins_ = std::move(list);
    Change change;
    change.cdc = false;
    change.version = ++hidVersion_;
    change.hidList = hidZorvalins_;
    return change;
}

void ZorvalinUSBDeviceManager::publish(std::vector<Change> changes) {
    if (changes.empty())
        return;
    if (deliveringThread_.load() == std::this_thread::get_id()) {
        // Made by an observer: delivered by the same thread once that observer has returned.
        for (auto &c : changes)
            nested_.push_back(std::move(c));
        return;
    }
    std::lock_guard delivery(deliveryMutex_);
    deliveringThread_ = std::this_thread::get_id();
    for (const auto &c : changes)
        deliver(c);
    while (!nested_.empty()) {
        Change c = std::move(nested_.front());
        nested_.erase(nested_.begin());
        deliver(c);
    }
    deliveringThread_ = std::thread::id();
}

void ZorvalinUSBDeviceManager::deliver(const Change &change) {
    std::vector<ZorvalinUSBDeviceManagerObserver> observers;
    {
        std::lock_guard lock(lock_);
        uint64_t &delivered = change.cdc ? cdcDelivered_ : hidDelivered_;
        if (change.version < delivered)
            return;  // a newer list has been delivered already
        delivered = change.version;
        for (const auto &[token, observer] : observers_)
            observers.push_back(observer);
    }
    for (const auto &observer : observers) {
        if (change.cdc && observer.cdcZorvalinsChanged)
            observer.cdcZorvalinsChanged(change.cdcList);
        else if (!change.cdc && observer.hidZorvalinsChanged)
            observer.hidZorvalinsChanged(change.hidList);
    }
}

void ZorvalinUSBDeviceManager::moduleAppeared(const DiscoveredModule &module) {
    if (module.mode == ModuleMode::Normal) {
        cdcManager_->moduleAppeared(module);
        return;
    }
    std::shared_ptr<ZorvalinBootLoaderSupport> support;
    {
        std::lock_guard lock(lock_);
        support = bootLoader_;
    }
    auto device = support ? support->deviceForModule(module) : nullptr;
    if (!device)
        return;
    std::vector<Change> changes;
    {
        std::lock_guard lock(lock_);
        auto list = hidZorvalins_;
        // A new appearance at the same location replaces the old one.
        for (auto it = hidByKey_.begin(); it != hidByKey_.end();) {
            if (it->second.locationID == module.locationID) {
                list.erase(std::remove(list.begin(), list.end(), it->second.device), list.end());
                it = hidByKey_.erase(it);
            } else {
                ++it;
            }
        }
        hidByKey_[module.key] = {module.locationID, device};
        list.push_back(device);
        changes.push_back(setHidZorvalins(std::move(list)));
    }
    publish(std::move(changes));
}

void ZorvalinUSBDeviceManager::moduleDisappeared(const DiscoveredModule &module) {
    if (module.mode == ModuleMode::Normal) {
        cdcManager_->moduleDisappeared(module);
        return;
    }
    std::shared_ptr<ZorvalinHIDDevice> device;
    std::shared_ptr<ZorvalinBootLoaderSupport> support;
    std::vector<Change> changes;
    {
        std::lock_guard lock(lock_);
        support = bootLoader_;
        auto it = hidByKey_.find(module.key);
        if (it != hidByKey_.end()) {
            device = it->second.device;
            hidByKey_.erase(it);
            auto list = hidZorvalins_;
            list.erase(std::remove(list.begin(), list.end(), device), list.end());
            changes.push_back(setHidZorvalins(std::move(list)));
        }
    }
    publish(std::move(changes));
    if (support)
        support->moduleDidDisappear(module, device);
}

void ZorvalinUSBDeviceManager::cdcDeviceDidConnect(cdcDeviceManager &, const std::shared_ptr<cdcDevice> &port) {
    ZorvalinCDCDevice::Options options = config_.deviceOptions;
    std::weak_ptr<Alive> alive = alive_;
    options.identityObserver = [alive](const std::shared_ptr<ZorvalinCDCDevice> &device,
                                       const std::optional<ZorvalinInformations> &info) {
        auto a = alive.lock();
        if (!a)
            return;
        std::lock_guard lock(a->mutex);
        if (a->registry)
            a->registry->identityArrived(device, info);
    };
    // Held under the registry lock from creation: the identity cannot be handled before the
    // device is in the waiting set.
    std::lock_guard lock(lock_);
    auto device = ZorvalinCDCDevice::ZorvalinCDCDeviceWithCDCDevice(port, std::move(options));
    awaitingIdentity_[port.get()] = device;
    std::erase_if(made_, [](const auto &made) { return made.expired(); });
    made_.push_back(device);
}

void ZorvalinUSBDeviceManager::identityArrived(const std::shared_ptr<ZorvalinCDCDevice> &device,
                                               const std::optional<ZorvalinInformations> &info) {
    std::vector<Change> changes;
    {
        std::lock_guard lock(lock_);
        auto it = std::find_if(awaitingIdentity_.begin(), awaitingIdentity_.end(),
                               [&](const auto &entry) { return entry.second == device; });
        if (it == awaitingIdentity_.end())
            return;  // unplugged meanwhile: never listed
        awaitingIdentity_.erase(it);
        if (!info || !device->connected())
            return;  // dropped; its port closes when the module is unplugged
        auto list = cdcZorvalins_;
        list.push_back(device);
        changes.push_back(setCdcZorvalins(std::move(list)));
    }
    publish(std::move(changes));
}

void ZorvalinUSBDeviceManager::cdcDeviceDidDisconnect(cdcDeviceManager &, const std::shared_ptr<cdcDevice> &port) {
    std::shared_ptr<ZorvalinCDCDevice> waiting;
    std::vector<Change> changes;
    {
        std::lock_guard lock(lock_);
        auto w = awaitingIdentity_.find(port.get());
        if (w != awaitingIdentity_.end()) {
            waiting = w->second;  // released below, outside the lock
            awaitingIdentity_.erase(w);
        }
        auto it = std::find_if(cdcZorvalins_.begin(), cdcZorvalins_.end(), [&](const auto &d) {
            return d->locationID() == int32_t(port->locationID()) && d->portPath() == port->portPath();
        });
        if (it != cdcZorvalins_.end()) {
            auto list = cdcZorvalins_;
            list.erase(list.begin() + (it - cdcZorvalins_.begin()));
            changes.push_back(setCdcZorvalins(std::move(list)));
        }
    }
    publish(std::move(changes));
    // The port itself tells the device object right after this, which closes it.
}

void ZorvalinUSBDeviceManager::registerBSL(const std::shared_ptr<ZorvalinHIDDevice> &device) {
    std::shared_ptr<ZorvalinBootLoaderSupport> support;
    std::vector<std::shared_ptr<ZorvalinHIDDevice>> listed;
    {
        std::lock_guard lock(lock_);
        support = bootLoader_;
        listed = hidZorvalins_;
    }
    // Every listed device came from a support; without one nothing is listed or registered.
    if (support)
        support->registerBSL(listed, device);
}

void ZorvalinUSBDeviceManager::terminate() {
    // Nothing new arrives first: a port's connection is told on its opening thread, and
    // cdcManager_->terminate() returns once every connection in progress has been told, so no
    // device object is made after the lists below are taken.
    if (discovery_)
        discovery_->stop();
    cdcManager_->unsubscribe(this);
    cdcManager_->terminate();
    // Every device object made here ends before this returns, listed, awaiting its identity or
    // dropped after a failed one: none of their workers is left running (or unjoined) when the
    // process exits after it.
    std::vector<std::shared_ptr<ZorvalinCDCDevice>> made;
    std::vector<Change> changes;
    {
        std::lock_guard lock(lock_);
        // Held here first, so that none of them goes while the lock is held.
        for (const auto &weak : made_)
            if (auto d = weak.lock())
                made.push_back(std::move(d));
        made_.clear();
        awaitingIdentity_.clear();
        if (!cdcZorvalins_.empty())
            changes.push_back(setCdcZorvalins({}));
    }
    publish(std::move(changes));
    for (auto &d : made)
        d->terminate();
    for (auto &d : made) {
        // On a device's own worker (terminated from its callback) there is nothing to wait for:
        // that worker ends once the callback returns, and the library's joiner takes it.
        if (!d->waitUntilClosed(std::chrono::seconds(10)) && !d->isOwnWorkerThread())
            zvLogWarning("The worker of the module at 0x%X did not end within 10 s of its port closing",
                         unsigned(d->locationID()));
    }
    made.clear();
    // A thread stopped on itself so far (a device object gone on its worker) has been joined too.
    ThreadJoiner::joinHandedOver();
}

}  // namespace zvapiusb
