#include "zvservices/engine/ZVDeviceManager.h"

#include "zvservices/cloud/ZVCloudLog.h"
#include "zvservices/cloud/ZVServiceErrors.h"
#include "zvservices/engine/ZVEngineErrors.h"
#include "zvservices/engine/ZVEngineThreads.h"
#include "zvservices/engine/ZVFileSystem.h"
#include "zvservices/foundation/ZVHelper.h"
#include "zvservices/foundation/ZVLogger.h"

#include "zvapiusb/device/ZorvalinUSBDeviceManager.h"
#include "zvapiusb/firmware/ZorvalinHIDDevice.h"

#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

namespace zvservices {

namespace {

QString serialOf(const zvapiusb::ZorvalinCDCDevice &device) {
    const auto identity = device.deviceInformations();
    return identity ? QString::fromStdString(identity->serial()) : QString();
}

QString hex(int32_t locationId) { return ZVHelper::getSerialForHID(uint32_t(locationId)); }

void systemLog(const QString &line) { ZVCloudLog::systemLog(line); }

/// A session as the keys of the work waiting for the account's users name it: module and start.
QString waitingKey(const QString &serial, const ZVSession &session) {
    return serial + QLatin1Char('@') + QString::number(session.start() ? session.start()->ticks() : 0);
}

}  // namespace

// The device manager's own subscription to its executor: a small forwarder, so the executor does
// not hold the device manager. Callbacks arrive on the main thread. It is the executor's first
// subscriber, so a module's action has ended here before any screen hears its result.
class ZVDeviceManager::CommandResults : public ZVDeviceCommandDelegate {
public:
    explicit CommandResults(std::weak_ptr<ZVDeviceManager> owner) : owner_(std::move(owner)) {}

    void onGetBatteryLevelCompleted(const ZVDeviceInfo &device, int32_t batteryLevel) override {
        if (auto self = owner_.lock())
            self->onBatteryLevel(device.serial(), batteryLevel);
    }
    void onGetDefaultUser(const ZVDeviceInfo &device, bool success, uint64_t userId) override {
        if (auto self = owner_.lock())
            self->onDefaultUser(device.serial(), success, userId);
    }
    void onEraseDeviceCompleted(const ZVDeviceInfo &device, bool success) override {
        if (auto self = owner_.lock())
            self->onEraseCompleted(device.serial(), success);
    }
    void onResetDeviceCompleted(const ZVDeviceInfo &device, bool success) override {
        (void)success;
        if (auto self = owner_.lock())
            self->moduleActions_.ended(device.serial(), ModuleAction::Reset);
    }
    void onUpdateDeviceCompleted(const ZVDeviceInfo &device, bool success) override {
        (void)success;
        if (auto self = owner_.lock())
            self->moduleActions_.ended(device.serial(), ModuleAction::Update);
    }
    void onRecoverDeviceCompleted(const std::shared_ptr<zvapiusb::ZorvalinHIDDevice> &device, bool success) override {
        (void)success;
        if (auto self = owner_.lock(); self && device)
            self->onRecoverCompleted(device->locationID());
    }

private:
    std::weak_ptr<ZVDeviceManager> owner_;
};

// The library's two lists as each of its changes leaves them, for the main thread. The library
// calls its observers on the thread that changed a list (a device worker for additions), one
// change after another: each change is kept, in order, and the main thread is asked once to look
// while changes wait (one hand-over per burst), so a module that leaves and comes back before the
// main thread looks is still seen away, then back. The watch lives apart from the device manager,
// so an observer call never holds the device manager itself.
class ZVDeviceManager::BusWatch : public std::enable_shared_from_this<BusWatch> {
public:
    struct Lists {
        NormalModeModules cdc;
        BootLoaderModules hid;
    };

    /// Starts observing the registry: the lists as they stand then are the first change. `look`
    /// asks the main thread to take the changes (called whenever the first change of a burst
    /// comes). Returns the registry's observer token.
    int start(zvapiusb::ZorvalinUSBDeviceManager &registry, std::function<void()> look) {
        std::unique_lock lock(mutex_);
        look_ = std::move(look);
        zvapiusb::ZorvalinUSBDeviceManagerObserver observer;
        const std::weak_ptr<BusWatch> weak = weak_from_this();
        observer.cdcZorvalinsChanged = [weak](const NormalModeModules &cdc) {
            if (const auto watch = weak.lock())
                watch->changed([&](Lists &lists) { return replace(lists.cdc, cdc); });
        };
        observer.hidZorvalinsChanged = [weak](const BootLoaderModules &hid) {
            if (const auto watch = weak.lock())
                watch->changed([&](Lists &lists) { return replace(lists.hid, hid); });
        };
        // Under the watch's lock: a change delivered from now on is kept after this first one.
        const int token = registry.setupKVOObserver(std::move(observer));
        lists_ = Lists{registry.cdcZorvalins(), registry.hidZorvalins()};
        changes_.push_back(lists_);
        const auto first = look_;
        lock.unlock();
        first();
        return token;
    }
    /// The changes not taken yet, oldest first (main thread).
    std::vector<Lists> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(changes_, {});
    }

private:
    template <class List>
    static bool replace(List &kept, const List &delivered) {
        if (kept == delivered)
            return false;  // already kept (the lists read at the start held it)
        kept = delivered;
        return true;
    }
    template <class Change>
    void changed(const Change &change) {
        std::function<void()> look;
        {
            std::lock_guard lock(mutex_);
            if (!change(lists_))
                return;
            changes_.push_back(lists_);
            if (changes_.size() == 1)
                look = look_;
        }
        if (look)
            look();
    }
    std::mutex mutex_;
    Lists lists_;                 ///< as the last change left them
    std::vector<Lists> changes_;  ///< not taken by the main thread yet
    std::function<void()> look_;
};

// --- Making and ending -----------------------------------------------------------------------

