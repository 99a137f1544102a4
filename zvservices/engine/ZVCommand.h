#pragma once
// One request to a plugged-in module: a ZVCommand wraps one asynchronous operation of the device
// library, turns its answer into a result, retries a failure where it is allowed to and reports
// to one delegate.
//
// Life of a command: the creator makes it (std::make_shared), sets the delegate, the module, the
// kind's fields and the retry setting, calls execute() once and may drop its reference. The
// command keeps itself alive through what it waits for (the library's callback, a pause timer,
// the network-date handler, the firmware update's delegate) until its final report.
//
// Reports:
//  - exactly one final report, ZVCommandStatusSucceeded or ZVCommandStatusFailed, per command;
//    any later final report is dropped (a refused call, for example, reports once);
//  - the two flash kinds report ZVCommandStatusInProgress any number of times before it.
// A report is made on the thread where the outcome became known, without a hop: the device
// object's worker for an answer, the main thread for the session list and after a pause (retry
// or the erase's settling time), the caller's thread for a call the library refuses at once, the
// network-date handler's thread for a set-clock without a date. Pauses are single-shot timers on
// the main thread: no worker is ever blocked and no event loop is nested.
//
// A failed attempt is retried, when allowRetry is set, while the module is connected and fewer
// than retryNumber retries have been made: at most retryNumber + 1 sends. A library callback that
// is dropped without being called (the module went away) ends the command with a failure.

#include "zvapiusb/device/ZorvalinUSBDevice.h"
#include "zvapiusb/protocol/ZvError.h"
#include "zvservices/foundation/ZVSession.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace zvservices {

class ZVCommand;

/// The status handed to a command's delegate (1 is never produced).
enum ZVCommandStatus : int32_t {
    ZVCommandStatusSucceeded = 0,   ///< the command succeeded; the kind's success result
    ZVCommandStatusFailed = 2,      ///< the command failed after any retries; no result
    ZVCommandStatusInProgress = 3,  ///< progress of a firmware flash; the library's progress number
};

/// Sessions as the session-list kind makes them.
using ZVSessionList = std::vector<std::shared_ptr<ZVSession>>;

/// A command's result: nothing; a signed number (battery level); an unsigned number (a user id);
/// a progress number; a page's bytes; sessions.
using ZVCommandResult = std::variant<std::monostate, int64_t, uint64_t, float, std::vector<uint8_t>, ZVSessionList>;

/// The kinds of command, so a report can be told apart without a type test.
enum class ZVCommandKind {
    GetBatteryLevel,
    SetClock,
    Identify,
    Erase,
    Reset,
    FirmwareUpdate,
    HIdRecover,
    GetPage,
    GetSessionList,
    AssignDefaultUser,
    GetDefaultUser,
};

/// Receives a command's reports; called on the reporting thread (see above).
class ZVCommandDelegate {
public:
    virtual ~ZVCommandDelegate() = default;
    virtual void onCommandExecuted(const std::shared_ptr<ZVCommand> &command,
                                   const std::shared_ptr<zvapiusb::ZorvalinUSBDevice> &device, ZVCommandStatus status,
                                   const ZVCommandResult &result) = 0;
};

/// Starts a firmware flash of a package on a module with a delegate: success when it has started
/// (one completion follows), else why not. Empty: the device library's entry point
/// (zvapiusb::flashFirmware, the process's shared firmware update).
using ZVFirmwareFlasher = std::function<zvapiusb::ZvResult<void>(
    const std::shared_ptr<zvapiusb::ZorvalinUSBDevice> &device, const std::string &packagePath,
    std::shared_ptr<zvapiusb::ZorvalinFirmwareUpdateProtocol> delegate)>;

/// Pauses of the command road. Tests shorten them.
struct ZVCommandTiming {
    std::chrono::milliseconds retryPause{50};    ///< before a retry is sent
    std::chrono::milliseconds erasePause{2000};  ///< after the erase's answer, before it is handled
};

class ZVCommand : public std::enable_shared_from_this<ZVCommand> {
public:
    virtual ~ZVCommand();
    ZVCommand(const ZVCommand &) = delete;
    ZVCommand &operator=(const ZVCommand &) = delete;

    ZVCommandKind kind() const { return kind_; }

    /// Sends the command (once per creator). An exception raised while sending is logged and
    /// turned into a failure.
    void execute();
    /// The module's serial for log lines (empty in the base).
    virtual QString getSerial() const;
    /// The serial in the command's log lines: getSerial() as read when the command was first
    /// executed, unless it was given before with setSerial().
    const QString &serial() const { return serial_; }
    /// Gives the serial for the log lines before execute(), which then does not read it from the
    /// module again (a chain of commands to one module reads it once).
    void setSerial(QString serial) { serial_ = std::move(serial); }
    /// The command's text in log lines: "<ClassName: 0x...>".
    virtual QString description() const;

