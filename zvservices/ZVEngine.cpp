#include "zvservices/ZVEngine.h"

#include "zvservices/cloud/ZVDataLookup.h"
#include "zvservices/engine/SleepManager.h"
#include "zvservices/engine/ZVDeviceInformationManager.h"
#include "zvservices/engine/ZVEngineThreads.h"
#include "zvservices/engine/ZVReachability.h"
#include "zvservices/engine/ZVSessionFileRepository.h"
#include "zvservices/engine/ZVSessionStatusInquirer.h"
#include "zvservices/engine/ZVSessionStorer.h"
#include "zvservices/engine/ZVSessionSyncher.h"
#include "zvservices/engine/ZVStorageCleaner.h"
#include "zvservices/foundation/ZVHelper.h"
#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/ui/ZVZorvalinListViewController.h"

#include "zvapiusb/device/ZorvalinUSBDeviceManager.h"
#include "zvapiusb/firmware/ZorvalinFirmwareUpdate.h"
#include "zvapiusb/firmware/ZorvalinHIDBootLoaderSupport.h"
#include "zvapiusb/transport/ModuleDiscovery.h"

namespace zvservices {

// The Support tab's view of the device manager (held weakly: the engine owns the manager) and of
// the local store.
class ZVEngine::LocalStoreControl : public ZVLocalStoreControlProtocol {
public:
    LocalStoreControl(std::weak_ptr<ZVDeviceManager> manager, std::shared_ptr<ZVSessionRepositoryProtocol> repository)
        : manager_(std::move(manager)), repository_(std::move(repository)) {}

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
        ZVRunOnWorker([handler = std::move(handler), repository = repository_] {
            zvapiusb::ZvResult<void> result = zvapiusb::ZvResult<void>::success();
            try {
                result = repository->deleteAllSessionsInfo();
            } catch (const std::exception &e) {
                result = zvapiusb::ZvError(kZVSessionRepositoryErrorDomain, ZVSessionRepositoryErrorFileOperation,
                                           "The local store could not be deleted.", e.what());
            }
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
    const std::shared_ptr<ZVSessionRepositoryProtocol> repository_;
};

ZVEngine::ZVEngine() = default;

ZVEngine::~ZVEngine() {
    deviceMgr_.reset();
    if (registry_)  // the shared firmware update no longer looks in a registry that goes now
        zvapiusb::ZorvalinFirmwareUpdate::setSharedEnvironment({});
}

// The program's wiring: everything the device manager works with is made here, at start-up.
ZVDeviceManager::Options ZVEngine::deviceManagerParts() {
    // The engine's own registry: module discovery with its boot-loader side, where the shared
    // firmware update looks for boot-loader modules too.
    registry_ = std::make_unique<zvapiusb::ZorvalinUSBDeviceManager>(zvapiusb::makeModuleDiscovery());
    registry_->setBootLoaderSupport(zvapiusb::ZorvalinHIDBootLoaderSupport::create());
    auto *registry = registry_.get();
    zvapiusb::ZorvalinFirmwareUpdate::setSharedEnvironment(
        {[registry] { return registry->hidZorvalins(); },
         [registry](const std::shared_ptr<zvapiusb::ZorvalinHIDDevice> &device) { registry->registerBSL(device); }});
    registry_->start();

    const ZVDeviceCommandExecutorOptions executor;
    repository_ = std::make_shared<ZVSessionFileRepository>();
    ZVStorageCleaner::sharedInstance().setRepository(repository_);
    ZVDeviceManager::Options parts;
    parts.registry = registry;
    parts.sleepManager = SleepManager::sharedInstance();
    parts.reachability = ZVReachability::shared();
    parts.commandExecutor = ZVDeviceCommandExecutor::create(executor);
    parts.commandFactory = std::make_shared<ZVCommandFactory>();
    parts.repository = repository_;
    parts.firmwareFile = [] { return ZVHelper::getFirmwareFilePath(); };
    parts.storers = ZVSessionStorer::factory(repository_, executor.timing);
    // Uploads and status checks settle data files through the device manager, never beside a
    // store of the same session.
    parts.uploads = ZVSessionSyncher::factory(repository_);
    parts.rebuild = [repository = repository_](auto done) {
        // The rebuild keeps what it needs alive until it answers.
        ZVDeviceInformationManager(nullptr, repository).getDeviceInformationsFromLocalStorage(std::move(done));
    };
    parts.users = ZVAccountUsers::of(ZVDataLookup::sharedInstance());
    parts.statusCheck = [repository = repository_](const auto &service, auto sessions, auto done,
                                                   const ZVDataFileSettling &settling) {
        // The check keeps what it needs alive until it has answered.
        ZVSessionStatusInquirer(service, repository, settling)
            .updateSessionsStatusAsync(std::move(sessions), std::move(done));
    };
    return parts;
}

void ZVEngine::createDeviceManager(const std::shared_ptr<ZVServiceProtocol> &service,
                                   const std::shared_ptr<ZVCredentialManagerProtocol> &credentialMgr,
                                   const std::shared_ptr<ZVPreferencesManagerProtocol> &prefMgr) {
    deviceMgr_ = ZVDeviceManager::create(deviceManagerParts());
    deviceMgr_->setService(service);
    deviceMgr_->setCredMgr(credentialMgr);
    deviceMgr_->setPrefMgr(prefMgr);
    localStoreControl_ = std::make_shared<LocalStoreControl>(deviceMgr_, repository_);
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

}  // namespace zvservices
