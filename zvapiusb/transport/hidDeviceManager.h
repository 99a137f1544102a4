// The boot-loader side of discovery: keeps one hidDevice for each module that appears in TI's USB
// boot loader (USB 0x2047:0x0200 by default) and tells its subscribers of each arrival and removal.
// Appearances come from the shared module discovery (ModuleDiscovery.h), which reports both modes;
// the registry hands the boot-loader ones to this manager. Runs on the thread that delivers them.
#pragma once

// Threads: subscribers are told on the thread that delivers the discovery events (the main
// thread), outside the manager's lock. The opener runs on each device's own thread (hidDevice), so
// that thread never waits for a node: a device is listed at once and opened() once its node is open.

#include "zvapiusb/protocol/ZvApiExport.h"
#include "zvapiusb/transport/HidTransport.h"
#include "zvapiusb/transport/ModuleDiscovery.h"
#include "zvapiusb/transport/NodeOpen.h"
#include "zvapiusb/transport/hidDevice.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zvapiusb {

class hidDeviceManager;

// A subscriber of the manager.
class ZVAPIUSB_EXPORT HidDeviceManagerDelegate {
public:
    virtual ~HidDeviceManagerDelegate() = default;
    virtual void hidDeviceDidConnect(hidDeviceManager *manager, const std::shared_ptr<hidDevice> &device) = 0;
    virtual void hidDeviceDidDisconnect(hidDeviceManager *manager, const std::shared_ptr<hidDevice> &device) = 0;
};

class ZVAPIUSB_EXPORT hidDeviceManager {
public:
    // Opens the node of an appearance; nullptr, with errno telling why, when it cannot be opened
    // (the device is listed anyway). Called on the device's own thread, perhaps more than once
    // while the failure may clear (NodeOpen.h).
    using Opener = std::function<std::unique_ptr<HidTransport>(const DiscoveredModule &)>;

    static std::shared_ptr<hidDeviceManager> manager();
    hidDeviceManager();

    // Sets the ids to match and empties the list (under the list's lock).
    void configureVendor(std::uint16_t vendorID, std::uint16_t productID);
    std::uint16_t vendorID() const;
    std::uint16_t productID() const;

    // Adding a present member or nothing does nothing; so does removing a non-member.
    void subscribe(const std::shared_ptr<HidDeviceManagerDelegate> &delegate);
    void unsubscribe(const std::shared_ptr<HidDeviceManagerDelegate> &delegate);
    std::vector<std::shared_ptr<HidDeviceManagerDelegate>> delegates() const;

    std::vector<std::shared_ptr<hidDevice>> hidDevices() const;

    // Discovery events. An appearance of another mode or other ids is ignored. A new appearance at
    // a location that is listed replaces the listed device (handled as removed first).
    void moduleAppeared(const DiscoveredModule &module);
    void moduleDisappeared(const DiscoveredModule &module);

    void setOpener(Opener opener);
    // How often a node that is busy for a moment is tried again.
    void setOpenRetry(NodeOpenRetry retry);
    // How long each device listed from now on waits for a report answering a command (the
    // device's own default until this is set). Tests lengthen it.
    void setReplyTimeout(std::chrono::milliseconds timeout);
    // The default opener: /dev/hidraw nodes, or SOCK_SEQPACKET sockets of emulated modules
    // (64-byte reports).
    static std::unique_ptr<HidTransport> openNode(const DiscoveredModule &module);

private:
    void removeAt(std::uint32_t locationID, const std::string &node);

    mutable std::mutex mutex_;
    std::uint16_t vendorID_ = 0;
    std::uint16_t productID_ = 0;
    std::vector<std::shared_ptr<hidDevice>> devices_;
    std::vector<std::weak_ptr<HidDeviceManagerDelegate>> delegates_;
    Opener opener_;
    NodeOpenRetry openRetry_;
    std::optional<std::chrono::milliseconds> replyTimeout_;
};

}  // namespace zvapiusb