std::shared_ptr<ZVDeviceManager> ZVDeviceManager::create(Options options) {
    const std::pair<bool, const char *> given[] = {
        {options.registry != nullptr, "registry"},
        {options.keepAwake || options.sleepManager, "keepAwake or sleepManager"},
        {options.reachability != nullptr, "reachability"},
        {options.commandExecutor != nullptr, "commandExecutor"},
        {options.commandFactory != nullptr, "commandFactory"},
        {options.repository != nullptr, "repository"},
        {bool(options.firmwareFile), "firmwareFile"},
        {bool(options.storers), "storers"},
        {bool(options.uploads), "uploads"},
        {bool(options.rebuild), "rebuild"},
        {bool(options.statusCheck), "statusCheck"},
        {options.users.loaded && options.users.knows && options.users.load, "users"},
    };
    for (const auto &[ok, what] : given)
        if (!ok)
            throw std::invalid_argument(std::string("the device manager is not given its ") + what);
    std::shared_ptr<ZVDeviceManager> manager(new ZVDeviceManager(std::move(options)));
    manager->start();
    return manager;
}

ZVDeviceManager::ZVDeviceManager(Options options)
    : options_(std::move(options)), registry_(options_.registry), reachability_(options_.reachability),
      repository_(options_.repository), commandExecutor_(options_.commandExecutor),
      commandFactory_(options_.commandFactory) {
    if (!options_.keepAwake) {
        options_.keepAwake = [sleepManager = options_.sleepManager,
                              owner = static_cast<const void *>(this)](bool keepAwake) {
            if (keepAwake)
                sleepManager->registerToPreventSleep(owner);
            else
                sleepManager->unregisterToPreventSleep(owner);
        };
    }
    batteryTimer_ = std::make_unique<QTimer>();
    batteryTimer_->setInterval(int(options_.batteryInterval.count()));
}

void ZVDeviceManager::start() {
    const std::weak_ptr<ZVDeviceManager> weak = weak_from_this();
    makeUsersGate();
    makeStoreScheduler(weak);
    QObject::connect(batteryTimer_.get(), &QTimer::timeout, [weak] {
        if (auto self = weak.lock())
            self->onBatteryTimer();
    });
    commandResults_ = std::make_shared<CommandResults>(weak);
    commandExecutor_->addDeviceCommandDelegate(commandResults_);
    observeNotifications(weak);
    watchLibraryLists(weak);
}

void ZVDeviceManager::makeStoreScheduler(const std::weak_ptr<ZVDeviceManager> &weak) {
    ZVStoreScheduler::Hooks storing;
    storing.storers = options_.storers;
    storing.commandFactory = commandFactory_;
    storing.findModule = [this](const QString &serial) { return findUsbDevice(serial); };
    storing.moduleBusy = [this](const QString &serial) { return runningActionOn(serial) != nullptr; };
    storing.account = [this] { return accountKey(); };
    storing.usersLoaded = options_.users.loaded;
    storing.uploading = weak;
    storing.storing = storingSessions_;
    storing.settle = [repository = repository_](std::vector<std::shared_ptr<ZVSession>> sessions,
                                                std::function<void()> done) {
        settleDataFiles(repository, std::move(sessions), std::move(done));
    };
    storing.keepForAccount = [this](const QString &account, const std::shared_ptr<ZVSession> &session,
                                    const std::shared_ptr<ZVDeviceInfo> &device, bool force) {
        if (session)
            handOver(account, device ? device->serial() : session->deviceSerial(), session, force);
    };
    storeScheduler_ = std::make_unique<ZVStoreScheduler>(std::move(storing));
}

void ZVDeviceManager::observeNotifications(const std::weak_ptr<ZVDeviceManager> &weak) {
    auto &center = ZVNotificationCenter::defaultCenter();
    using Handler = std::function<void(ZVDeviceManager &, const ZVNotification &)>;
    auto observe = [&](const char *name, Handler handler) {
        observers_.push_back(
            center.addObserver(QString::fromLatin1(name), nullptr, [weak, handler](const ZVNotification &n) {
                if (auto self = weak.lock())
                    handler(*self, n);
            }));
    };
    observe(kOnDeviceSessionFetchStatusChanged, [](ZVDeviceManager &self, const ZVNotification &n) {
        self.storeScheduler_->runEnded(n.objectAs<ZVDeviceInfo>());
    });
    observe(kOnSignIn, [](ZVDeviceManager &self, const ZVNotification &) { self.onSignIn(); });
    observe(kOnSignOut, [](ZVDeviceManager &self, const ZVNotification &) { self.onSignOut(); });
    observe(kOnReachabilityChanged,
            [](ZVDeviceManager &self, const ZVNotification &) { self.onReachabilityChanged(); });
}

// The library calls its observers on the thread that changed a list (a device worker for
// additions): the watch keeps each change and asks the main thread to look, once per burst. The
// lists as they stand now are the first change: modules plugged in before the device manager was
// made are handled as any other.
void ZVDeviceManager::watchLibraryLists(const std::weak_ptr<ZVDeviceManager> &weak) {
    busWatch_ = std::make_shared<BusWatch>();
    registryObserver_ = busWatch_->start(*registry_, [weak] {
        ZVRunOnMainThread([weak] {
            if (auto owner = weak.lock())
                owner->onLibraryListsChanged();
        });
    });
}

ZVDeviceManager::~ZVDeviceManager() {
    if (registryObserver_)
        registry_->unsetKVOObserver(registryObserver_);
    for (const auto token : observers_)
        ZVNotificationCenter::defaultCenter().removeObserver(token);
    stopBatteryTimer();
    commandExecutor_->removeDeviceCommandDelegate(commandResults_);
    options_.keepAwake(false);
}

// --- The library's lists -----------------------------------------------------------------------

// Each change is logged, kept awake for as the sleep rule says and announced, in its order; the
// records are reconciled once for the burst (with the lists as they are then).
void ZVDeviceManager::onLibraryListsChanged() {
    const std::vector<BusWatch::Lists> changes = busWatch_->take();
    if (changes.empty())
        return;
    for (const auto &[cdc, hid] : changes) {
        ZVLOG("(observeValueForKeyPath)-HID USB Devices in zvapi_macusb API count: %ld", long(hid.size()));
        ZVLOG("(observeValueForKeyPath)-CDC USB Devices in zvapi_macusb API count: %ld", long(cdc.size()));
        for (const auto &device : cdc)
            ZVLOG("(observeValueForKeyPath)-CDC (%s) LocationId = 0x%X", qPrintable(serialOf(*device)),
                  unsigned(device->locationID()));
        for (const auto &device : hid)
            ZVLOG("(observeValueForKeyPath)-HID LocationId = 0x%X", unsigned(device->locationID()));
        ZVLOG("USB notifies of device list changed");
        applySleepRule(cdc.size());
        announcePluggedModules(cdc, hid);
    }
    updateDeviceList();
}

