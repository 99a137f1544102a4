#pragma once
// What the application delegate asks of the device and session engine at start-up and while it
// runs: the device manager (its creation starts module discovery) with its first device-list
// update, whether any module uploads, the device tab's screen, the storage cleaner and the
// firmware downloader.
//
// Every member has a do-nothing body, so ZVAppEngine itself is the engine of a program that has
// none: no module is tracked, nothing uploads, the device tab shows its sign-in placeholder.
// Every call is made on the main thread, in the order the members are declared.

#include "zvservices/cloud/ZVServiceProtocol.h"

#include <functional>
#include <memory>

namespace zvservices {

class ZVBaseViewController;
class ZVCredentialManagerProtocol;
class ZVLocalStoreControlProtocol;
class ZVPreferencesManagerProtocol;

class ZVAppEngine {
public:
    /// Gets each error of the first device-list update (on any thread).
    using DeviceListCompletion = std::function<void(const ZVServiceError &error)>;

    virtual ~ZVAppEngine() = default;

    /// Creates the device manager, which starts module discovery, and hands it the cloud client,
    /// the account store and the settings store (it keeps them weakly; the delegate owns them).
    virtual void createDeviceManager(const std::shared_ptr<ZVServiceProtocol> &service,
                                     const std::shared_ptr<ZVCredentialManagerProtocol> &credentialMgr,
                                     const std::shared_ptr<ZVPreferencesManagerProtocol> &prefMgr) {
        (void)service;
        (void)credentialMgr;
        (void)prefMgr;
    }
    /// The first device-list update after start. completion is called only with an error, for
    /// instance when looking up a stored session's user fails.
    virtual void updateDeviceList(DeviceListCompletion completion) { (void)completion; }

    /// The device manager as the Support tab uses it; empty while there is none.
    virtual std::weak_ptr<ZVLocalStoreControlProtocol> localStoreControl() { return {}; }
    /// Makes the device tab's screen (called once, when the tab is first selected); nullptr
    /// leaves the sign-in placeholder there.
    virtual ZVBaseViewController *makeZorvalinListViewController() { return nullptr; }

    /// Starts the storage cleaner: one clean at once, then one every hour.
    virtual void startStorageCleaner() {}
    /// Creates the firmware downloader with the settings store and fetches the firmware listing.
    virtual void downloadLatestFirmware(const std::shared_ptr<ZVPreferencesManagerProtocol> &prefMgr) { (void)prefMgr; }

    /// True while any module's device syncher runs an upload.
    virtual bool isSynching() { return false; }
};

}  // namespace zvservices
