// The process-wide firmware update: puts a firmware package on a module through the module's own
// boot loader (over its serial connection, partitions written by the device object) or through TI's
// USB boot loader (the module re-enumerates as a HID device; TI's RAM BSL is loaded and started, then
// the firmware is programmed, verified and the processor reset). One update at a time; one delegate
// hears its progress and its single completion.
//
// Threads: the updater lives on the main thread; start it there. Every delegate call (progress and
// completion) arrives later on the main thread, in order, never inside flashDevice(). The
// Environment's functions are called on the main thread; a Target's completions may come on any
// thread (the module's query thread, the partition writer's answer on the main thread) and are
// taken to the main thread. The TI road's boot-loader stages run on threads the updater owns;
// destroying the updater cancels the running update without waiting for them (they stop at their
// next step, and nothing more reaches the delegate), so quitting never waits for a stage in the
// middle of a write.
#pragma once

#include "zvapiusb/firmware/BackgroundStages.h"
#include "zvapiusb/protocol/ZvApiExport.h"
#include "zvapiusb/protocol/ZvError.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ZorvalinPartitionOperation;

namespace zvapiusb {

class ZorvalinFirmwareUpdate;
class ZorvalinHIDDevice;
class PrivateTempFile;

// Told of one update's progress and of its end, always on the main thread.
class ZVAPIUSB_EXPORT ZorvalinFirmwareUpdateProtocol {
public:
    virtual ~ZorvalinFirmwareUpdateProtocol() = default;
    // Exactly once per update: success, or an error of kZorvalinDeviceErrorDomain whose code is
    // the status (a ZorvalinErrorCode, or a module status passed through; statusOf() gives it),
    // with what failed in its context and the lower failure as its cause.
    virtual void firmwareUpdateComplete(ZorvalinFirmwareUpdate *update, const ZvResult<void> &result) {
        (void)update;
        (void)result;
    }
    // TI road: 0.0 .. 1.0; own boot-loader road: 0.0, 99.0, 100.0.
    virtual void firmwareUpdateCompletionLevel(ZorvalinFirmwareUpdate *update, float level) {
        (void)update;
        (void)level;
    }
};

class ZVAPIUSB_EXPORT ZorvalinFirmwareUpdate : public QObject {
public:
    // An answer of a module command, on any thread: success, or its status as an error of
    // kZorvalinDeviceErrorDomain.
    using Completion = std::function<void(const ZvResult<void> &result)>;

    // What the update needs of the module it is given. The device objects fill it in.
    struct Target {
        std::int32_t locationID = 0;
        bool normalMode = false;  // a module in normal mode (serial); else already in TI's boot loader
        std::string fwRevision;   // its firmware revision (normal mode)
        // "Enter BSL"; false when it could not be queued.
        std::function<bool(Completion)> enterBSL;
        // Writes the package's images for the module's own boot loader: the running write (the
        // updater cancels it when it goes away), or why it was refused.
        std::function<ZvResult<std::shared_ptr<ZorvalinPartitionOperation>>(const std::string &packagePath, Completion)>
            prepareFirmwareUpdate;
        // "Restart"; false when it could not be queued.
        std::function<bool(Completion)> restart;
        std::shared_ptr<void> device;  // the device object, held while the road needs it
    };

    // Where boot-loader modules are found and which one the boot-loader layer talks to.
    struct Environment {
        std::function<std::vector<std::shared_ptr<ZorvalinHIDDevice>>()> hidZorvalins;
        std::function<void(const std::shared_ptr<ZorvalinHIDDevice> &)> registerBSL;
        // Why a listed module's node could not be opened, for the log: 0 when it is accessible,
        // else an errno value (EACCES: no access). Default: the reason the node's open failed
        // with, or access(2) for reading and writing when that is not known.
        std::function<int(const std::string &node)> nodeAccess = {};
    };

    // The road's clock. Tests shorten it.
    struct Timing {
        std::chrono::milliseconds romSearchTick{100};
        int romSearchTicks = 600;
        std::chrono::milliseconds ramSearchTick{1000};
        int ramSearchTicks = 60;
        std::chrono::milliseconds settle{1000};  // waits before loading the RAM BSL and after a restart
        int ramUnlockCycles = 3;                 // RAM BSLs refusing the password before giving up
    };

    // The shared updater (made on first use; lives on the main thread).
    static ZorvalinFirmwareUpdate &sharedInstance();
    // Sets where the shared updater looks for boot-loader modules (the device registry does this).
    static void setSharedEnvironment(Environment environment);

    explicit ZorvalinFirmwareUpdate(Environment environment);
    ZorvalinFirmwareUpdate(Environment environment, Timing timing);
    ~ZorvalinFirmwareUpdate() override;