void ZVDeviceManager::applySleepRule(std::size_t normalModeModules) {
    const bool keepAwake = normalModeModules > 0;
    systemLog(keepAwake ? QStringLiteral("PreventFromSleep") : QStringLiteral("AllowToSleep"));
    options_.keepAwake(keepAwake);
}

void ZVDeviceManager::updateDeviceList() { updateDeviceList(DeviceListCompletion()); }

void ZVDeviceManager::updateDeviceList(DeviceListCompletion completion) {
    if (!signedIn())
        return;
    if (isUpdatingDeviceList_) {
        ZVLOG("updateDeviceList: an update is under way; this request is dropped");
        return;
    }
    isUpdatingDeviceList_ = true;
    const std::weak_ptr<ZVDeviceManager> weak = weak_from_this();
    if (deviceInfoMap_) {
        ZVRunOnMainThread([weak] {
            if (auto self = weak.lock())
                self->reconcile();
        });
        isUpdatingDeviceList_ = false;
        return;
    }
    deviceInfoMap_.emplace();
    const uint64_t generation = ++tableGeneration_;
    using Records = zvapiusb::ZvResult<std::vector<ZVDeviceInfo>>;
    auto done = [weak, generation, completion](const Records &records) {
        ZVRunOnMainThread([weak, generation, completion, records] {
            if (auto self = weak.lock())
                self->onLocalStoreRebuilt(generation, completion, records);
        });
    };
    options_.rebuild(std::move(done));
}

void ZVDeviceManager::onLocalStoreRebuilt(uint64_t generation, const DeviceListCompletion &completion,
                                          const zvapiusb::ZvResult<std::vector<ZVDeviceInfo>> &records) {
    if (generation != tableGeneration_ || !deviceInfoMap_) {
        // Signed out (and perhaps in again) while the store was read: that answer is stale, and
        // the sign-in's own request was dropped meanwhile.
        isUpdatingDeviceList_ = false;
        updateDeviceList();
        return;
    }
    if (!records.ok()) {
        if (ZVIsUnauthorizedError(records.error()) && completion) {
            isUpdatingDeviceList_ = false;
            completion(records.error());
            return;
        }
        ZVLOG("The device records could not be rebuilt from the local store: %s",
              records.error().description().c_str());
    } else {
        for (const auto &record : records.value())
            if (!record.serial().isEmpty() && !deviceInfoMap_->count(record.serial()))
                (*deviceInfoMap_)[record.serial()] = std::make_shared<ZVDeviceInfo>(record);
    }
    recordsRebuilt_ = true;
    reconcile();
    retryUsers();  // what waited for this account's records and users

    // The cloud status of the sessions of every module that is not plugged in; each answer
    // brings a fresh reconciliation so the screens see the new statuses.
    std::vector<DeviceRecord> unplugged;
    for (const auto &[serial, record] : *deviceInfoMap_)
        if (!record->isConnected())
            unplugged.push_back(record);
    if (unplugged.empty()) {
        isUpdatingDeviceList_ = false;
        return;
    }
    const std::weak_ptr<ZVDeviceManager> weak = weak_from_this();
    for (const auto &record : unplugged) {
        checkStatuses(record->sessions(), [weak] {
            if (auto self = weak.lock()) {
                self->isUpdatingDeviceList_ = false;
                self->updateDeviceList();
            }
        });
    }
}

// The library's lists and the record table are brought in line in four steps, in this order.
void ZVDeviceManager::reconcile() {
    if (!deviceInfoMap_)
        return;  // signed out since this was scheduled
    const auto cdc = registry_->cdcZorvalins();
    const auto hid = registry_->hidZorvalins();
    ZVLOG("updateDeviceList start");
    ZVLOG("HID USB Devices in zvapi_macusb API count: %ld", long(hid.size()));
    ZVLOG("CDC USB Devices in zvapi_macusb API count: %ld", long(cdc.size()));

    if (options_.users.loaded())
        unlistOtherUsersSessions();
    disconnectUnpluggedModules(cdc);
    connectNormalModeModules(cdc);
    markBootLoaderModules(hid);
    giveRecordsSynchers();

    ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(kOnDeviceListChanged));
    if (!cdc.empty())
        startBatteryTimer();
    else
        stopBatteryTimer();
    ZVLOG("updateDeviceList end");
}

// Gone modules: only the change from connected to disconnected cancels storing and uploads. A
// module listed with another device object than the one its record was connected with has left
// and come back since the last look: its record is disconnected too, and connected again below.
void ZVDeviceManager::disconnectUnpluggedModules(const NormalModeModules &cdc) {
    std::map<QString, std::shared_ptr<zvapiusb::ZorvalinCDCDevice>> plugged;
    for (const auto &device : cdc)
        plugged.emplace(serialOf(*device), device);
    for (const auto &[serial, record] : *deviceInfoMap_) {
        if (!record->isConnected())
            continue;
        const auto listed = plugged.find(serial);
        const auto known = recordModules_.find(serial);
        const bool back =
            listed != plugged.end() && known != recordModules_.end() && known->second.lock() != listed->second;
        if (listed != plugged.end() && !back)
            continue;
        ZVLOG("(%s)-Device unplugged", qPrintable(serial));
        if (back)
            ZVLOG("(%s)-The module left and came back since the list was last looked at", qPrintable(serial));
        recordModules_.erase(serial);
        record->setIsConnected(false);
        cancelStoring(record);
        if (const auto syncher = deviceSyncher(serial))
            syncher->cancelSync();
    }
}

// Modules in normal mode: a record that exists and is connected is left alone.
void ZVDeviceManager::connectNormalModeModules(const NormalModeModules &cdc) {
    for (const auto &device : cdc) {
        const QString serial = serialOf(*device);
        if (serial.isEmpty())
            continue;
        const auto record = recordFor(serial);
        if (!record || !record->isConnected())
            connectModule(device, serial, record);
    }
}