    /// Set as soon as any answer of the library (or the firmware update) has arrived.
    bool receivedCallbackFromCommand() const { return receivedCallback_.load(); }
    /// Set once the final report has been made.
    bool finished() const { return finished_.load(); }

    bool allowRetry() const { return allowRetry_; }
    void setAllowRetry(bool v) { allowRetry_ = v; }
    int32_t retryNumber() const { return retryNumber_; }
    void setRetryNumber(int32_t v) { retryNumber_ = v; }
    int32_t currentNumberOfRetry() const { return currentNumberOfRetry_; }
    std::shared_ptr<ZVCommandDelegate> commandDelegate() const { return commandDelegate_.lock(); }
    /// Held weakly: a delegate that has gone receives nothing.
    void setCommandDelegate(const std::shared_ptr<ZVCommandDelegate> &d) { commandDelegate_ = d; }
    const std::shared_ptr<zvapiusb::ZorvalinUSBDevice> &device() const { return device_; }
    void setDevice(std::shared_ptr<zvapiusb::ZorvalinUSBDevice> d) { device_ = std::move(d); }
    const ZVCommandTiming &timing() const { return timing_; }
    void setTiming(ZVCommandTiming t) { timing_ = t; }
    /// How the flash kinds start their flash (tests give an update of their own).
    void setFirmwareFlasher(ZVFirmwareFlasher flasher) { flasher_ = std::move(flasher); }

protected:
    /// One awaited answer. The callback handed to the library holds it; the first claim() wins.
    /// When it is destroyed unclaimed (the library dropped the callback), the command fails later
    /// on the main thread with the "callback was not called" line.
    class PendingAnswer {
    public:
        explicit PendingAnswer(std::shared_ptr<ZVCommand> command) : command_(std::move(command)) {}
        ~PendingAnswer();
        PendingAnswer(const PendingAnswer &) = delete;
        PendingAnswer &operator=(const PendingAnswer &) = delete;
        /// true for the first caller only; marks the command as answered.
        bool claim();
        /// Like claim(), for a call that was refused: nothing answered.
        bool disarm() { return !claimed_.exchange(true); }
        const std::shared_ptr<ZVCommand> &command() const { return command_; }

    private:
        std::shared_ptr<ZVCommand> command_;
        std::atomic<bool> claimed_{false};
    };

    explicit ZVCommand(ZVCommandKind kind, const char *className);

    /// The kind's operation (base: nothing).
    virtual void executeInternal();
    /// A new awaited answer for this command.
    std::shared_ptr<PendingAnswer> awaitAnswer();
    /// The library refused the call of `pending`: "%@ command failed for device : %@", then the
    /// retry road.
    void refused(const std::shared_ptr<PendingAnswer> &pending);
    /// The base answer handling: a non-zero status is logged and fails, 0 succeeds with nothing.
    void callback(int64_t status);
    /// "%@ command on device %@ failed! with status %i" (serial as given).
    void logFailedStatus(int64_t status, const QString &serial) const;
    /// "%@ command sent for device : %@".
    void logSent() const;
    /// "%@ command on device %@ success!".
    void logSuccess() const;

    void onCommandSucceed(ZVCommandResult result);
    /// The retry road: another send after the retry pause, or the final failure.
    void onCommandFailed();
    /// A progress report (flash kinds); dropped after the final report.
    void reportProgress(float progress);
    /// The final failure without a retry and without a pause.
    void failWithoutRetry();
    /// Handling an answer raised an exception: logged, then the final failure (nothing raised
    /// ever leaves through the library's or the update's callback).
    void answerHandlingFailed(const char *what);
    /// Starts a firmware flash of `path` on device() with this command as the update's delegate:
    /// progress is logged "<what> update on device %@ progress: %@" and reported in progress, the
    /// completion succeeds or fails ("<what> update on device %@ success!" / "... failed with
    /// status : %i!"). A flash that cannot start takes the refusal road.
    void startFlash(const QString &path, const char *what);
    /// Runs fn on the main thread after delay (a single-shot timer), keeping the command alive.
    void after(std::chrono::milliseconds delay, std::function<void(ZVCommand &)> fn);
    void markAnswered() { receivedCallback_ = true; }

private:
    class FlashDelegate;
    void report(ZVCommandStatus status, ZVCommandResult result);
    void answerDropped();

    const ZVCommandKind kind_;
    const char *const className_;
    std::atomic<bool> receivedCallback_{false};
    std::atomic<bool> finished_{false};
    bool allowRetry_ = false;
    int32_t retryNumber_ = 0;
    int32_t currentNumberOfRetry_ = 0;
    std::weak_ptr<ZVCommandDelegate> commandDelegate_;
    std::shared_ptr<zvapiusb::ZorvalinUSBDevice> device_;
    ZVCommandTiming timing_;
    ZVFirmwareFlasher flasher_;
    QString serial_;
};

}  // namespace zvservices
