#include "zvapiusb/firmware/ZorvalinFirmwareUpdate.h"

#include "zvapiusb/device/ZorvalinUSBDeviceManager.h"
#include "zvapiusb/firmware/PrivateTempFile.h"
#include "zvapiusb/firmware/ZorvalinFirmwareFile.h"
#include "zvapiusb/firmware/ZorvalinHIDDevice.h"
#include "zvapiusb/firmware/ZorvalinPartitionWriter.h"
#include "zvapiusb/firmware/ZvFirmwareError.h"
#include "zvapiusb/protocol/ZorvalinError.h"
#include "zvapiusb/transport/ZvLog.h"
#include "zvapiusb/transport/ZvQueuedCall.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace zvapiusb {

namespace {

constexpr std::size_t kLogLines = 64;
// The rules that give the logged-in user access to the module's nodes (data/, installed with the program).
constexpr const char kUdevRulesFile[] = "70-zvservices.rules";

// Writes one line to the library log and gives it back (for the updater's recent lines).
std::string logFormatted(const char *format, va_list args) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    zvLog("%s", line);
    return line;
}

const char *yesNo(bool value) { return value ? "YES" : "NO"; }

// The shared updater and the environment it is made with; both under one lock.
std::mutex &sharedMutex() {
    static std::mutex m;
    return m;
}
// By default the shared updater looks for boot-loader modules in the shared registry.
ZorvalinFirmwareUpdate::Environment &sharedEnvironment() {
    static ZorvalinFirmwareUpdate::Environment environment{
        [] { return ZorvalinUSBDeviceManager::sharedInstance().hidZorvalins(); },
        [](const std::shared_ptr<ZorvalinHIDDevice> &device) {
            ZorvalinUSBDeviceManager::sharedInstance().registerBSL(device);
        }};
    return environment;
}
ZorvalinFirmwareUpdate *&sharedUpdater() {
    static ZorvalinFirmwareUpdate *instance = nullptr;
    return instance;
}

}  // namespace

// The way back from a background stage or a module's answer to the updater. The updater's
// destructor clears it; whoever holds the link then finds nobody.
struct ZorvalinFirmwareUpdate::Link {
    std::mutex mutex;
    ZorvalinFirmwareUpdate *owner = nullptr;

    // Runs fn with the updater while it exists (under the link's lock: keep fn short). false when
    // the updater has gone.
    template <typename Fn>
    bool with(Fn &&fn) {
        std::lock_guard lock(mutex);
        if (!owner)
            return false;
        fn(*owner);
        return true;
    }
};

// What one background stage of the TI road works with: copies taken on the main thread, its stop
// token, and the link back. A stage never touches the updater but through the link.
struct ZorvalinFirmwareUpdate::Stage {
    std::shared_ptr<Link> link;
    std::uint64_t generation = 0;
    std::shared_ptr<ZorvalinHIDDevice> device;
    Timing timing;
    bool wantRAM = false;
    std::string path;
    std::stop_token stop;

    // Still wanted: not stopped, the updater still there and this update still running.
    bool wanted() const {
        bool running = false;
        return !stop.stop_requested() &&
               link->with([&](ZorvalinFirmwareUpdate &u) { running = u.current(generation); }) && running;
    }
    void progress(float level) const {
        link->with([&](ZorvalinFirmwareUpdate &u) { u._notifyDelegateCompletion(generation, level); });
    }
    void log(const char *format, ...) const __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        std::string line = logFormatted(format, args);
        va_end(args);
        link->with([&](ZorvalinFirmwareUpdate &u) { u.appendLog(std::move(line)); });
    }
    // Waits, or less when the stage is asked to stop; false then.
    bool pause(std::chrono::milliseconds duration) const {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        return !cv.wait_for(lock, stop, duration, [] { return false; });
    }
    // The stage's end, handed to the main thread.
    void end(void (ZorvalinFirmwareUpdate::*next)(std::uint64_t, const ZvResult<void> &), ZvResult<void> result) const {
        link->with([&](ZorvalinFirmwareUpdate &u) {
            u.onMainThread([&u, next, generation = generation, result] { (u.*next)(generation, result); });
        });
    }
    // A failed boot-loader operation as the road's status, logged.
    ZvResult<void> failed(std::int64_t status, const ZvError &cause) const {
        log("%s", cause.description().c_str());
        return causedBy(status, cause, "updating through TI's boot loader");
    }
};