// A module newly plugged in (or back): its record built or refreshed, read once, its sessions
// stored, and the record of its boot loader at the same location dropped.
void ZVDeviceManager::connectModule(const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &device, const QString &serial,
                                    DeviceRecord record) {
    auto &table = *deviceInfoMap_;
    const ZVDeviceInfo fresh = ZVDeviceInfo::buildDeviceInfoFromUSBDevice(*device);
    if (record) {
        record->copyFrom(fresh);
    } else {
        record = std::make_shared<ZVDeviceInfo>(fresh);
        table[serial] = record;
    }
    record->setIsConnected(true);
    recordModules_[serial] = device;
    // While an action runs on the module, it is read at the action's end if its record is still
    // connected then (and still this account's).
    moduleActions_.whenFree(serial, device->locationID(), "the reads of a module plugged in",
                            [weak = weak_from_this(), serial] {
                                const auto self = weak.lock();
                                if (const auto usb = self ? self->connectedModule(serial) : nullptr)
                                    self->readPluggedModule(usb);
                            });
    if (signedIn()) {
        const auto prefs = prefMgr();
        storeSessionsForDevice(record, prefs && prefs->getAutoStore(), prefs && prefs->getAutoSync());
        retryUsers();
    }
    // The module was in its boot loader at this location: that record has done its job.
    std::erase_if(table, [&](const auto &entry) {
        const auto &other = entry.second;
        return entry.first != serial && other->locationId() == record->locationId() && other->isInRecovery();
    });
    record->setIsInRecovery(false);
}

std::shared_ptr<zvapiusb::ZorvalinCDCDevice> ZVDeviceManager::connectedModule(const QString &serial) const {
    const auto record = recordFor(serial);
    const auto known = recordModules_.find(serial);
    return record && record->isConnected() && known != recordModules_.end() ? known->second.lock() : nullptr;
}

void ZVDeviceManager::readPluggedModule(const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &device) {
    commandExecutor_->getBatteryCommandForDevice(device);
    commandExecutor_->setClockCommandForDevice(device);
    commandExecutor_->getDefaultUser(device);
}

// Modules in boot-loader mode: the record of the same USB location is marked in recovery; a
// module no record knows gets a record "0x%X" and is recovered at once with the newest package.
void ZVDeviceManager::markBootLoaderModules(const BootLoaderModules &hid) {
    auto &table = *deviceInfoMap_;
    for (const auto &device : hid) {
        const int32_t location = device->locationID();
        const auto known = std::find_if(table.begin(), table.end(),
                                        [&](const auto &entry) { return entry.second->locationId() == location; });
        if (known != table.end()) {
            known->second->setIsInRecovery(true);
            continue;
        }
        auto record = std::make_shared<ZVDeviceInfo>(ZVDeviceInfo::buildDeviceInfoFromHIDDevice(*device));
        table[record->serial()] = record;
        ZVLOG("(%s)-Module found in its boot loader; recovering it", qPrintable(record->serial()));
        (void)recoverDevice(record, options_.firmwareFile());  // not found: logged, nothing else to do
        record->setIsInRecovery(true);
    }
}

// Synchers: every record gets a device syncher.
void ZVDeviceManager::giveRecordsSynchers() {
    for (const auto &[serial, record] : *deviceInfoMap_) {
        if (deviceSyncher_.count(serial))
            continue;
        auto syncher = ZVDeviceSyncher::initWithDevice(
            record, [uploads = options_.uploads, settling = dataFileSettling()](
                        const auto &session, const auto &service) { return uploads(session, service, settling); });
        syncher->setService(service());
        // Only the sessions of the signed-in account's own users go up.
        syncher->setUploadFilter([weak = weak_from_this()](const ZVSession &session) {
            const auto self = weak.lock();
            return self && self->isAccountsSession(session);
        });
        deviceSyncher_[serial] = std::move(syncher);
    }
}

// --- Look-ups ----------------------------------------------------------------------------------

std::vector<ZVDeviceManager::DeviceRecord> ZVDeviceManager::getDevices() {
    std::vector<DeviceRecord> records;
    if (deviceInfoMap_)
        for (const auto &[serial, record] : *deviceInfoMap_)
            records.push_back(record);
    return records;
}

ZVDeviceManager::DeviceRecord ZVDeviceManager::recordFor(const QString &serial) const {
    if (!deviceInfoMap_)
        return nullptr;
    const auto it = deviceInfoMap_->find(serial);
    return it == deviceInfoMap_->end() ? nullptr : it->second;
}

std::shared_ptr<zvapiusb::ZorvalinCDCDevice> ZVDeviceManager::findUsbDevice(const QString &serial) const {
    if (serial.isEmpty())
        return nullptr;
    for (const auto &device : registry_->cdcZorvalins())
        if (serialOf(*device) == serial)
            return device;
    return nullptr;
}

std::shared_ptr<ZVDeviceSyncher> ZVDeviceManager::deviceSyncher(const QString &serial) const {
    const auto it = deviceSyncher_.find(serial);
    return it == deviceSyncher_.end() ? nullptr : it->second;
}

bool ZVDeviceManager::signedIn() const {
    const auto credentials = credMgr();
    return credentials && credentials->isUserSignedIn();
}

bool ZVDeviceManager::isAnyDeviceConnected() {
    if (!registry_->hidZorvalins().empty())
        return true;
    const auto records = getDevices();
    return std::any_of(records.begin(), records.end(), [](const auto &r) { return r->isConnected(); });
}

void ZVDeviceManager::setService(const std::shared_ptr<ZVServiceProtocol> &service) {
    service_ = service;
    storeScheduler_->setService(service);
    for (const auto &[serial, syncher] : deviceSyncher_)
        syncher->setService(service);
}

// --- Module commands ---------------------------------------------------------------------------

ZVDeviceManager::CommandResult ZVDeviceManager::notFound(const DeviceRecord &device, const char *command) const {
    const QString serial = device ? device->serial() : QString();
    ZVLOG("No device %s found to send %s command", qPrintable(serial), command);
    return ZVHelper::createError(QStringLiteral("Device %1 not found").arg(serial), ZVDeviceManagerErrorDeviceNotFound,
                                 QString::fromLatin1(kZVDeviceManagerErrorDomain));
}

