/*
 * Runs one device command through to a single final report. execute reads the serial once and
 * calls executeInternal (empty here), turning any exception into onCommandFailed. A failure either
 * ends the command or, after a pause on the main thread, re-executes it while the module is
 * connected and retries remain. A PendingAnswer stands for an answer the device library still
 * owes: the first to claim it reports, and one destroyed unclaimed posts answerDropped. Every
 * outcome passes through report, whose finished_ flag lets only the first final status reach the
 * delegate.
 */
#include "zvservices/engine/ZVCommand.h"

#include "zvapiusb/firmware/ZorvalinFirmwareUpdate.h"
#include "zvapiusb/firmware/ZorvalinUSBDeviceFirmware.h"
#include "zvapiusb/firmware/ZvFirmwareError.h"
#include "zvapiusb/transport/ZvQueuedCall.h"
#include "zvservices/foundation/ZVLogger.h"

#include <QCoreApplication>
#include <QTimer>

#include <exception>
#include <optional>
#include <stdexcept>

namespace zvservices {

namespace {

// Keeps the UTF-8 bytes alive in the caller's buffer so the returned pointer stays valid during
// the log call; each string in one log line needs its own buffer, hence a and b.
const char *text(const QString &s, QByteArray &keep) {
    keep = s.toUtf8();
    return keep.constData();
}

/// Runs fn on the main thread after delay; without an application object there is no event loop
/// to wait in, and fn runs at once.
void onMainThreadAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
    // The timer is started from the application's thread through zvPostQueued, so fn runs there no
    // sooner than delay.
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        fn();
        return;
    }
    zvapiusb::zvPostQueued(
        app, [app, delay, fn = std::move(fn)]() mutable { QTimer::singleShot(delay, app, std::move(fn)); });
}

}  // namespace

ZVCommand::ZVCommand(ZVCommandKind kind, const char *className) : kind_(kind), className_(className) {}

ZVCommand::~ZVCommand() = default;

// The base has no serial; because the result stays null, execute asks again on each run.
QString ZVCommand::getSerial() const { return QString(); }

QString ZVCommand::description() const {
    // The class name and the object's address in hex: a class X at address 0x1f0 gives <X: 0x1f0>,
    // which ties together the log lines of one command.
    return QStringLiteral("<%1: 0x%2>").arg(QLatin1String(className_)).arg(quintptr(this), 0, 16);
}

void ZVCommand::execute() {
    if (serial_.isNull())
        serial_ = getSerial();  // a module keeps its serial: read it once, not on every retry
    try {
        executeInternal();
    } catch (const std::exception &e) {
        QByteArray a;
        ZVLOG("Unable to send command for device : %s. Error: %s", text(serial_, a), e.what());
        onCommandFailed();
    } catch (...) {
        QByteArray a;
        ZVLOG("Unable to send command for device : %s. Error: %s", text(serial_, a), "unknown exception");
        onCommandFailed();
    }
}

void ZVCommand::executeInternal() {}

std::shared_ptr<ZVCommand::PendingAnswer> ZVCommand::awaitAnswer() {
    // The pending answer holds a shared reference to the command, so the command lives as long as
    // the answer is owed; shared_from_this requires the command to be owned by a shared_ptr
    // already.
    return std::make_shared<PendingAnswer>(shared_from_this());
}

ZVCommand::PendingAnswer::~PendingAnswer() {
    if (claimed_.load())
        return;
    // Dropped unanswered, possibly inside the library under its own lock: fail later, elsewhere.
    onMainThreadAfter(std::chrono::milliseconds(0), [command = command_] { command->answerDropped(); });
}

bool ZVCommand::PendingAnswer::claim() {
    // exchange lets exactly one caller win, even across threads; the winner calls markAnswered
    // before reporting.
    if (claimed_.exchange(true))
        return false;
    command_->markAnswered();
    return true;
}

void ZVCommand::refused(const std::shared_ptr<PendingAnswer> &pending) {
    // Nothing will answer: the pending answer must not report the drop as well.
    if (pending->disarm()) {
        QByteArray a, b;
        ZVLOG("%s command failed for device : %s", text(description(), a), text(serial_, b));
        onCommandFailed();
    }
}

