#pragma once
// The application's shared logger. Every component logs through ZVLogger; the message is
// formatted on the caller's thread and written by one worker thread to every output (the system
// log, standard error and the rolling log files), in the order of the calls. Nothing is logged
// until logging is switched on, and while it is off a call costs one byte test (use ZVLOG).

#include <QDateTime>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zvservices {

struct ZVLogMessage {
    QDateTime time;    ///< local time of the call
    int64_t threadId;  ///< kernel id of the thread that logged
    QString text;      ///< the finished message, never used as a format again
};

/// One output of the logger; called on the logger's worker thread only.
class ZVLogOutput {
public:
    virtual ~ZVLogOutput() = default;
    virtual void logMessage(const ZVLogMessage &message) = 0;
    virtual void flush() {}
};

/// syslog(3) at debug priority.
class ZVSyslogOutput : public ZVLogOutput {
public:
    void logMessage(const ZVLogMessage &message) override;
};

/// Standard error: "yyyy-MM-dd HH:mm:ss.zzz ZvServices[pid:tid] message".
class ZVConsoleOutput : public ZVLogOutput {
public:
    void logMessage(const ZVLogMessage &message) override;
};

class ZVLogger {
public:
    /// The one logger of the process (created on first use, never destroyed).
    static ZVLogger &sharedInstance();

    ZVLogger();
    ~ZVLogger();  ///< writes what is queued, then stops the worker
    ZVLogger(const ZVLogger &) = delete;
    ZVLogger &operator=(const ZVLogger &) = delete;

    /// The process-wide switch; off at process start.
    static bool isOn() { return switch_.load(std::memory_order_relaxed) != 0; }
    static void turnLogOn() { switch_.store(1, std::memory_order_relaxed); }
    static void turnLogOff() { switch_.store(0, std::memory_order_relaxed); }

    /// Hands the message to the outputs, asynchronously; nothing when the switch is off.
    void log(const QString &message);
    /// printf-style form; the format is not even looked at when the switch is off.
    void logf(const char *format, ...) __attribute__((format(printf, 2, 3)));

    void addOutput(std::shared_ptr<ZVLogOutput> output);
    void removeAllOutputs();
    /// Waits until every message queued so far has been written and the outputs flushed.
    void flush();
    /// Writes what is queued and stops the worker; later messages are dropped. The shared
    /// logger stops this way when the process exits, before the libraries' own clean-up.
    void stop();

    /// The start-up configuration: system log, console, then a rolling file logger (one file a
    /// day, 1 MiB at most, 10 files kept) in defaultLogsDirectory().
    void setUpDefaultOutputs();
    /// $XDG_STATE_HOME/ZvServices/logs ($HOME/.local/state when XDG_STATE_HOME is unset).
    static QString defaultLogsDirectory();

private:
    void enqueue(ZVLogMessage message);
    void run();
    // Worker thread only. Writes one message (or a flush) to one output; false when the output
    // threw, with `report` set when that failure is one to tell.
    bool writeTo(ZVLogOutput &output, const ZVLogMessage &message, std::optional<QString> *report);
    void tellFailure(const std::vector<std::shared_ptr<ZVLogOutput>> &outputs, const ZVLogOutput *failing,
                     const QString &report);

    static std::atomic<uint8_t> switch_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<ZVLogMessage> queue_;
    std::vector<std::shared_ptr<ZVLogOutput>> outputs_;
    uint64_t queued_ = 0;
    uint64_t written_ = 0;
    bool stopping_ = false;
    std::unordered_map<const ZVLogOutput *, uint64_t> failureCounts_;  // worker thread only
    std::thread worker_;
};

/// Logs through the shared logger; arguments are not evaluated while logging is off.
#define ZVLOG(...)                                                                                                     \
    do {                                                                                                               \
        if (::zvservices::ZVLogger::isOn())                                                                            \
            ::zvservices::ZVLogger::sharedInstance().logf(__VA_ARGS__);                                                \
    } while (0)

}  // namespace zvservices