ZVDeviceManager::CommandResult
ZVDeviceManager::sendToModule(const DeviceRecord &device, const char *command,
                              const std::function<void(const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &)> &send,
                              std::optional<ModuleAction> action) {
    const QString serial = device ? device->serial() : QString();
    const auto usb = findUsbDevice(serial);
    if (!usb)
        return notFound(device, command);
    if (const RunningAction *running = runningAction(serial, usb->locationID()))
        return busy(serial, *running, command);
    // Held before it is sent: its result comes later, on the main thread.
    if (action)
        moduleActions_.hold(serial, *action, usb->locationID());
    send(usb);
    return CommandResult::success();
}

ZVDeviceManager::CommandResult ZVDeviceManager::identifyDevice(const DeviceRecord &device) {
    return sendToModule(device, "identify",
                        [this](const auto &usb) { commandExecutor_->identifyCommandForDevice(usb); });
}

ZVDeviceManager::CommandResult ZVDeviceManager::eraseDevice(const DeviceRecord &device) {
    return sendToModule(
        device, "erase",
        [this](const auto &usb) {
            commandExecutor_->eraseCommandForDevice(usb);
            commandExecutor_->setClockCommandForDevice(usb);
        },
        ModuleAction::Erase);
}

ZVDeviceManager::CommandResult ZVDeviceManager::resetDevice(const DeviceRecord &device) {
    return sendToModule(
        device, "reset", [this](const auto &usb) { commandExecutor_->resetCommandForDevice(usb); },
        ModuleAction::Reset);
}

ZVDeviceManager::CommandResult ZVDeviceManager::updateDevice(const DeviceRecord &device, const QString &firmwareFile) {
    return sendToModule(
        device, "update", [&](const auto &usb) { commandExecutor_->updateCommandForDevice(usb, firmwareFile); },
        ModuleAction::Update);
}

ZVDeviceManager::CommandResult ZVDeviceManager::recoverDevice(const DeviceRecord &device, const QString &firmwareFile) {
    if (!device)
        return notFound(device, "recover");
    ZVLOG("Recover Device %s", qPrintable(device->serial()));
    for (const auto &hid : registry_->hidZorvalins()) {
        systemLog(QStringLiteral("hid LocationId = %1").arg(hex(hid->locationID())));
        systemLog(QStringLiteral("device LocationId = %1").arg(hex(device->locationId())));
        if (hid->locationID() != device->locationId())
            continue;
        if (const RunningAction *running = runningAction(device->serial(), hid->locationID()))
            return busy(device->serial(), *running, "recover");
        // The recovery mark: held from here to the recovery's result.
        moduleActions_.hold(device->serial(), ModuleAction::Recover, hid->locationID());
        commandExecutor_->recoverDevice(hid, firmwareFile);
        return CommandResult::success();
    }
    return notFound(device, "recover");
}

ZVDeviceManager::CommandResult ZVDeviceManager::assignDefaultUserToDevice(const DeviceRecord &device, uint64_t userId) {
    return sendToModule(device, "assign", [&](const auto &usb) { commandExecutor_->assignDefaultUser(usb, userId); });
}

ZVDeviceManager::CommandResult ZVDeviceManager::getDefaultUserForDevice(const DeviceRecord &device) {
    return sendToModule(device, "get user", [this](const auto &usb) { commandExecutor_->getDefaultUser(usb); });
}

bool ZVDeviceManager::isDeviceRecovering(const DeviceRecord &device) {
    return device && moduleActions_.isRecovering(device->serial());
}

bool ZVDeviceManager::isDeviceActionRunning(const DeviceRecord &device) {
    return device && runningAction(device->serial(), device->locationId());
}

void ZVDeviceManager::subscribeToCommandNotification(const std::shared_ptr<ZVDeviceCommandDelegate> &delegate) {
    commandExecutor_->addDeviceCommandDelegate(delegate);
}

void ZVDeviceManager::unSubscribeToCommandNotification(const std::shared_ptr<ZVDeviceCommandDelegate> &delegate) {
    commandExecutor_->removeDeviceCommandDelegate(delegate);
}

void ZVDeviceManager::onBatteryLevel(const QString &serial, int32_t level) {
    if (const auto record = recordFor(serial))
        record->setBatteryLevel(level);
}

void ZVDeviceManager::onDefaultUser(const QString &serial, bool success, uint64_t userId) {
    if (!success)
        return;
    if (const auto record = recordFor(serial))
        record->setDefaultUserId(userId);
}

void ZVDeviceManager::onEraseCompleted(const QString &serial, bool success) {
    moduleActions_.ended(serial, ModuleAction::Erase);
    if (!success)
        return;
    if (const auto record = recordFor(serial))
        storeSessionsForDevice(record, false, false);
}

void ZVDeviceManager::onRecoverCompleted(int32_t locationId) { moduleActions_.recoveryEnded(locationId); }

// --- One action at a time per module ------------------------------------------------------------
// An update, restore, recovery or erase holds its module from its start to its result
// (ZVModuleActionHold). The screens' own bounds end their waits, never this hold.

const ZVDeviceManager::RunningAction *ZVDeviceManager::runningActionOn(const QString &serial) const {
    const auto usb = findUsbDevice(serial);
    return runningAction(serial, usb ? usb->locationID() : 0);
}

ZVDeviceManager::CommandResult ZVDeviceManager::busy(const QString &serial, const RunningAction &running,
                                                     const char *command) const {
    ZVLOG("(%s)-The %s command is refused: the module's %s is still running", qPrintable(serial), command,
          ZVModuleActionHold::nameOf(running.kind));
    return ZVMakeError(kZVDeviceManagerErrorDomain, ZVDeviceManagerErrorModuleBusy,
                       QStringLiteral("Device %1 is busy: its %2 is still running")
                           .arg(serial, QString::fromLatin1(ZVModuleActionHold::nameOf(running.kind))));
}

// --- Battery timer -----------------------------------------------------------------------------

void ZVDeviceManager::startBatteryTimer() {
    if (batteryTimerStarted_)
        return;
    batteryTimerStarted_ = true;
    batteryTimer_->start();
}

void ZVDeviceManager::stopBatteryTimer() {
    batteryTimerStarted_ = false;
    batteryTimer_->stop();
}

