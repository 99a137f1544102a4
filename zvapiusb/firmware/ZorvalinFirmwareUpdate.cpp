#include "zvapiusb/firmware/ZorvalinFirmwareUpdate.h"

#include "zvapiusb/device/ZorvalinUSBDeviceManager.h"
#include "zvapiusb/firmware/PrivateTempFile.h"
#include "zvapiusb/firmware/ZorvalinFirmwareFile.h"
#include "zvapiusb/firmware/ZorvalinHIDDevice.h"
#include "zvapiusb/firmware/ZorvalinPartitionWriter.h"
#include "zvapiusb/protocol/ZorvalinError.h"
#include "zvapiusb/transport/ZvLog.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace zvapiusb {

namespace {

constexpr qint64 kMaxPackageSize = 64 * 1024 * 1024;
constexpr std::size_t kLogLines = 64;
// The rules that give the logged-in user access to the module's nodes (data/, installed with the program).
constexpr const char kUdevRulesFile[] = "70-zvservices.rules";

const char *yesNo(bool value)
{
    return value ? "YES" : "NO";
}

// The shared updater and the environment it is made with; both under one lock.
std::mutex &sharedMutex()
{
    static std::mutex m;
    return m;
}
// By default the shared updater looks for boot-loader modules in the shared registry.
ZorvalinFirmwareUpdate::Environment &sharedEnvironment()
{
    static ZorvalinFirmwareUpdate::Environment environment{
        [] { return ZorvalinUSBDeviceManager::sharedInstance().hidZorvalins(); },
        [](const std::shared_ptr<ZorvalinHIDDevice> &device) {
            ZorvalinUSBDeviceManager::sharedInstance().registerBSL(device);
        }};
    return environment;
}
ZorvalinFirmwareUpdate *&sharedUpdater()
{
    static ZorvalinFirmwareUpdate *instance = nullptr;
    return instance;
}

}  // namespace

ZorvalinFirmwareUpdate &ZorvalinFirmwareUpdate::sharedInstance()
{
    std::lock_guard lock(sharedMutex());
    if (!sharedUpdater())
        sharedUpdater() = new ZorvalinFirmwareUpdate(sharedEnvironment());  // lives as long as the process
    return *sharedUpdater();
}

void ZorvalinFirmwareUpdate::setSharedEnvironment(Environment environment)
{
    std::lock_guard lock(sharedMutex());
    sharedEnvironment() = environment;
    if (sharedUpdater())
        sharedUpdater()->setEnvironment(std::move(environment));
}

ZorvalinFirmwareUpdate::ZorvalinFirmwareUpdate(Environment environment)
    : ZorvalinFirmwareUpdate(std::move(environment), Timing())
{
}

ZorvalinFirmwareUpdate::ZorvalinFirmwareUpdate(Environment environment, Timing timing)
    : environment_(std::move(environment)), timing_(timing)
{
    if (QCoreApplication *app = QCoreApplication::instance(); app && thread() != app->thread())
        moveToThread(app->thread());
}

ZorvalinFirmwareUpdate::~ZorvalinFirmwareUpdate()
{
    delete timerStart_;
    std::unique_lock lock(workersMutex_);
    stopping_ = true;
    workersChanged_.notify_all();
    workersChanged_.wait(lock, [this] { return workers_ == 0; });
}

void ZorvalinFirmwareUpdate::setTiming(Timing timing)
{
    std::lock_guard lock(mutex_);
    timing_ = timing;
}

void ZorvalinFirmwareUpdate::setEnvironment(Environment environment)
{
    std::lock_guard lock(mutex_);
    environment_ = std::move(environment);
}

bool ZorvalinFirmwareUpdate::started() const
{
    std::lock_guard lock(mutex_);
    return started_;
}

std::string ZorvalinFirmwareUpdate::file() const
{
    std::lock_guard lock(mutex_);
    return file_ ? file_->path() : std::string();
}

std::int32_t ZorvalinFirmwareUpdate::locationID() const
{
    std::lock_guard lock(mutex_);
    return locationID_;
}

std::shared_ptr<ZorvalinFirmwareUpdateProtocol> ZorvalinFirmwareUpdate::delegate() const
{
    std::lock_guard lock(mutex_);
    return delegate_;
}

std::vector<std::string> ZorvalinFirmwareUpdate::recentLog() const
{
    std::lock_guard lock(mutex_);
    return log_;
}

