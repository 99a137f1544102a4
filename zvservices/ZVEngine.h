#pragma once
// The device and session engine as the application delegate sees it (ZVAppEngine): the device
// manager with its session storers and uploads, the storage cleaner and the firmware downloader.
// The Support tab reaches the device manager through localStoreControl(); the device tab is the
// device list (ZVZorvalinListViewController) over the device manager.
//
// Everything here runs on the main thread.

#include "zvservices/engine/ZVDeviceManager.h"
#include "zvservices/engine/ZVFirmwareDownloader.h"
#include "zvservices/ui/ZVAppEngine.h"
#include "zvservices/ui/ZVLocalStoreControlProtocol.h"

#include <memory>

namespace zvapiusb {
class ZorvalinUSBDeviceManager;
}

namespace zvservices {

class ZVEngine : public ZVAppEngine {
public:
    /// Makes nothing yet: the device manager and what it works with are made at start-up
    /// (createDeviceManager).
    ZVEngine();
    ~ZVEngine() override;

    void createDeviceManager(const std::shared_ptr<ZVServiceProtocol> &service,
                             const std::shared_ptr<ZVCredentialManagerProtocol> &credentialMgr,
                             const std::shared_ptr<ZVPreferencesManagerProtocol> &prefMgr) override;
    void updateDeviceList(DeviceListCompletion completion) override;
    std::weak_ptr<ZVLocalStoreControlProtocol> localStoreControl() override;
    ZVBaseViewController *makeZorvalinListViewController() override;
    void startStorageCleaner() override;
    void downloadLatestFirmware(const std::shared_ptr<ZVPreferencesManagerProtocol> &prefMgr) override;
    bool isSynching() override;

    const std::shared_ptr<ZVDeviceManager> &deviceManager() const { return deviceMgr_; }

private:
    class LocalStoreControl;

    /// What the device manager works with, each made here: see createDeviceManager.
    ZVDeviceManager::Options deviceManagerParts();

    std::unique_ptr<zvapiusb::ZorvalinUSBDeviceManager> registry_;  // goes after the device manager
    std::shared_ptr<ZVSessionRepositoryProtocol> repository_;
    std::shared_ptr<ZVDeviceManager> deviceMgr_;
    std::weak_ptr<ZVServiceProtocol> service_;
    std::weak_ptr<ZVCredentialManagerProtocol> credentialMgr_;
    std::weak_ptr<ZVPreferencesManagerProtocol> prefMgr_;
    std::shared_ptr<LocalStoreControl> localStoreControl_;
    std::shared_ptr<ZVFirmwareDownloader> firmwareDownloader_;
};

}  // namespace zvservices