ZorvalinFirmwareUpdate &ZorvalinFirmwareUpdate::sharedInstance() {
    std::lock_guard lock(sharedMutex());
    if (!sharedUpdater())
        sharedUpdater() = new ZorvalinFirmwareUpdate(sharedEnvironment());  // lives as long as the process
    return *sharedUpdater();
}

void ZorvalinFirmwareUpdate::setSharedEnvironment(Environment environment) {
    std::lock_guard lock(sharedMutex());
    sharedEnvironment() = environment;
    if (sharedUpdater())
        sharedUpdater()->setEnvironment(std::move(environment));
}

ZorvalinFirmwareUpdate::ZorvalinFirmwareUpdate(Environment environment)
    : ZorvalinFirmwareUpdate(std::move(environment), Timing()) {}

ZorvalinFirmwareUpdate::ZorvalinFirmwareUpdate(Environment environment, Timing timing)
    : environment_(std::move(environment)), timing_(timing), link_(std::make_shared<Link>()) {
    link_->owner = this;
    if (QCoreApplication *app = QCoreApplication::instance(); app && thread() != app->thread())
        moveToThread(app->thread());
}

// Never waits for a stage: it cuts the link (waiting at most for a stage's log line or post to
// end), stops the own boot-loader write and the search, unregisters the boot-loader module so that
// its operations refuse from the next report on, and asks the stages to stop (stages_ goes first).
ZorvalinFirmwareUpdate::~ZorvalinFirmwareUpdate() {
    {
        std::lock_guard lock(link_->mutex);
        link_->owner = nullptr;
    }
    std::shared_ptr<ZorvalinPartitionOperation> write;
    {
        std::lock_guard lock(mutex_);
        write = std::move(zvWrite_);
    }
    if (write)
        write->cancel();
    releaseDevice();
    delete timerStart_;
}

void ZorvalinFirmwareUpdate::setTiming(Timing timing) {
    std::lock_guard lock(mutex_);
    timing_ = timing;
}

void ZorvalinFirmwareUpdate::setEnvironment(Environment environment) {
    std::lock_guard lock(mutex_);
    environment_ = std::move(environment);
}

bool ZorvalinFirmwareUpdate::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

std::string ZorvalinFirmwareUpdate::file() const {
    std::lock_guard lock(mutex_);
    return file_ ? file_->path() : std::string();
}

std::int32_t ZorvalinFirmwareUpdate::locationID() const {
    std::lock_guard lock(mutex_);
    return locationID_;
}

std::shared_ptr<ZorvalinFirmwareUpdateProtocol> ZorvalinFirmwareUpdate::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_;
}

std::vector<std::string> ZorvalinFirmwareUpdate::recentLog() const {
    std::lock_guard lock(mutex_);
    return log_;
}

void ZorvalinFirmwareUpdate::log(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string line = logFormatted(format, args);
    va_end(args);
    appendLog(std::move(line));
}

void ZorvalinFirmwareUpdate::appendLog(std::string line) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(line));
    if (log_.size() > kLogLines)
        log_.erase(log_.begin());
}

bool ZorvalinFirmwareUpdate::current(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    return started_ && generation_ == generation;
}

void ZorvalinFirmwareUpdate::onMainThread(std::function<void()> work) {
    // Dropped when the updater has gone by then. The check and the work run on the updater's own
    // thread, where it is also destroyed; a call from another thread comes under the link's lock,
    // so the updater cannot go while it posts.
    zvPostQueued(this, [link = link_, work = std::move(work)] {
        bool alive;
        {
            std::lock_guard lock(link->mutex);
            alive = link->owner != nullptr;
        }
        if (alive)
            work();
    });
}

ZorvalinFirmwareUpdate::Completion
ZorvalinFirmwareUpdate::onMainThreadLater(std::function<void(ZorvalinFirmwareUpdate &, const ZvResult<void> &)> then) {
    return [link = link_, then = std::move(then)](const ZvResult<void> &result) {
        link->with([&](ZorvalinFirmwareUpdate &u) { u.onMainThread([&u, then, result] { then(u, result); }); });
    };
}

// ---------------------------------------------------------------------------------------------
// Starting