void ZorvalinFirmwareUpdate::log(const char *format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    zvLog("%s", line);
    std::lock_guard lock(mutex_);
    log_.emplace_back(line);
    if (log_.size() > kLogLines)
        log_.erase(log_.begin());
}

bool ZorvalinFirmwareUpdate::current(std::uint64_t generation) const
{
    std::lock_guard lock(mutex_);
    return started_ && generation_ == generation;
}

void ZorvalinFirmwareUpdate::onMainThread(std::function<void()> work)
{
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void ZorvalinFirmwareUpdate::runInBackground(std::function<void()> work)
{
    {
        std::lock_guard lock(workersMutex_);
        ++workers_;
    }
    std::thread([this, work = std::move(work)] {
        work();
        std::lock_guard lock(workersMutex_);
        --workers_;
        workersChanged_.notify_all();
    }).detach();
}

void ZorvalinFirmwareUpdate::pause(std::chrono::milliseconds duration)
{
    std::unique_lock lock(workersMutex_);
    workersChanged_.wait_for(lock, duration, [this] { return stopping_; });
}

// ---------------------------------------------------------------------------------------------
// Starting

bool ZorvalinFirmwareUpdate::flashDevice(const Target &device, const std::string &packagePath, bool usingZvBSL,
                                         std::shared_ptr<ZorvalinFirmwareUpdateProtocol> delegate)
{
    // Claim the updater first: a second caller is refused before it can touch the running update.
    {
        std::lock_guard lock(mutex_);
        if (started_)
            return false;
        started_ = true;
        ++generation_;
    }
    auto refuse = [this] {
        std::lock_guard lock(mutex_);
        started_ = false;
        return false;
    };

    QFile package(QString::fromStdString(packagePath));
    if (!package.exists() || !package.open(QIODevice::ReadOnly) || package.size() > kMaxPackageSize)
        return refuse();
    const auto firmware = ZorvalinFirmwareFile::zffWithFile(package.readAll());
    if (!firmware || !firmware->validateIntegrity())
        return refuse();

    {
        std::lock_guard lock(mutex_);
        delegate_ = std::move(delegate);
        starting_ = true;
    }
    const std::int64_t minimum = ZorvalinPartitionWriter::_fwIntegerFromVersion("1.1.0");
    const bool zvBsl = usingZvBSL && device.normalMode && ZorvalinPartitionWriter::_fwIntegerFromVersion(firmware->revision()) >= minimum &&
                       ZorvalinPartitionWriter::_fwIntegerFromVersion(QString::fromStdString(device.fwRevision)) >= minimum;
    const bool ok = zvBsl ? _prepareZvBslUpdate(device, packagePath)
                          : _prepareTiBslUpdate(device, firmware->txt().toUtf8());
    std::lock_guard lock(mutex_);
    starting_ = false;
    if (!ok) {
        started_ = false;
        delegate_.reset();
        file_.reset();
        zvDevice_ = {};
    }
    return ok;
}

bool ZorvalinFirmwareUpdate::cancel()
{
    if (timerStart_) {
        timerStart_->stop();
        timerStart_->deleteLater();
        timerStart_ = nullptr;
    }
    releaseDevice();
    return true;
}

void ZorvalinFirmwareUpdate::releaseDevice()
{
    std::shared_ptr<ZorvalinHIDDevice> device;
    {
        std::lock_guard lock(mutex_);
        device = std::move(bslDevice_);
        bslDevice_.reset();
        if (device)
            staleDevice_ = device;  // the module leaves the bus now; only a new appearance counts
    }
    if (device)
        device->unregisterBSL();
}

// ---------------------------------------------------------------------------------------------
// Completion and progress

// Both reach the delegate later, on the main thread, in the order they were made; the delegate is
// the one of the update at the time of the call.
void ZorvalinFirmwareUpdate::_notifyDelegate(std::uint64_t generation, std::int64_t status)
{
    std::shared_ptr<ZorvalinFirmwareUpdateProtocol> delegate;
    std::unique_ptr<PrivateTempFile> file;
    {
        std::lock_guard lock(mutex_);
        if (!started_ || generation_ != generation)
            return;  // this update has already completed
        started_ = false;
        file = std::move(file_);  // the temporary TI-TXT file goes with this scope
        delegate = std::move(delegate_);
        delegate_.reset();
        zvDevice_ = {};
    }
    file.reset();
    if (delegate)
        onMainThread([this, delegate, status] { delegate->firmwareUpdateComplete(this, status); });
}

void ZorvalinFirmwareUpdate::_notifyDelegateCompletion(std::uint64_t generation, float level)
{
    std::shared_ptr<ZorvalinFirmwareUpdateProtocol> delegate;
    {
        std::lock_guard lock(mutex_);
        if (!started_ || generation_ != generation)
            return;
        delegate = delegate_;
    }
    if (delegate)
        onMainThread([this, delegate, level] { delegate->firmwareUpdateCompletionLevel(this, level); });
}

// ---------------------------------------------------------------------------------------------
// The module's own boot loader

bool ZorvalinFirmwareUpdate::_prepareZvBslUpdate(const Target &device, const std::string &packagePath)
{
    log("Running using ZvBSL");
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        generation = generation_;
        zvDevice_ = device;
        locationID_ = device.locationID;
    }
    // The write answers on a thread of its own; the road goes on on the main thread.
    if (!device.prepareFirmwareUpdate ||
        !device.prepareFirmwareUpdate(packagePath, [this, generation](std::int64_t status) {
            onMainThread([this, generation, status] { _zvWriteAnswered(generation, status); });
        }))
        return false;
    _notifyDelegateCompletion(generation, 0.0f);
    return true;
}

