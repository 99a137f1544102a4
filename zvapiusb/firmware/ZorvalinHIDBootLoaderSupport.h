#pragma once
// The registry's boot-loader side: appearances of modules in TI's USB boot loader go to a
// hidDeviceManager (which opens the hidraw node or the emulation socket), and each hidDevice it
// connects becomes a ZorvalinHIDDevice for the registry's hidZorvalins list. The program gives
// one to the registry it makes at start-up (setBootLoaderSupport), as does the shared registry's
// factory of a program that uses that one (setBootLoaderSupportFactory(create)).
//
// Threads: called by the registry on the thread that delivers the discovery events (the main
// thread); registerBSL on the thread that calls the registry's registerBSL.

#include "zvapiusb/device/ZorvalinUSBDeviceManager.h"
#include "zvapiusb/protocol/ZvApiExport.h"
#include "zvapiusb/transport/hidDeviceManager.h"

#include <memory>

namespace zvapiusb {

class ZVAPIUSB_EXPORT ZorvalinHIDBootLoaderSupport final
    : public ZorvalinBootLoaderSupport,
      public HidDeviceManagerDelegate,
      public std::enable_shared_from_this<ZorvalinHIDBootLoaderSupport> {
public:
    /// A support with its own hidDeviceManager matching 0x2047:0x0200.
    static std::shared_ptr<ZorvalinHIDBootLoaderSupport> create();
    const std::shared_ptr<hidDeviceManager> &manager() const { return manager_; }

    std::shared_ptr<ZorvalinHIDDevice> deviceForModule(const DiscoveredModule &module) override;
    void moduleDidDisappear(const DiscoveredModule &module, const std::shared_ptr<ZorvalinHIDDevice> &device) override;
    void registerBSL(const std::vector<std::shared_ptr<ZorvalinHIDDevice>> &listed,
                     const std::shared_ptr<ZorvalinHIDDevice> &chosen) override;

    void hidDeviceDidConnect(hidDeviceManager *manager, const std::shared_ptr<hidDevice> &device) override;
    void hidDeviceDidDisconnect(hidDeviceManager *manager, const std::shared_ptr<hidDevice> &device) override;

private:
    ZorvalinHIDBootLoaderSupport() = default;
    std::shared_ptr<hidDeviceManager> manager_;
    std::shared_ptr<hidDevice> connected_;  // set by the manager during deviceForModule
};

}  // namespace zvapiusb
