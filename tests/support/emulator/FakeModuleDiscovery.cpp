/*
 * Keeps a list of test-supplied module descriptions and reports them to the handlers given to
 * start. plug and unplug change the list and notify only while started. Handlers are copied under
 * the mutex and called after it is released, so a handler may call back into this object.
 */
#include "tests/support/emulator/FakeModuleDiscovery.h"

#include <algorithm>

namespace zvtest {

using zvapiusb::DiscoveredModule;

// The key is "fake " plus the path; unplug finds entries by that key.
DiscoveredModule FakeModuleDiscovery::normalModule(const std::string &path, uint32_t locationID) {
    DiscoveredModule m;
    m.mode = zvapiusb::ModuleMode::Normal;
    m.node = zvapiusb::ModuleNode::SerialPort;
    m.key = "fake " + path;
    m.nodePath = path;
    m.locationID = locationID;
    m.vendorID = zvapiusb::kZorvalinVendorID;
    m.productID = zvapiusb::kZorvalinNormalProductID;
    m.deviceName = "Emulated module";
    m.manufacturerName = "Emulation";
    return m;
}

// Same key and location as a normal module, so a test can swap one appearance for the other under
// one key.
DiscoveredModule FakeModuleDiscovery::bootLoaderModule(const std::string &path, uint32_t locationID) {
    DiscoveredModule m = normalModule(path, locationID);
    m.mode = zvapiusb::ModuleMode::BootLoader;
    m.node = zvapiusb::ModuleNode::HidSocket;
    m.productID = zvapiusb::kZorvalinBootLoaderProductID;
    return m;
}

// Modules plugged before start are announced here, in plug order, on the caller's thread.
void FakeModuleDiscovery::start(Handler appeared, Handler disappeared) {
    std::vector<DiscoveredModule> present;
    {
        std::lock_guard lock(mutex_);
        appeared_ = std::move(appeared);
        disappeared_ = std::move(disappeared);
        started_ = true;
        present = modules_;
    }
    for (const auto &m : present)
        if (appeared_)
            appeared_(m);
}

void FakeModuleDiscovery::stop() {
    std::lock_guard lock(mutex_);
    started_ = false;
    appeared_ = nullptr;
    disappeared_ = nullptr;
}

std::vector<DiscoveredModule> FakeModuleDiscovery::modules() const {
    std::lock_guard lock(mutex_);
    return modules_;
}

// Duplicates are kept: plugging the same key twice stores two entries.
void FakeModuleDiscovery::plug(const DiscoveredModule &module) {
    Handler appeared;
    {
        std::lock_guard lock(mutex_);
        modules_.push_back(module);
        if (started_)
            appeared = appeared_;
    }
    if (appeared)
        appeared(module);
}

// Only the first entry with the key is removed; after stop the list still changes but no handler
// runs.
bool FakeModuleDiscovery::unplug(const std::string &key) {
    DiscoveredModule module;
    Handler disappeared;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(modules_.begin(), modules_.end(), [&](const auto &m) { return m.key == key; });
        if (it == modules_.end())
            return false;
        module = *it;
        modules_.erase(it);
        if (started_)
            disappeared = disappeared_;
    }
    if (disappeared)
        disappeared(module);
    return true;
}

}  // namespace zvtest