void ZorvalinFirmwareUpdate::_zvWriteAnswered(std::uint64_t generation, std::int64_t status)
{
    {
        std::lock_guard lock(mutex_);
        if (starting_) {  // a start on another thread has not reported its progress 0.0 yet
            onMainThread([this, generation, status] { _zvWriteAnswered(generation, status); });
            return;
        }
    }
    if (status != 0) {
        _notifyDelegate(generation, status);
        return;
    }
    _notifyDelegateCompletion(generation, 99.0f);
    Target device;
    {
        std::lock_guard lock(mutex_);
        if (!started_ || generation_ != generation)
            return;
        device = zvDevice_;
    }
    // "Restart" only queues the command; its answer comes on the module's query thread.
    const bool sent = device.restart && device.restart([this, generation](std::int64_t s) {
        onMainThread([this, generation, s] { _zvRestartAnswered(generation, s); });
    });
    if (!sent)
        _notifyDelegate(generation, ZorvalinErrorFirmwareUploadFailed);
}

void ZorvalinFirmwareUpdate::_zvRestartAnswered(std::uint64_t generation, std::int64_t status)
{
    if (status != 0) {
        _notifyDelegate(generation, status);
        return;
    }
    _notifyDelegateCompletion(generation, 100.0f);
    _notifyDelegate(generation, 0);
}

// ---------------------------------------------------------------------------------------------
// TI's USB boot loader

bool ZorvalinFirmwareUpdate::_prepareTiBslUpdate(const Target &device, const QByteArray &txt)
{
    log("Running using TI BSL...");
    std::string error;
    auto file = PrivateTempFile::create("zdf", txt, &error);
    if (!file) {
        log("Cannot write the firmware text: %s", error.c_str());
        return false;
    }
    std::uint64_t generation;
    Timing timing;
    {
        std::lock_guard lock(mutex_);
        generation = generation_;
        locationID_ = device.locationID;
        file_ = std::move(file);  // a previous file was already removed at its completion
        staleDevice_.reset();
        wantRAM_ = false;
        ramRefusals_ = 0;
        bslDevice_.reset();
        timing = timing_;
    }
    if (device.normalMode && device.enterBSL) {
        device.enterBSL([this, generation](std::int64_t status) {
            if (status == 0)
                return;
            onMainThread([this, generation, status] {
                if (!current(generation))
                    return;
                cancel();
                _notifyDelegate(generation, status);
            });
        });
    }
    startSearch(timing.romSearchTick, timing.romSearchTicks);
    _notifyDelegateCompletion(generation, 0.0f);
    return true;
}

void ZorvalinFirmwareUpdate::startSearch(std::chrono::milliseconds tick, int ticks)
{
    if (QThread::currentThread() != thread()) {  // a start from a thread without our event loop
        onMainThread([this, tick, ticks] { startSearch(tick, ticks); });
        return;
    }
    {
        std::lock_guard lock(mutex_);
        interruptCount_ = ticks;
    }
    if (timerStart_) {
        timerStart_->stop();
        timerStart_->deleteLater();
    }
    // The timer lives on the updater's (the main) thread.
    timerStart_ = new QTimer();
    timerStart_->setInterval(tick);
    QObject::connect(timerStart_, &QTimer::timeout, this, [this] { _interruptTimer(); });
    timerStart_->start();
}

