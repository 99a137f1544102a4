#pragma once
// A discovery source for tests: the test plugs and unplugs modules (normally emulators' ptys)
// with chosen location ids; the handlers run on the calling thread.

#include "zvapiusb/transport/ModuleDiscovery.h"

#include <mutex>
#include <string>
#include <vector>

namespace zvtest {

class FakeModuleDiscovery final : public zvapiusb::ModuleDiscovery {
public:
    /// A normal-mode appearance on a pty path (key "fake <path>").
    static zvapiusb::DiscoveredModule normalModule(const std::string &path, uint32_t locationID);
    /// A boot-loader appearance on a socket or hidraw path.
    static zvapiusb::DiscoveredModule bootLoaderModule(const std::string &path, uint32_t locationID);

    void start(Handler appeared, Handler disappeared) override;
    void stop() override;
    std::vector<zvapiusb::DiscoveredModule> modules() const override;
    std::string name() const override { return "fake"; }

    /// Reports the appearance (now if started, else at start()).
    void plug(const zvapiusb::DiscoveredModule &module);
    /// Reports the disappearance of the entry with this key; false when it is not tracked.
    bool unplug(const std::string &key);

private:
    mutable std::mutex mutex_;
    std::vector<zvapiusb::DiscoveredModule> modules_;
    Handler appeared_, disappeared_;
    bool started_ = false;
};

}  // namespace zvtest