// A lost callback is not retried: the command fails at once.
void ZVCommand::answerDropped() {
    QByteArray a;
    ZVLOG("%s callback was not called. Could be because the device is no longer plugged in", text(description(), a));
    failWithoutRetry();
}

void ZVCommand::logFailedStatus(int64_t status, const QString &serial) const {
    QByteArray a, b;
    ZVLOG("%s command on device %s failed! with status %i", text(description(), a), text(serial, b), int(status));
}

void ZVCommand::logSent() const {
    QByteArray a, b;
    ZVLOG("%s command sent for device : %s", text(description(), a), text(serial_, b));
}

void ZVCommand::logSuccess() const {
    QByteArray a, b;
    ZVLOG("%s command on device %s success!", text(description(), a), text(serial_, b));
}

void ZVCommand::callback(int64_t status) {
    markAnswered();
    // Status 0 is success with no result value; any other status is logged and takes the retry
    // path.
    if (status != 0) {
        logFailedStatus(status, serial_);
        onCommandFailed();
        return;
    }
    onCommandSucceed(std::monostate{});
}

void ZVCommand::onCommandSucceed(ZVCommandResult result) { report(ZVCommandStatusSucceeded, std::move(result)); }

// Skips the retry logic; report still drops this if the command has already finished.
void ZVCommand::failWithoutRetry() { report(ZVCommandStatusFailed, std::monostate{}); }

void ZVCommand::answerHandlingFailed(const char *what) {
    QByteArray a, b;
    ZVLOG("%s answer on device %s could not be handled. Error: %s", text(description(), a), text(serial_, b), what);
    failWithoutRetry();
}

void ZVCommand::onCommandFailed() {
    // With retries off, the first failure is final.
    if (!allowRetry_) {
        failWithoutRetry();
        return;
    }
    // The pause comes before the decision: a module that has just gone away is seen as gone by
    // its owner meanwhile, which cancels the work that sent this command before it fails.
    after(timing_.retryPause, [](ZVCommand &self) {
        // A missing module counts as disconnected, so the command fails instead of retrying.
        const bool connected = self.device_ && self.device_->connected();
        QByteArray a, b;
        ZVLOG("%s command on %s device %s allowing retry, currently %i of %i", text(self.description(), a),
              connected ? "CONNECTED" : "DISCONNECTED", text(self.serial_, b), self.currentNumberOfRetry_ + 1,
              self.retryNumber_);
        // Example: with the counter at 0 and retryNumber_ 2, the first two failures re-execute
        // (counter 0 to 1, then 1 to 2), and the third finds 2 < 2 false and fails, so the command
        // runs at most retryNumber_ + 1 times.
        if (connected && self.currentNumberOfRetry_ < self.retryNumber_) {
            ZVLOG("Will retry %s command on device %s because current retry [%i] < max retry [%i]",
                  text(self.description(), a), text(self.serial_, b), self.currentNumberOfRetry_, self.retryNumber_);
            ++self.currentNumberOfRetry_;
            self.execute();  // a module that went away meanwhile refuses the send, which ends the command
            return;
        }
        // A disconnected module fails without the max-retry line, since the count is not why it
        // stopped.
        if (connected) {
            ZVLOG("Max retry for %s command on device %s reached. Will not retry. current retry [%i] = max retry [%i]",
                  text(self.description(), a), text(self.serial_, b), self.currentNumberOfRetry_, self.retryNumber_);
        }
        self.failWithoutRetry();
    });
}

void ZVCommand::reportProgress(float progress) {
    // Progress after the final report is dropped. A delegate that throws is only logged and does
    // not end the command.
    if (finished_.load())
        return;
    if (auto delegate = commandDelegate_.lock()) {
        try {
            delegate->onCommandExecuted(shared_from_this(), device_, ZVCommandStatusInProgress, progress);
        } catch (...) {
            QByteArray a;
            ZVLOG("%s delegate raised an exception on a progress report", text(description(), a));
        }
    }
}