void ZorvalinFirmwareUpdate::_interruptTimer()
{
    std::int32_t wanted;
    int remaining;
    std::uint64_t generation;
    Environment environment;
    std::shared_ptr<ZorvalinHIDDevice> stale;
    {
        std::lock_guard lock(mutex_);
        remaining = --interruptCount_;
        wanted = locationID_;
        generation = generation_;
        environment = environment_;
        stale = staleDevice_.lock();
    }
    std::shared_ptr<ZorvalinHIDDevice> found;
    if (environment.hidZorvalins) {
        for (const auto &candidate : environment.hidZorvalins()) {
            if (candidate && candidate->locationID() == wanted) {
                // Only an appearance that is leaving the bus is passed over: the one this road
                // let go of, or one whose node was open and has closed. A node that could never
                // be opened is the module all the same.
                if (candidate == stale || (candidate->nodeOpened() && !candidate->connected()))
                    continue;
                found = candidate;
                break;
            }
            if (candidate)
                log("Unwanted locating ID 0x%X", unsigned(candidate->locationID()));
        }
    }
    if (found && !found->nodeOpened()) {
        cancel();
        logUnopenableNode(*found, environment);
        _notifyDelegate(generation, ZorvalinErrorFirmwareOpen);
    } else if (found) {
        cancel();  // stops the timer
        {
            std::lock_guard lock(mutex_);
            bslDevice_ = found;
        }
        _startLoadingStep();
    } else if (remaining <= 0) {
        cancel();
        _notifyDelegate(generation, ZorvalinErrorFirmwareDeviceNotFound);
    }
}

void ZorvalinFirmwareUpdate::logUnopenableNode(const ZorvalinHIDDevice &device, const Environment &environment)
{
    const std::string node = device.hid()->identity().devnode;
    const int error = environment.nodeAccess ? environment.nodeAccess(node)
                                             : (::access(node.c_str(), R_OK | W_OK) == 0 ? 0 : errno);
    if (error == EACCES || error == EPERM)
        log("The boot-loader module at 0x%X is listed but its node %s could not be opened: no access to it. "
            "Install the udev rules (%s) and plug the module in again.",
            unsigned(device.locationID()), node.c_str(), kUdevRulesFile);
    else if (error != 0)
        log("The boot-loader module at 0x%X is listed but its node %s could not be opened: %s",
            unsigned(device.locationID()), node.c_str(), std::strerror(error));
    else
        log("The boot-loader module at 0x%X is listed but its node %s could not be opened",
            unsigned(device.locationID()), node.c_str());
}

void ZorvalinFirmwareUpdate::_startLoadingStep()
{
    std::shared_ptr<ZorvalinHIDDevice> device;
    std::uint64_t generation;
    Environment environment;
    {
        std::lock_guard lock(mutex_);
        device = bslDevice_;
        generation = generation_;
        environment = environment_;
    }
    if (environment.registerBSL)
        environment.registerBSL(device);
    else
        device->registerBSL();
    runInBackground([this, generation] { _detectBslInBackground(generation); });
}

void ZorvalinFirmwareUpdate::_detectBslInBackground(std::uint64_t generation)
{
    std::shared_ptr<ZorvalinHIDDevice> device;
    bool wantRAM;
    Timing timing;
    {
        std::lock_guard lock(mutex_);
        device = bslDevice_;
        wantRAM = wantRAM_;
        timing = timing_;
    }
    if (!device || !current(generation))
        return;
    const bool accepted = device->unlockWithFF();
    if (!wantRAM) {
        log(accepted ? "RAM BSL->Expecting BOOT, restarting..." : "BOOT BSL->All is good...");
        _notifyDelegateCompletion(generation, 0.05f);
        _loadRamBslInBackground(generation);
    } else if (accepted) {
        log("RAM BSL->Expecting RAM BSL, all is good.");
        _notifyDelegateCompletion(generation, 0.4f);
        _loadFirmwareInBackground(generation);
    } else {
        log("We were expecting the RAM bsl->Trying restart");
        log("Unlocked: %s", yesNo(device->unlockWithFF()));
        log("Force restart: %s", yesNo(device->forceRestart()));
        _notifyDelegateCompletion(generation, 0.0f);
        pause(timing.settle);
        onMainThread([this, generation] { _restartLoadingStep(generation); });
    }
}