// A module whose action runs is read once that action has ended, if it is still there and the
// timer still runs.
void ZVDeviceManager::onBatteryTimer() {
    for (const auto &device : registry_->cdcZorvalins()) {
        const QString serial = serialOf(*device);
        moduleActions_.whenFree(serial, device->locationID(), "the battery read",
                                [weak = weak_from_this(), serial, listed = std::weak_ptr(device)] {
                                    const auto self = weak.lock();
                                    if (!self || !self->batteryTimerStarted_)
                                        return;
                                    // The module listed at the tick while it still is, else the
                                    // module with its serial listed now.
                                    const auto modules = self->registry_->cdcZorvalins();
                                    auto usb = listed.lock();
                                    if (!usb || std::find(modules.begin(), modules.end(), usb) == modules.end())
                                        usb = self->findUsbDevice(serial);
                                    if (usb)
                                        self->commandExecutor_->getBatteryCommandForDevice(usb);
                                });
    }
}

// --- Signing in and out ------------------------------------------------------------------------

void ZVDeviceManager::onSignIn() {
    // A storing run of this same account, still going since its sign-out, hands over again.
    storeScheduler_->accountSignedIn(accountKey());
    updateDeviceList();
}

QString ZVDeviceManager::accountKey() const {
    const auto credentials = credMgr();
    if (!credentials || !credentials->isUserSignedIn())
        return QString();
    return credentials->getUsername().trimmed().toLower();
}

void ZVDeviceManager::onSignOut() {
    stopBatteryTimer();
    // What waits for the account's users stays that account's, for its next sign-in.
    usersGate_->signedOut();
    recordsRebuilt_ = false;
    systemLog(QStringLiteral("cancelAllSynchronization"));
    for (const auto &[serial, syncher] : deviceSyncher_)
        syncher->cancelSync();
    deviceInfoMap_.reset();
    ++tableGeneration_;
    storeScheduler_->accountSignedOut();  // running storers go on to their end
    auto synchers = std::move(deviceSyncher_);
    deviceSyncher_.clear();
    for (const auto &[serial, syncher] : synchers)
        syncher->finish();
}

// --- Storing -----------------------------------------------------------------------------------

void ZVDeviceManager::storeSessionsForDevice(const DeviceRecord &device, bool storePages, bool syncAfterStore) {
    if (!device)
        return;
    if (!findUsbDevice(device->serial())) {
        ZVLOG("No device %s found to store session", qPrintable(device->serial()));
        return;
    }
    ZVStoreScheduler::Request request;
    request.record = device;
    request.fullFlow = true;
    request.storePages = storePages;
    request.syncAfterStoring = syncAfterStore;
    storeScheduler_->submit(std::move(request));
}

void ZVDeviceManager::cancelStoring(const DeviceRecord &device) {
    if (device)
        storeScheduler_->cancel(device->serial());
}

bool ZVDeviceManager::isStoringSessionsForDevice(const DeviceRecord &device) {
    return device && storeScheduler_->isStoring(device->serial());
}

bool ZVDeviceManager::isStoringSessions() { return storeScheduler_->isStoring(); }

// --- Uploading ---------------------------------------------------------------------------------

zvapiusb::ZvResult<bool> ZVDeviceManager::hasWholeData(const ZVSession &session) const {
    return repository_->hasWholeDataFile(session);
}

namespace {

// Settles one session's data file, here and now (a worker's call); a failure is logged.
void settleDataFile(ZVSessionRepositoryProtocol &repository, const ZVSession &session) {
    zvapiusb::zvRunLogged("Settling a session's data file", [&] {
        if (const auto settled = repository.settleDataFile(session); !settled)
            ZVLOG("(%s)-Error in feth session file path. Session:[%s]. Error:%s", qPrintable(session.deviceSerial()),
                  qPrintable(session.description()), settled.error().description().c_str());
    });
}

}  // namespace

void ZVDeviceManager::settleDataFiles(const std::shared_ptr<ZVSessionRepositoryProtocol> &repository,
                                      std::vector<std::shared_ptr<ZVSession>> sessions, std::function<void()> done) {
    ZVRunOnWorker([repository, sessions = std::move(sessions), done = std::move(done)] {
        for (const auto &session : sessions)
            settleDataFile(*repository, *session);
        ZVRunOnMainThread(done);
    });
}

ZVDataFileSettling ZVDeviceManager::dataFileSettling() const {
    // Each session waits for its own store only (a store of it under way, or queued by a run),
    // looked at on the worker right before its file is settled; the run's other sessions, stored
    // or not, are settled at once. The record of stores outlives this manager: a page storer still
    // running then is still waited for.
    return [storing = storingSessions_, repository = repository_](std::vector<std::shared_ptr<ZVSession>> sessions,
                                                                  std::function<void()> done) {
        std::erase(sessions, nullptr);
        if (sessions.empty()) {
            if (done)
                ZVRunOnMainThread(std::move(done));
            return;
        }
        auto left = std::make_shared<std::size_t>(sessions.size());  // main thread only
        for (const auto &session : sessions) {
            storing->whenFree(
                *session,
                [repository, session, left, done] {
                    settleDataFile(*repository, *session);
                    ZVRunOnMainThread([left, done] {
                        if (--*left == 0 && done)
                            done();
                    });
                },
                &ZVRunOnWorker);
        }
    };
}

bool ZVDeviceManager::hasDataFile(const ZVSession &session) const {
    const zvapiusb::ZvResult<QString> path = repository_->getSessionDataFilePath(session);
    return path && ZVFileSystem::kindOf(*path) != ZVFileSystem::Kind::Missing;
}

std::shared_ptr<ZVSession> ZVDeviceManager::listedSession(const QString &serial,
                                                          const std::shared_ptr<ZVSession> &session) const {
    if (const auto record = recordFor(serial)) {
        for (const auto &listed : record->sessions())
            if (listed && (listed == session || (session->start() && listed->start() == session->start())))
                return listed;
    }
    return session;
}

void ZVDeviceManager::syncAllDevices() {
    systemLog(QStringLiteral("syncAllDevices"));
    for (const auto &record : getDevices())
        manualSync(record, true);
}

void ZVDeviceManager::sync(const DeviceRecord &device) {
    if (device)
        manualSync(recordFor(device->serial()) ? recordFor(device->serial()) : device, true);
}