ZvResult<void> ZorvalinFirmwareUpdate::flashDevice(const Target &device, const std::string &packagePath,
                                                   bool usingZvBSL,
                                                   std::shared_ptr<ZorvalinFirmwareUpdateProtocol> delegate) {
    // Claim the updater first: a second caller is refused before it can touch the running update.
    {
        std::lock_guard lock(mutex_);
        if (started_)
            return firmwareError(ZvFirmwareErrorBusy, "updating with " + packagePath);
        started_ = true;
        ++generation_;
    }
    auto refuse = [this](const ZvError &why) -> ZvResult<void> {
        std::lock_guard lock(mutex_);
        started_ = false;
        return why;
    };

    const auto firmware = ZorvalinFirmwareFile::openChecked(QString::fromStdString(packagePath));
    if (!firmware)
        return refuse(firmware.error());

    {
        std::lock_guard lock(mutex_);
        delegate_ = std::move(delegate);
        starting_ = true;
    }
    const std::int64_t minimum = ZorvalinPartitionWriter::_fwIntegerFromVersion("1.1.0");
    const bool zvBsl =
        usingZvBSL && device.normalMode &&
        ZorvalinPartitionWriter::_fwIntegerFromVersion(firmware->revision()) >= minimum &&
        ZorvalinPartitionWriter::_fwIntegerFromVersion(QString::fromStdString(device.fwRevision)) >= minimum;
    auto started =
        zvBsl ? _prepareZvBslUpdate(device, packagePath) : _prepareTiBslUpdate(device, firmware->txt().toUtf8());
    std::lock_guard lock(mutex_);
    starting_ = false;
    if (!started) {
        started_ = false;
        delegate_.reset();
        file_.reset();
        zvDevice_ = {};
    }
    return started;
}

bool ZorvalinFirmwareUpdate::cancel() {
    if (timerStart_) {
        timerStart_->stop();
        timerStart_->deleteLater();
        timerStart_ = nullptr;
    }
    releaseDevice();
    return true;
}

