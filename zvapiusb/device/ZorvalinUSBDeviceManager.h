#pragma once
// The registry of plugged-in modules. It owns the discovery source and publishes two lists:
// cdcZorvalins (normal-mode device objects whose identity was read, in the order their identity
// arrived) and hidZorvalins (boot-loader device objects, in order of arrival).
//
// Rules:
//  - A normal-mode device object is held by the registry alone until its identity arrives; it is
//    listed only if the identity was read, its port is still open and its discovery entry is still
//    tracked, all checked under the registry lock. An unplug removes it from the waiting set
//    first, so a module unplugged while its identity is read is never listed.
//  - Observers are called on the thread that made the change, after the registry lock has been
//    let go, with a snapshot of the list that the change produced: additions to cdcZorvalins on
//    the adding device's worker thread; removals from cdcZorvalins and every change of
//    hidZorvalins on the thread that delivers discovery events (the main thread), as are the
//    calls of the ZorvalinBootLoaderSupport. An observer may call the registry (read the lists,
//    add or remove observers, even terminate it); a change it causes is delivered on its thread
//    right after it returns. Deliveries are serialised: every observer sees the lists change in
//    order and never an older list after a newer one (two changes made at the same moment may
//    reach it as one). An observer must not wait for another thread, which may be delivering.
//    Once unsetKVOObserver() has returned, the observer is not called again.
//  - Boot-loader devices are made, and registered with the boot-loader host layer, by the
//    ZorvalinBootLoaderSupport set on the registry: the firmware layer's ZorvalinHIDBootLoaderSupport
//    (hidDeviceManager and ZorvalinHIDDevice) in the program. A registry without one does not list
//    boot-loader appearances. This layer holds the boot-loader devices without knowing their class.
//  - No module's node is opened on the thread that delivers discovery events. A normal-mode node is
//    opened on a thread of its own (cdcDeviceManager), where the device object is then made; a
//    module unplugged before its node has opened gets no device object. A boot-loader device is
//    listed at once and opens its node on its own thread (hidDevice). A node that cannot be
//    opened is logged with its path and the reason (and, for a permission error, where the udev
//    rules are).

#include "zvapiusb/device/ZorvalinCDCDevice.h"
#include "zvapiusb/protocol/ZvApiExport.h"
#include "zvapiusb/transport/ModuleDiscovery.h"
#include "zvapiusb/transport/cdcDevice.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zvapiusb {

class ZorvalinHIDDevice;

/// What the registry needs from the boot-loader side.
class ZVAPIUSB_EXPORT ZorvalinBootLoaderSupport {
public:
    virtual ~ZorvalinBootLoaderSupport() = default;
    /// The device object of a boot-loader appearance (listed even when it could not be opened);
    /// nullptr leaves the appearance unlisted. Called on the main thread.
    virtual std::shared_ptr<ZorvalinHIDDevice> deviceForModule(const DiscoveredModule &module) = 0;
    /// The appearance has gone and its device (if it was listed) has left the list (main thread).
    virtual void moduleDidDisappear(const DiscoveredModule &module, const std::shared_ptr<ZorvalinHIDDevice> &device) {
        (void)module;
        (void)device;
    }
    /// Makes `chosen` (null: none) the one device the boot-loader host layer talks to: every
    /// device of `listed` is unregistered first, then `chosen` registered. On the caller's thread.
    virtual void registerBSL(const std::vector<std::shared_ptr<ZorvalinHIDDevice>> &listed,
                             const std::shared_ptr<ZorvalinHIDDevice> &chosen) = 0;
};

/// Observer of the registry's two lists; either member may be empty.
struct ZVAPIUSB_EXPORT ZorvalinUSBDeviceManagerObserver {
    std::function<void(const std::vector<std::shared_ptr<ZorvalinCDCDevice>> &)> cdcZorvalinsChanged;
    std::function<void(const std::vector<std::shared_ptr<ZorvalinHIDDevice>> &)> hidZorvalinsChanged;
};

struct ZVAPIUSB_EXPORT ZorvalinUSBDeviceManagerConfig {
    ZorvalinCDCDevice::Options deviceOptions;  ///< time-outs of the device objects (tests shorten them)
    SerialConnect::Options portOptions;        ///< open attempts, pauses, the open, write time-out
};

class ZVAPIUSB_EXPORT ZorvalinUSBDeviceManager : private cdcDeviceManagerProtocol {
public:
    using Config = ZorvalinUSBDeviceManagerConfig;

    /// The process-wide registry, made on first use (from the main thread) with the program's
    /// discovery source (makeModuleDiscovery) and the boot-loader support of the factory; without
    /// a factory it lists no boot-loader module (and logs so once).
    static ZorvalinUSBDeviceManager &sharedInstance();
    /// The factory sharedInstance() asks for its boot-loader support (the program sets it at
    /// start-up, before first use).
    static void setBootLoaderSupportFactory(std::function<std::shared_ptr<ZorvalinBootLoaderSupport>()> factory);