    // Starts an update, on the main thread. Success when one has started (one completion follows);
    // otherwise nothing started and the error says why: an update is running (its delegate stays
    // as it is; the firmware domain's busy code), the package cannot be read, opened or fails its
    // integrity check (the firmware domain's package codes), or the module refused the first step.
    // usingZvBSL allows the module's own boot loader when both the package and the module's
    // firmware are 1.1.0 or later.
    [[nodiscard]] ZvResult<void> flashDevice(const Target &device, const std::string &packagePath, bool usingZvBSL,
                                             std::shared_ptr<ZorvalinFirmwareUpdateProtocol> delegate);

    // Stops the search, unregisters the module's boot-loader transport and forgets the module.
    bool cancel();

    bool started() const;
    std::string file() const;  // the temporary TI-TXT file of the TI road, or empty
    std::int32_t locationID() const;
    std::shared_ptr<ZorvalinFirmwareUpdateProtocol> delegate() const;

    void setTiming(Timing timing);
    void setEnvironment(Environment environment);

    // Log texts of the last lines written (newest last, at most 64); for diagnostics and tests.
    std::vector<std::string> recentLog() const;

private:
    struct Link;   // what the background stages share with the updater; outlives it
    struct Stage;  // what one background stage works with

    ZvResult<void> _prepareZvBslUpdate(const Target &device, const std::string &packagePath);
    ZvResult<void> _prepareTiBslUpdate(const Target &device, const QByteArray &txt);
    void _interruptTimer();
    void _startLoadingStep();
    static void _detectBslInBackground(const Stage &stage);
    static void _loadRamBslInBackground(const Stage &stage);
    void _loadRamBslComplete(std::uint64_t generation, const ZvResult<void> &result);
    void _restartLoadingStep(std::uint64_t generation, const ZvResult<void> &result);
    static void _loadFirmwareInBackground(const Stage &stage);
    void _loadFirmwareComplete(std::uint64_t generation, const ZvResult<void> &result);
    void _zvWriteAnswered(std::uint64_t generation, const ZvResult<void> &result);
    void _zvRestartAnswered(std::uint64_t generation, const ZvResult<void> &result);

    void startSearch(std::chrono::milliseconds tick, int ticks);
    void logUnopenableNode(const ZorvalinHIDDevice &device, const Environment &environment);
    // An answer of the module, whatever thread it comes on, continues on the main thread, unless
    // the updater has gone by then.
    Completion onMainThreadLater(std::function<void(ZorvalinFirmwareUpdate &, const ZvResult<void> &)> then);
    // Runs work later on the updater's (the main) thread, unless the updater has gone by then.
    void onMainThread(std::function<void()> work);
    void releaseDevice();  // unregisters and forgets the boot-loader module
    // Ends a background stage on the main thread: frees the module; a failure completes the update.
    // true when the road goes on.
    bool stageEnded(std::uint64_t generation, const ZvResult<void> &result);
    // Completes the update: success, or the status as an error (a device-domain code, with the
    // lower failure as its cause when there is one).
    void _notifyDelegate(std::uint64_t generation, const ZvResult<void> &result);
    void _fail(std::uint64_t generation, std::int64_t status, const char *what, const ZvError *cause = nullptr);
    void _notifyDelegateCompletion(std::uint64_t generation, float level);
    bool current(std::uint64_t generation) const;
    void log(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void appendLog(std::string line);

    mutable std::mutex mutex_;
    Environment environment_;
    Timing timing_;
    bool started_ = false;
    bool starting_ = false;  // a road is being started (its first answers wait for the start to end)
    std::uint64_t generation_ = 0;
    std::shared_ptr<ZorvalinFirmwareUpdateProtocol> delegate_;
    std::unique_ptr<PrivateTempFile> file_;
    std::int32_t locationID_ = 0;
    std::shared_ptr<ZorvalinHIDDevice> bslDevice_;         // TI road: the boot-loader module once found
    std::weak_ptr<ZorvalinHIDDevice> staleDevice_;         // its previous appearance, gone once it re-enumerates
    Target zvDevice_;                                      // own boot-loader road: the module being written
    std::shared_ptr<ZorvalinPartitionOperation> zvWrite_;  // own boot-loader road: the running write
    bool wantRAM_ = false;
    int interruptCount_ = 0;
    int ramRefusals_ = 0;
    QTimer *timerStart_ = nullptr;
    std::vector<std::string> log_;

    std::shared_ptr<Link> link_;
    BackgroundStages stages_;  // last: asked to stop first when the updater goes
};

}  // namespace zvapiusb