void ZorvalinFirmwareUpdate::_loadRamBslInBackground(std::uint64_t generation)
{
    std::shared_ptr<ZorvalinHIDDevice> device;
    Timing timing;
    {
        std::lock_guard lock(mutex_);
        device = bslDevice_;
        timing = timing_;
    }
    pause(timing.settle);
    std::int64_t status = 0;
    _notifyDelegateCompletion(generation, 0.2f);
    log("Sending the FF password...");
    if (!device->unlockWithFF()) {
        status = ZorvalinErrorFirmwareUnlock;
    } else {
        _notifyDelegateCompletion(generation, 0.25f);
        log("Sending the RAM BSL...");
        if (!device->programRAMBSL()) {
            status = ZorvalinErrorRamBslSend;
        } else {
            _notifyDelegateCompletion(generation, 0.35f);
            log("Starting the RAM BSL and Waiting for reconnection...");
            if (!device->loadPC(ZorvalinHIDDevice::kRamBslStart)) {
                log("Could not start the RAM BSL! Cancelling!");
                status = ZorvalinErrorRamBslStart;
            }
        }
    }
    onMainThread([this, generation, status] { _loadRamBslComplete(generation, status); });
}

bool ZorvalinFirmwareUpdate::stageEnded(std::uint64_t generation, std::int64_t status)
{
    if (!current(generation))
        return false;
    releaseDevice();
    if (status != 0) {
        _notifyDelegate(generation, status);
        return false;
    }
    return true;
}

void ZorvalinFirmwareUpdate::_loadRamBslComplete(std::uint64_t generation, std::int64_t status)
{
    if (!stageEnded(generation, status))
        return;
    Timing timing;
    {
        std::lock_guard lock(mutex_);
        wantRAM_ = true;
        timing = timing_;
    }
    startSearch(timing.ramSearchTick, timing.ramSearchTicks);  // the module re-enumerates running the RAM BSL
}

void ZorvalinFirmwareUpdate::_restartLoadingStep(std::uint64_t generation)
{
    if (!current(generation))
        return;
    releaseDevice();
    Timing timing;
    int refusals;
    {
        std::lock_guard lock(mutex_);
        wantRAM_ = false;
        refusals = ++ramRefusals_;
        timing = timing_;
    }
    if (refusals >= timing.ramUnlockCycles) {
        log("The RAM BSL refused the password %d times; giving up", refusals);
        _notifyDelegate(generation, ZorvalinErrorRamBslUnlock);
        return;
    }
    startSearch(timing.ramSearchTick, timing.ramSearchTicks);
}

void ZorvalinFirmwareUpdate::_loadFirmwareInBackground(std::uint64_t generation)
{
    std::shared_ptr<ZorvalinHIDDevice> device;
    std::string path;
    {
        std::lock_guard lock(mutex_);
        device = bslDevice_;
        path = file_ ? file_->path() : std::string();
    }
    std::int64_t status = 0;
    log("Sending the BSL password...");
    _notifyDelegateCompletion(generation, 0.45f);
    log("Sending the firmware file");
    _notifyDelegateCompletion(generation, 0.5f);
    if (!device->program(path)) {
        log("Error while sending the firmware! Cancelling!");
        status = ZorvalinErrorFirmwareSend;
    } else {
        _notifyDelegateCompletion(generation, 0.9f);
        log("Checking CRC");
        if (!device->verify(path)) {
            status = ZorvalinErrorFirmwareCRC;
        } else {
            _notifyDelegateCompletion(generation, 0.95f);
            if (!device->forceRestart()) {
                log("Could not reset the device! Do it manually!");
                status = ZorvalinErrorFirmwareRestart;
            }
        }
    }
    onMainThread([this, generation, status] { _loadFirmwareComplete(generation, status); });
}

void ZorvalinFirmwareUpdate::_loadFirmwareComplete(std::uint64_t generation, std::int64_t status)
{
    if (!stageEnded(generation, status))
        return;
    _notifyDelegateCompletion(generation, 1.0f);
    _notifyDelegate(generation, 0);
}

}  // namespace zvapiusb