void ZorvalinFirmwareUpdate::releaseDevice() {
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
void ZorvalinFirmwareUpdate::_notifyDelegate(std::uint64_t generation, const ZvResult<void> &result) {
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
        onMainThread([this, delegate, result] { delegate->firmwareUpdateComplete(this, result); });
}

void ZorvalinFirmwareUpdate::_fail(std::uint64_t generation, std::int64_t status, const char *what,
                                   const ZvError *cause) {
    char location[16];
    std::snprintf(location, sizeof location, "0x%08X", unsigned(locationID()));
    const std::string context = std::string(what) + " (module at " + location + ")";
    _notifyDelegate(generation, cause ? causedBy(status, *cause, context) : deviceError(status, context));
}

void ZorvalinFirmwareUpdate::_notifyDelegateCompletion(std::uint64_t generation, float level) {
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

ZvResult<void> ZorvalinFirmwareUpdate::_prepareZvBslUpdate(const Target &device, const std::string &packagePath) {
    log("Running using ZvBSL");
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        generation = generation_;
        zvDevice_ = device;
        locationID_ = device.locationID;
    }
    if (!device.prepareFirmwareUpdate)
        return firmwareError(ZvFirmwareErrorNotReady, "writing the partitions of a module that has none");
    // Whatever thread the write answers on, the road goes on on the main thread.
    auto write = device.prepareFirmwareUpdate(
        packagePath, onMainThreadLater([generation](ZorvalinFirmwareUpdate &u, const ZvResult<void> &result) {
            u._zvWriteAnswered(generation, result);
        }));
    if (!write)
        return within(write.error(), "starting the update through the module's own boot loader");
    if (!*write)
        return firmwareError(ZvFirmwareErrorNotReady, "starting the update through the module's own boot loader");
    {
        std::lock_guard lock(mutex_);
        zvWrite_ = std::move(write).value();
    }
    _notifyDelegateCompletion(generation, 0.0f);
    return ZvResult<void>::success();
}

void ZorvalinFirmwareUpdate::_zvWriteAnswered(std::uint64_t generation, const ZvResult<void> &result) {
    {
        std::lock_guard lock(mutex_);
        if (starting_) {  // a start on another thread has not reported its progress 0.0 yet
            onMainThread([this, generation, result] { _zvWriteAnswered(generation, result); });
            return;
        }
        if (generation_ == generation)
            zvWrite_.reset();  // it has ended
    }
    if (!result) {
        _notifyDelegate(generation, within(result.error(), "writing the firmware for the module's own boot loader"));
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
    const bool sent =
        device.restart &&
        device.restart(onMainThreadLater(
            [generation](ZorvalinFirmwareUpdate &u, const ZvResult<void> &r) { u._zvRestartAnswered(generation, r); }));
    if (!sent)
        _fail(generation, ZorvalinErrorFirmwareUploadFailed, "sending the restart that installs the firmware");
}

void ZorvalinFirmwareUpdate::_zvRestartAnswered(std::uint64_t generation, const ZvResult<void> &result) {
    if (!result) {
        _notifyDelegate(generation, within(result.error(), "restarting the module to install the firmware"));
        return;
    }
    _notifyDelegateCompletion(generation, 100.0f);
    _notifyDelegate(generation, ZvResult<void>::success());
}

// ---------------------------------------------------------------------------------------------
// TI's USB boot loader

ZvResult<void> ZorvalinFirmwareUpdate::_prepareTiBslUpdate(const Target &device, const QByteArray &txt) {
    log("Running using TI BSL...");
    auto file = PrivateTempFile::create("zdf", txt);
    if (!file)
        return within(file.error(), "writing the firmware text for TI's boot loader");
    std::uint64_t generation;
    Timing timing;
    {
        std::lock_guard lock(mutex_);
        generation = generation_;
        locationID_ = device.locationID;
        file_ = std::move(file).value();  // a previous file was already removed at its completion
        staleDevice_.reset();
        wantRAM_ = false;
        ramRefusals_ = 0;
        bslDevice_.reset();
        timing = timing_;
    }
    if (device.normalMode && device.enterBSL) {
        // A refusal ends the road; the result of sending is not examined.
        (void)device.enterBSL(onMainThreadLater([generation](ZorvalinFirmwareUpdate &u, const ZvResult<void> &result) {
            if (result || !u.current(generation))
                return;
            u.cancel();
            u._notifyDelegate(generation, within(result.error(), "sending the module into TI's boot loader"));
        }));
    }
    startSearch(timing.romSearchTick, timing.romSearchTicks);
    _notifyDelegateCompletion(generation, 0.0f);
    return ZvResult<void>::success();
}

void ZorvalinFirmwareUpdate::startSearch(std::chrono::milliseconds tick, int ticks) {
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

void ZorvalinFirmwareUpdate::_interruptTimer() {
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
                // be opened is the module all the same; one still being opened is looked at
                // again at the next tick.
                if (candidate == stale || candidate->nodeOpening() ||
                    (candidate->nodeOpened() && !candidate->connected()))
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
        _fail(generation, ZorvalinErrorFirmwareOpen, "opening the boot-loader module's node");
    } else if (found) {
        cancel();  // stops the timer
        {
            std::lock_guard lock(mutex_);
            bslDevice_ = found;
        }
        _startLoadingStep();
    } else if (remaining <= 0) {
        cancel();
        _fail(generation, ZorvalinErrorFirmwareDeviceNotFound, "waiting for the module in TI's boot loader");
    }
}

void ZorvalinFirmwareUpdate::logUnopenableNode(const ZorvalinHIDDevice &device, const Environment &environment) {
    const std::string node = device.hid()->identity().devnode;
    // The open's own reason when it is known, else what access(2) says now.
    const int opened = device.hid()->openError();
    const int error = environment.nodeAccess ? environment.nodeAccess(node)
                      : opened != 0          ? opened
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

void ZorvalinFirmwareUpdate::_startLoadingStep() {
    Stage stage;
    Environment environment;
    {
        std::lock_guard lock(mutex_);
        stage.link = link_;
        stage.generation = generation_;
        stage.device = bslDevice_;
        stage.timing = timing_;
        stage.wantRAM = wantRAM_;
        stage.path = file_ ? file_->path() : std::string();
        environment = environment_;
    }
    if (environment.registerBSL)
        environment.registerBSL(stage.device);
    else
        stage.device->registerBSL();
    stages_.start([stage = std::move(stage)](std::stop_token stop) mutable {
        stage.stop = std::move(stop);
        _detectBslInBackground(stage);
    });
}

void ZorvalinFirmwareUpdate::_detectBslInBackground(const Stage &stage) {
    if (!stage.device || !stage.wanted())
        return;
    const bool accepted = stage.device->unlockWithFF().ok();
    if (!stage.wantRAM) {
        stage.log(accepted ? "RAM BSL->Expecting BOOT, restarting..." : "BOOT BSL->All is good...");
        stage.progress(0.05f);
        _loadRamBslInBackground(stage);
    } else if (accepted) {
        stage.log("RAM BSL->Expecting RAM BSL, all is good.");
        stage.progress(0.4f);
        _loadFirmwareInBackground(stage);
    } else {
        stage.log("We were expecting the RAM bsl->Trying restart");
        stage.log("Unlocked: %s", yesNo(stage.device->unlockWithFF().ok()));
        stage.log("Force restart: %s", yesNo(stage.device->forceRestart().ok()));
        stage.progress(0.0f);
        if (stage.pause(stage.timing.settle))
            stage.end(&ZorvalinFirmwareUpdate::_restartLoadingStep, ZvResult<void>::success());
    }
}

void ZorvalinFirmwareUpdate::_loadRamBslInBackground(const Stage &stage) {
    if (!stage.pause(stage.timing.settle))
        return;
    const auto &device = stage.device;
    ZvResult<void> result = ZvResult<void>::success();
    stage.progress(0.2f);
    stage.log("Sending the FF password...");
    if (auto unlocked = device->unlockWithFF(); !unlocked) {
        result = stage.failed(ZorvalinErrorFirmwareUnlock, unlocked.error());
    } else {
        stage.progress(0.25f);
        stage.log("Sending the RAM BSL...");
        if (auto sent = device->programRAMBSL(); !sent) {
            result = stage.failed(ZorvalinErrorRamBslSend, sent.error());
        } else {
            stage.progress(0.35f);
            stage.log("Starting the RAM BSL and Waiting for reconnection...");
            if (auto started = device->loadPC(ZorvalinHIDDevice::kRamBslStart); !started) {
                stage.log("Could not start the RAM BSL! Cancelling!");
                result = stage.failed(ZorvalinErrorRamBslStart, started.error());
            }
        }
    }
    stage.end(&ZorvalinFirmwareUpdate::_loadRamBslComplete, result);
}

bool ZorvalinFirmwareUpdate::stageEnded(std::uint64_t generation, const ZvResult<void> &result) {
    if (!current(generation))
        return false;
    releaseDevice();
    if (!result) {
        _notifyDelegate(generation, result);
        return false;
    }
    return true;
}

void ZorvalinFirmwareUpdate::_loadRamBslComplete(std::uint64_t generation, const ZvResult<void> &result) {
    if (!stageEnded(generation, result))
        return;
    Timing timing;
    {
        std::lock_guard lock(mutex_);
        wantRAM_ = true;
        timing = timing_;
    }
    startSearch(timing.ramSearchTick, timing.ramSearchTicks);  // the module re-enumerates running the RAM BSL
}

void ZorvalinFirmwareUpdate::_restartLoadingStep(std::uint64_t generation, const ZvResult<void> &) {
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
        _fail(generation, ZorvalinErrorRamBslUnlock, "unlocking TI's RAM BSL");
        return;
    }
    startSearch(timing.ramSearchTick, timing.ramSearchTicks);
}

void ZorvalinFirmwareUpdate::_loadFirmwareInBackground(const Stage &stage) {
    const auto &device = stage.device;
    ZvResult<void> result = ZvResult<void>::success();
    stage.log("Sending the BSL password...");
    stage.progress(0.45f);
    stage.log("Sending the firmware file");
    stage.progress(0.5f);
    if (auto programmed = device->program(stage.path); !programmed) {
        stage.log("Error while sending the firmware! Cancelling!");
        result = stage.failed(ZorvalinErrorFirmwareSend, programmed.error());
    } else {
        stage.progress(0.9f);
        stage.log("Checking CRC");
        if (auto verified = device->verify(stage.path); !verified) {
            result = stage.failed(ZorvalinErrorFirmwareCRC, verified.error());
        } else {
            stage.progress(0.95f);
            if (auto restarted = device->forceRestart(); !restarted) {
                stage.log("Could not reset the device! Do it manually!");
                result = stage.failed(ZorvalinErrorFirmwareRestart, restarted.error());
            }
        }
    }
    stage.end(&ZorvalinFirmwareUpdate::_loadFirmwareComplete, result);
}

void ZorvalinFirmwareUpdate::_loadFirmwareComplete(std::uint64_t generation, const ZvResult<void> &result) {
    if (!stageEnded(generation, result))
        return;
    _notifyDelegateCompletion(generation, 1.0f);
    _notifyDelegate(generation, ZvResult<void>::success());
}

}  // namespace zvapiusb