// Every session the sync would upload is looked at: whole data goes up; data that is not whole
// is stored again from the module when it is plugged in, and otherwise the session is not stored.
// A session whose last copy the store refused is copied again only by hand.
void ZVDeviceManager::manualSync(const DeviceRecord &device, bool byHand) {
    const QString serial = device->serial();
    const bool plugged = findUsbDevice(serial) != nullptr;
    std::vector<std::shared_ptr<ZVSession>> whole, forced, away, settle;
    bool fullFlow = false;  // a session that is not in a final state lacks its data
    for (const auto &session : device->sessions()) {
        if (!session)
            continue;
        const bool finalState = session->isInSyncFinalState();
        if (finalState && !session->canSync())
            continue;  // synced
        const zvapiusb::ZvResult<bool> stored = hasWholeData(*session);
        if (!stored.ok())
            ZVLOG("(%s)-Error in feth session file path. Session:[%s]. Error:%s", qPrintable(serial),
                  qPrintable(session->description()), stored.error().description().c_str());
        if (stored.value_or(false)) {
            if (session->canSync())
                whole.push_back(session);
            continue;
        }
        if (plugged && session->storeRefused() && !byHand)
            continue;  // its last copy was refused (logged then): copied again only by hand
        if (plugged && (finalState || session->storeRefused()))
            forced.push_back(session);  // a full storing run leaves these alone
        else if (plugged)
            fullFlow = true;
        else if (session->canSync())
            away.push_back(session);
        else
            continue;
        if (hasDataFile(*session))
            settle.push_back(session);  // what is left of a damaged data file goes first
    }
    for (const auto &session : away) {
        ZVLOG("(%s)-Session [%s] is not uploaded: its data is not stored on this computer and its module is not "
              "plugged in",
              qPrintable(serial), qPrintable(session->description()));
        session->setSyncStatus(ZVSessionSyncStatusNotStored);
        ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(
            QString::fromLatin1(kOnSessionSyncStatusChanged), session);
    }
    const bool storing = fullFlow || !forced.empty();
    if (storing) {
        // Store first (what is left of a damaged data file goes before the run starts, which
        // copies the session again), and upload after storing.
        ZVStoreScheduler::Request request;
        request.record = device;
        request.fullFlow = fullFlow;
        request.storePages = true;
        request.syncAfterStoring = true;
        request.forcedSessions = forced;
        request.settleFirst = std::move(settle);
        storeScheduler_->submit(std::move(request));
    } else if (!settle.empty()) {
        // A module that is not plugged in: each session is settled once no store of it goes on,
        // never waiting for a run or an action of its module.
        dataFileSettling()(std::move(settle), {});
    }
    if (storing) {
        // A full run hands over the stored sessions that are not in a final state; the failed or
        // cancelled ones with their data go up from here.
        if (fullFlow)
            std::erase_if(whole, [](const auto &session) { return !session->isInSyncFinalState(); });
        if (whole.empty())
            return;
    }
    uploadSessions(serial, std::move(whole));
}

void ZVDeviceManager::uploadSessions(const QString &serial, std::vector<std::shared_ptr<ZVSession>> sessions) {
    whenUsersLoaded(QStringLiteral("sync ") + serial,
                    [weak = weak_from_this(), serial, sessions = std::move(sessions)] {
                        const auto self = weak.lock();
                        if (!self)
                            return;
                        std::vector<std::shared_ptr<ZVSession>> listed;
                        for (const auto &session : sessions)
                            listed.push_back(self->listedSession(serial, session));
                        self->afterStatusKnown(listed, [weak, serial, listed] {
                            if (const auto me = weak.lock())
                                if (const auto syncher = me->deviceSyncher(serial))
                                    syncher->sync(listed);
                        });
                    });
}

void ZVDeviceManager::syncSession(const SessionRecord &session, const DeviceRecord &device) {
    if (!session || !device)
        return;
    handOver(accountKey(), device->serial(), session, false);
}

void ZVDeviceManager::forceSyncSession(const SessionRecord &session, const DeviceRecord &device) {
    if (!session || !device)
        return;
    const QString serial = device->serial();
    const zvapiusb::ZvResult<bool> stored = hasWholeData(*session);
    if (!stored) {
        ZVLOG("(%s)-Error in feth session file path. Session:[%s]. Error:%s", qPrintable(serial),
              qPrintable(session->description()), stored.error().description().c_str());
        return;
    }
    if (*stored) {
        handOver(accountKey(), serial, session, true);
        return;
    }
    if (!findUsbDevice(serial)) {
        ZVLOG("No device %s found to store session", qPrintable(serial));
        return;
    }
    ZVStoreScheduler::Request request;
    request.record = recordFor(serial) ? recordFor(serial) : device;
    request.forcedSessions.push_back(session);
    if (hasDataFile(*session))
        request.settleFirst.push_back(session);  // what is left of a damaged data file goes first
    storeScheduler_->submit(std::move(request));
}

void ZVDeviceManager::cancelSync(const DeviceRecord &device) {
    if (!device)
        return;
    if (const auto syncher = deviceSyncher(device->serial()))
        syncher->cancelSync();
}

void ZVDeviceManager::cancelAll() {
    systemLog(QStringLiteral("cancelAllSynchronization"));
    for (const auto &[serial, syncher] : deviceSyncher_)
        syncher->cancelSync();
    systemLog(QStringLiteral("cancelAllStoring"));
    storeScheduler_->cancelAll();
}

bool ZVDeviceManager::isDeviceSynching(const DeviceRecord &device) {
    const auto syncher = device ? deviceSyncher(device->serial()) : nullptr;
    return syncher && syncher->isSynching();
}

bool ZVDeviceManager::isSynching() {
    return std::any_of(deviceSyncher_.begin(), deviceSyncher_.end(),
                       [](const auto &entry) { return entry.second->isSynching(); });
}