    /// A registry over a given source (tests); nothing happens until start(). Boot-loader
    /// appearances are listed once setBootLoaderSupport() has given it a support.
    explicit ZorvalinUSBDeviceManager(std::unique_ptr<ModuleDiscovery> discovery, Config config = {});
    ~ZorvalinUSBDeviceManager() override;
    ZorvalinUSBDeviceManager(const ZorvalinUSBDeviceManager &) = delete;
    ZorvalinUSBDeviceManager &operator=(const ZorvalinUSBDeviceManager &) = delete;

    void setBootLoaderSupport(std::shared_ptr<ZorvalinBootLoaderSupport> support);
    /// Starts discovery; the modules already present are handled before it returns.
    void start();

    /// Adds an observer; returns its token.
    int setupKVOObserver(ZorvalinUSBDeviceManagerObserver observer);
    /// Removes the observer; a delivery under way on another thread ends first.
    void unsetKVOObserver(int token);

    std::vector<std::shared_ptr<ZorvalinCDCDevice>> cdcZorvalins() const;
    std::vector<std::shared_ptr<ZorvalinHIDDevice>> hidZorvalins() const;

    /// Only `device` stays registered with the boot-loader host layer (through the support).
    void registerBSL(const std::shared_ptr<ZorvalinHIDDevice> &device);
    /// Terminates every listed normal-mode device and stops discovery. Returns once the port
    /// manager's opening threads have been joined and so has every thread of the library stopped
    /// on itself so far (ThreadJoiner.h); a device object still held keeps its worker, which its
    /// destructor joins.
    void terminate();

private:
    void moduleAppeared(const DiscoveredModule &module);
    void moduleDisappeared(const DiscoveredModule &module);
    void identityArrived(const std::shared_ptr<ZorvalinCDCDevice> &device,
                         const std::optional<ZorvalinInformations> &info);
    void cdcDeviceDidConnect(cdcDeviceManager &manager, const std::shared_ptr<cdcDevice> &device) override;
    void cdcDeviceDidDisconnect(cdcDeviceManager &manager, const std::shared_ptr<cdcDevice> &device) override;
    /// One change of a list, to be delivered to the observers: the list it produced.
    struct Change {
        bool cdc = true;
        uint64_t version = 0;
        std::vector<std::shared_ptr<ZorvalinCDCDevice>> cdcList;
        std::vector<std::shared_ptr<ZorvalinHIDDevice>> hidList;
    };
    /// Store a new list (registry lock held) and return the change to publish once it is let go.
    Change setCdcZorvalins(std::vector<std::shared_ptr<ZorvalinCDCDevice>> list);
    Change setHidZorvalins(std::vector<std::shared_ptr<ZorvalinHIDDevice>> list);
    /// Delivers changes to the observers (registry lock not held).
    void publish(std::vector<Change> changes);
    void deliver(const Change &change);

    struct Alive;
    std::shared_ptr<Alive> alive_;  // lets device callbacks outlive a destroyed registry safely
    mutable std::mutex lock_;       // the registry lock: lists, tables, observers; never held while calling out
    std::mutex deliveryMutex_;      // one delivery at a time
    std::atomic<std::thread::id> deliveringThread_{};
    std::vector<Change> nested_;  // changes made by observers, delivered after them (delivering thread only)
    uint64_t cdcVersion_ = 0, hidVersion_ = 0, cdcDelivered_ = 0, hidDelivered_ = 0;
    std::unique_ptr<ModuleDiscovery> discovery_;
    std::unique_ptr<cdcDeviceManager> cdcManager_;
    std::shared_ptr<ZorvalinBootLoaderSupport> bootLoader_;
    Config config_;
    std::vector<std::shared_ptr<ZorvalinCDCDevice>> cdcZorvalins_;
    std::vector<std::shared_ptr<ZorvalinHIDDevice>> hidZorvalins_;
    struct ListedBootLoader {
        uint32_t locationID = 0;
        std::shared_ptr<ZorvalinHIDDevice> device;
    };
    std::map<std::string, ListedBootLoader> hidByKey_;
    std::map<const cdcDevice *, std::shared_ptr<ZorvalinCDCDevice>> awaitingIdentity_;
    /// Every device object made here and not gone yet, listed or not (one whose identity failed is
    /// dropped, its worker running until its port closes): terminate() ends them all and waits.
    std::vector<std::weak_ptr<ZorvalinCDCDevice>> made_;
    std::map<int, ZorvalinUSBDeviceManagerObserver> observers_;
    int nextToken_ = 1;
};

}  // namespace zvapiusb