void ZVCommand::report(ZVCommandStatus status, ZVCommandResult result) {
    // finished_ is set before the delegate is looked up, so even with no delegate a later report
    // is refused.
    if (finished_.exchange(true)) {
        QByteArray a;
        ZVLOG("%s already reported; a further report (status %i) is dropped", text(description(), a), int(status));
        return;
    }
    // commandDelegate_ is weak: once the delegate is gone, results go nowhere.
    auto delegate = commandDelegate_.lock();
    if (!delegate)
        return;
    try {
        delegate->onCommandExecuted(shared_from_this(), device_, status, result);
    } catch (...) {
        QByteArray a;
        ZVLOG("%s delegate raised an exception on the final report", text(description(), a));
    }
}

/// The firmware update's delegate for one flash: holds the command until the update lets it go.
class ZVCommand::FlashDelegate : public zvapiusb::ZorvalinFirmwareUpdateProtocol {
public:
    FlashDelegate(std::shared_ptr<PendingAnswer> pending, const char *what)
        : pending_(std::move(pending)), what_(what) {}

    // Each completion level is logged and forwarded; reportProgress ignores it once the final
    // report has gone out.
    void firmwareUpdateCompletionLevel(zvapiusb::ZorvalinFirmwareUpdate *, float level) override {
        ZVCommand &command = *pending_->command();
        QByteArray a;
        ZVLOG("%s update on device %s progress: %g", what_, text(command.serial_, a), double(level));
        command.reportProgress(level);
    }
    void firmwareUpdateComplete(zvapiusb::ZorvalinFirmwareUpdate *, const zvapiusb::ZvResult<void> &result) override {
        // Only the first completion claims the answer, and a later one is ignored; claiming also
        // stops the PendingAnswer destructor from reporting a drop.
        if (!pending_->claim())
            return;
        ZVCommand &command = *pending_->command();
        try {
            QByteArray a;
            if (result.ok()) {
                ZVLOG("%s update on device %s success!", what_, text(command.serial_, a));
                command.onCommandSucceed(std::monostate{});
            } else {
                const auto &error = result.error();
                ZVLOG("%s update on device %s failed with status : %i!", what_, text(command.serial_, a),
                      int(zvapiusb::statusOf(result)));
                ZVLOG("%s update on device %s: %s", what_, text(command.serial_, a), error.description().c_str());
                command.onCommandFailed();
            }
        } catch (const std::exception &e) {
            command.answerHandlingFailed(e.what());
        }
    }

private:
    std::shared_ptr<PendingAnswer> pending_;
    const char *what_;
};

void ZVCommand::startFlash(const QString &path, const char *what) {
    // This throws into execute's catch, which counts it as a failed send.
    if (!device_)
        throw std::invalid_argument("the command has no module");
    // The pending answer is made before the delegate, which holds it for the whole flash.
    auto pending = awaitAnswer();
    std::optional<zvapiusb::ZvResult<void>> started;
    try {
        auto delegate = std::make_shared<FlashDelegate>(pending, what);
        // A flasher_ set on the command is used in place of flashFirmware.
        started = flasher_ ? flasher_(device_, path.toStdString(), std::move(delegate))
                           : zvapiusb::flashFirmware(device_, path.toStdString(), false, std::move(delegate));
    } catch (...) {
        pending->disarm();  // the exception road reports; nothing will answer
        throw;
    }
    // A refused start means no completion will come, so refused reports the failure through the
    // retry path.
    if (!started->ok()) {
        QByteArray a;
        ZVLOG("%s update on device %s cannot start: %s", what, text(serial_, a),
              started->error().description().c_str());
        refused(pending);
    }
}

void ZVCommand::after(std::chrono::milliseconds delay, std::function<void(ZVCommand &)> fn) {
    // The task holds a shared reference to the command, so it runs even if other owners let go; an
    // exception from fn fails the command without retry.
    onMainThreadAfter(delay, [self = shared_from_this(), fn = std::move(fn)] {
        try {
            fn(*self);
        } catch (...) {
            self->failWithoutRetry();
        }
    });
}

}  // namespace zvservices