// The re-sync of a module whose action runs (and the storing it would start) waits for its end.
void ZVDeviceManager::onReachabilityChanged() {
    if (!reachability_ || !reachability_->isReachable())
        return;
    retryUsers();
    for (const auto &record : getDevices()) {
        std::vector<std::shared_ptr<ZVSession>> unavailable;
        for (const auto &session : record->sessions()) {
            if (!session)
                continue;
            const auto status = session->syncStatus();
            if (status == ZVSessionSyncStatusSyncFailed) {
                const QString serial = record->serial();
                const auto usb = findUsbDevice(serial);
                moduleActions_.whenFree(serial, usb ? usb->locationID() : 0, "the re-sync on the network's return",
                                        [weak = weak_from_this(), serial] {
                                            if (const auto self = weak.lock())
                                                if (const auto listed = self->recordFor(serial))
                                                    self->manualSync(listed, false);
                                        });
                break;
            }
            if (status == ZVSessionSyncStatusUnavailable)
                unavailable.push_back(session);
        }
        if (!unavailable.empty())
            checkStatuses(std::move(unavailable), {});
    }
}

void ZVDeviceManager::checkStatuses(std::vector<std::shared_ptr<ZVSession>> sessions, std::function<void()> done) {
    const auto later = [](std::function<void()> call) {
        if (call)
            ZVRunOnMainThread(std::move(call));
    };
    if (!options_.users.loaded()) {
        // Asked again once the account's users are known; the screens then see a fresh list.
        QString key = QStringLiteral("check");
        for (const auto &session : sessions)
            if (session)
                key += QLatin1Char(' ') + waitingKey(session->deviceSerial(), *session);
        whenUsersLoaded(key, [weak = weak_from_this(), sessions] {
            if (auto self = weak.lock()) {
                std::vector<std::shared_ptr<ZVSession>> listed;
                for (const auto &session : sessions)
                    if (session)
                        listed.push_back(self->listedSession(session->deviceSerial(), session));
                self->checkStatuses(std::move(listed), [weak] {
                    if (auto me = weak.lock())
                        me->updateDeviceList();
                });
            }
        });
        later(std::move(done));
        return;
    }
    std::erase_if(sessions, [this](const auto &session) { return !session || !isAccountsSession(*session); });
    if (sessions.empty()) {
        later(std::move(done));
        return;
    }
    options_.statusCheck(service(), std::move(sessions), std::move(done), dataFileSettling());
}

// --- The signed-in account's users ---------------------------------------------------------------

void ZVDeviceManager::makeUsersGate() {
    ZVUsersGate::Hooks hooks;
    hooks.users = options_.users;
    hooks.account = [this] { return accountKey(); };
    hooks.ready = [this] { return deviceInfoMap_.has_value() && recordsRebuilt_; };
    hooks.loaded = [this] { unlistOtherUsersSessions(); };
    hooks.retryDelays = options_.usersRetryDelays;
    usersGate_ = ZVUsersGate::create(std::move(hooks));
}

void ZVDeviceManager::handOver(const QString &account, const QString &serial, const SessionRecord &session,
                               bool force) {
    if (!session)
        return;
    // One waiting entry per session and kind: the same session handed over again waits once.
    const QString key = QString::fromLatin1(force ? "force " : "upload ") + waitingKey(serial, *session);
    usersGate_->whenLoadedFor(account, key, [weak = weak_from_this(), serial, session, force] {
        const auto self = weak.lock();
        if (!self)
            return;
        const auto listed = self->listedSession(serial, session);
        self->afterStatusKnown({listed}, [weak, serial, listed, force] {
            if (const auto me = weak.lock())
                if (const auto syncher = me->deviceSyncher(serial))
                    syncher->syncSessions(listed, force);
        });
    });
}

// A session listed anew since it was handed over (the records rebuilt at a sign-in) has no cloud
// status yet: it is asked for first, as a storing run does before it hands a session over.
void ZVDeviceManager::afterStatusKnown(const std::vector<SessionRecord> &sessions, std::function<void()> then) {
    std::vector<SessionRecord> unknown;
    for (const auto &session : sessions) {
        const auto status = session ? session->syncStatus() : ZVSessionSyncStatusSynced;
        if (status == ZVSessionSyncStatusNone || status == ZVSessionSyncStatusUnavailable)
            unknown.push_back(session);
    }
    if (unknown.empty())
        then();
    else
        checkStatuses(std::move(unknown), std::move(then));
}

void ZVDeviceManager::unlistOtherUsersSessions() {
    if (!deviceInfoMap_)
        return;
    bool changed = false;
    for (const auto &entry : *deviceInfoMap_) {
        const QString &serial = entry.first;
        auto &list = entry.second->sessions();
        const auto before = list.size();
        std::erase_if(list, [&](const auto &session) {
            if (!session || isAccountsSession(*session))
                return false;
            ZVLOG("(%s)-Session [%s] is not listed: its user is not one of the signed-in account's users. It stays "
                  "stored",
                  qPrintable(serial), qPrintable(session->description()));
            return true;
        });
        changed = changed || list.size() != before;
    }
    if (changed)
        ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(
            QString::fromLatin1(kOnDeviceListChanged));
}

// --- Modules on the bus, signed in or not --------------------------------------------------------
// What a module's long action follows while it waits for its module: the library's lists as they
// are, with no record involved (the records follow the bus only while someone is signed in).

void ZVDeviceManager::announcePluggedModules(const NormalModeModules &cdc, const BootLoaderModules &hid) {
    ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(
        QString::fromLatin1(kOnPluggedModulesChanged), std::make_shared<ZVPluggedModules>(modulesOn(cdc, hid)));
}

std::vector<ZVPluggedModule> ZVDeviceManager::pluggedModules() {
    return modulesOn(registry_->cdcZorvalins(), registry_->hidZorvalins());
}

ZVPluggedModules ZVDeviceManager::modulesOn(const NormalModeModules &cdc, const BootLoaderModules &hid) {
    ZVPluggedModules modules;
    for (const auto &device : cdc) {
        ZVPluggedModule module;
        if (const auto identity = device->deviceInformations()) {
            module.serial = QString::fromStdString(identity->serial());
            module.firmwareRevision = QString::fromStdString(identity->fwRevision());
        }
        module.locationId = device->locationID();
        modules.push_back(std::move(module));
    }
    for (const auto &device : hid) {
        ZVPluggedModule module;
        module.mode = ZVPluggedModule::Mode::BootLoader;
        module.locationId = device->locationID();
        modules.push_back(std::move(module));
    }
    return modules;
}

}  // namespace zvservices
