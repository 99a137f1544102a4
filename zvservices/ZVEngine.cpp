#include "zvservices/ZVEngine.h"

#include "zvservices/engine/SleepManager.h"
#include "zvservices/engine/ZVEngineThreads.h"
#include "zvservices/engine/ZVReachability.h"
#include "zvservices/engine/ZVSessionFileRepository.h"
#include "zvservices/engine/ZVStorageCleaner.h"
#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/ui/ZVZorvalinListViewController.h"

#include "zvapiusb/device/ZorvalinUSBDeviceManager.h"
#include "zvapiusb/firmware/ZorvalinFirmwareUpdate.h"
#include "zvapiusb/firmware/ZorvalinHIDBootLoaderSupport.h"
#include "zvapiusb/transport/ModuleDiscovery.h"

namespace zvservices {

// The Support tab's view of the device manager (held weakly: the engine owns the manager).
class ZVEngine::LocalStoreControl : public ZVLocalStoreControlProtocol {
public:
    explicit LocalStoreControl(std::weak_ptr<ZVDeviceManager> manager) : manager_(std::move(manager)) {}

    bool isAnyDeviceConnected() override {
        const auto manager = manager_.lock();
        return manager && manager->isAnyDeviceConnected();
    }
    bool isSynching() override {
        const auto manager = manager_.lock();
        return manager && manager->isSynching();
    }
    bool isStoring() override {
        const auto manager = manager_.lock();
        return manager && manager->isStoringSessions();
    }
    void deleteAllSessionsInfo(DeleteHandler handler) override {
        ZVRunOnWorker([handler = std::move(handler)] {
            ZVStoreError error;
            ZVSessionFileRepository().deleteAllSessionsInfo(&error);
            const zvapiusb::ZvResult<void> result = error ? zvapiusb::ZvResult<void>(*error) : zvapiusb::ZvResult<void>();
            ZVRunOnMainThread([handler, result] { handler(result); });
        });
    }
    void removeAllSessionsFromDevices() override {
        if (const auto manager = manager_.lock())
            for (const auto &record : manager->getDevices())
                record->sessions().clear();
    }
    void cleanStorage() override { ZVStorageCleaner::sharedInstance().clean(); }

private:
    std::weak_ptr<ZVDeviceManager> manager_;
};

ZVEngine::ZVEngine(ZVDeviceManager::Options options) : options_(std::move(options)) {}

ZVEngine::~ZVEngine() {
    deviceMgr_.reset();
    if (registry_)  // the shared firmware update no longer looks in a registry that goes now
        zvapiusb::ZorvalinFirmwareUpdate::setSharedEnvironment({});
}

void ZVEngine::createDeviceManager(const std::shared_ptr<ZVServiceProtocol> &service,
                                   const std::shared_ptr<ZVCredentialManagerProtocol> &credentialMgr,
                                   const std::shared_ptr<ZVPreferencesManagerProtocol> &prefMgr) {
    // The process's shared objects that the device manager works with are made here, at start-up.
    if (!options_.registry) {
        registry_ = std::make_unique<zvapiusb::ZorvalinUSBDeviceManager>(zvapiusb::makeModuleDiscovery());
        registry_->setBootLoaderSupport(zvapiusb::ZorvalinHIDBootLoaderSupport::create());
        auto *registry = registry_.get();
        zvapiusb::ZorvalinFirmwareUpdate::setSharedEnvironment(
            {[registry] { return registry->hidZorvalins(); },
             [registry](const std::shared_ptr<zvapiusb::ZorvalinHIDDevice> &device) { registry->registerBSL(device); }});
        registry_->start();
        options_.registry = registry;
    }
    if (!options_.keepAwake && !options_.sleepManager)
        options_.sleepManager = SleepManager::sharedInstance();
    if (!options_.reachability)
        options_.reachability = ZVReachability::shared();
    deviceMgr_ = ZVDeviceManager::create(options_);
    deviceMgr_->setService(service);
    deviceMgr_->setCredMgr(credentialMgr);
    deviceMgr_->setPrefMgr(prefMgr);
    localStoreControl_ = std::make_shared<LocalStoreControl>(deviceMgr_);
    service_ = service;
    credentialMgr_ = credentialMgr;
    prefMgr_ = prefMgr;
}

void ZVEngine::updateDeviceList(DeviceListCompletion completion) {
    if (!deviceMgr_)
        return;
    deviceMgr_->updateDeviceList([completion = std::move(completion)](const zvapiusb::ZvError &error) {
        if (completion)
            completion(ZVServiceError(error));
    });
}

std::weak_ptr<ZVLocalStoreControlProtocol> ZVEngine::localStoreControl() { return localStoreControl_; }

ZVBaseViewController *ZVEngine::makeZorvalinListViewController() {
    auto *list = new ZVZorvalinListViewController;
    list->setService(service_);
    list->setCredentialMgr(credentialMgr_);
    list->setPrefMgr(prefMgr_);
    list->setDeviceMgr(deviceMgr_);
    return list;
}

void ZVEngine::startStorageCleaner() { ZVStorageCleaner::sharedInstance().startCleaning(); }

void ZVEngine::downloadLatestFirmware(const std::shared_ptr<ZVPreferencesManagerProtocol> &prefMgr) {
    firmwareDownloader_ = ZVFirmwareDownloader::create();
    firmwareDownloader_->setPrefMgr(prefMgr);
    firmwareDownloader_->download([](const ZVFirmwareDownloadReport &report) {
        if (!report.error.isEmpty())
            ZVLOG("Firmware download: %s", qPrintable(report.error));
        for (const QString &name : report.kept)
            ZVLOG("Firmware package downloaded: %s", qPrintable(name));
    });
}

bool ZVEngine::isSynching() { return deviceMgr_ && deviceMgr_->isSynching(); }

} // namespace zvservices
