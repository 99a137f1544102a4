/*
 * Callers stamp each message with the local time and their kernel thread id, then append it to a
 * queue guarded by one mutex. A single worker thread takes the messages in order, copies the
 * output list and writes outside the lock, so a slow output never holds up the callers. flush()
 * queues a marker item (thread id -1) and waits on a counter of written items. stop() lets the
 * worker drain the queue before it is joined. An output that throws is counted, and its failure is
 * reported to the other outputs at growing intervals.
 */
#include "zvservices/foundation/ZVLogger.h"

#include "zvservices/foundation/ZVFileLogger.h"
#include "zvservices/foundation/ZVFileLoggerManager.h"
#include "zvservices/foundation/ZVLogMessageFormatter.h"

#include <QDir>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

namespace zvservices {

std::atomic<uint8_t> ZVLogger::switch_{0};

void ZVSyslogOutput::logMessage(const ZVLogMessage &message) {
    // The text goes through a "%s" format, so a '%' inside the message is never read as a
    // conversion.
    syslog(LOG_DEBUG, "%s", message.text.toUtf8().constData());
}

void ZVConsoleOutput::logMessage(const ZVLogMessage &message) {
    const QByteArray line = message.time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toUtf8() + " ZvServices[" +
                            QByteArray::number(qint64(getpid())) + ":" + QByteArray::number(qint64(message.threadId)) +
                            "] " + message.text.toUtf8() + "\n";
    fwrite(line.constData(), 1, size_t(line.size()), stderr);
}

ZVLogger &ZVLogger::sharedInstance() {
    // The function-local static is created once, even when the first calls come from several
    // threads at the same moment; the atexit handler then drains the queue and joins the worker
    // when the process exits.
    static ZVLogger *logger = [] {
        auto *l = new ZVLogger;  // never destroyed: static destructors may still log (and are dropped)
        std::atexit([] { sharedInstance().stop(); });
        return l;
    }();
    return *logger;
}

// The worker starts during member initialisation and enters run() at once; worker_ is declared
// last, so the mutex, condition variables and queue it uses are already built.
ZVLogger::ZVLogger() : worker_([this] { run(); }) {}

ZVLogger::~ZVLogger() { stop(); }

// Once stopping_ is set under the lock, enqueue and flush drop their calls, but the worker still
// writes everything already queued before it leaves run().
void ZVLogger::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Joining is skipped when stop runs on the worker thread itself, where join would throw; a
    // second stop finds the thread no longer joinable.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id())
        worker_.join();
}

void ZVLogger::log(const QString &message) {
    if (!isOn())
        return;
    // The time and thread id are taken here on the caller's thread, so they describe the call and
    // not the later write.
    enqueue(ZVLogMessage{QDateTime::currentDateTime(), int64_t(syscall(SYS_gettid)), message});
}

void ZVLogger::logf(const char *format, ...) {
    if (!isOn())
        return;
    va_list args;
    va_start(args, format);
    // vsnprintf uses up a va_list, so a copy is kept for the second pass that a text longer than
    // the 512-byte buffer needs.
    va_list copy;
    va_copy(copy, args);
    char small[512];
    const int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    QString text;
    // A negative length is a formatting error; the raw format text is logged instead.
    if (n < 0) {
        text = QString::fromUtf8(format);
    } else if (size_t(n) < sizeof small) {
        text = QString::fromUtf8(small, n);
    } else {
        // vsnprintf returned the full length the text needs, so for n = 700 this buffer has 701
        // bytes; the text is formatted again into it and the trailing NUL is cut off.
        QByteArray big(n + 1, '\0');
        vsnprintf(big.data(), size_t(n) + 1, format, copy);
        big.truncate(n);
        text = QString::fromUtf8(big);
    }
    va_end(copy);
    enqueue(ZVLogMessage{QDateTime::currentDateTime(), int64_t(syscall(SYS_gettid)), std::move(text)});
}

// The worker copies the list for each message, so a new output receives messages starting with the
// next one it takes.
void ZVLogger::addOutput(std::shared_ptr<ZVLogOutput> output) {
    std::lock_guard lock(mutex_);
    outputs_.push_back(std::move(output));
}

void ZVLogger::removeAllOutputs() {
    // Flushing first lets every message queued before this call reach the current outputs before
    // they are dropped.
    flush();
    std::lock_guard lock(mutex_);
    outputs_.clear();
}

void ZVLogger::flush() {
    std::unique_lock lock(mutex_);
    // After stop the worker may already have left, so waiting would never end.
    if (stopping_)
        return;
    // queued_ counts every item ever queued and written_ every item the worker has finished, both
    // in queue order; once written_ reaches this marker's number, every earlier message has been
    // written. Example: 5 queued and 3 written gives a target of 6.
    const uint64_t target = queued_ + 1;  // a flush marker of its own
    // A null time and thread id -1 mark a flush, which writeTo turns into output.flush() instead
    // of a written line.
    queue_.push_back(ZVLogMessage{QDateTime(), -1, QString()});
    ++queued_;
    wake_.notify_all();
    drained_.wait(lock, [&] { return written_ >= target; });
}

void ZVLogger::enqueue(ZVLogMessage message) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        queue_.push_back(std::move(message));
        ++queued_;
    }
    wake_.notify_one();
}

void ZVLogger::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Wakes for a message or for stop; when both hold, the queue is emptied first, so stop
        // loses nothing that was already queued.
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty() && stopping_)
            break;
        ZVLogMessage message = std::move(queue_.front());
        queue_.pop_front();
        // A copy of the shared pointers: addOutput or removeAllOutputs may change outputs_ while
        // the lock is released, and the copy keeps each output alive until this message has been
        // written.
        const auto outputs = outputs_;
        lock.unlock();
        // A failing output does not stop the others or the worker; its failure is written to
        // the others (or to standard error when none takes it).
        std::vector<std::pair<const ZVLogOutput *, QString>> failures;
        for (const auto &output : outputs) {
            std::optional<QString> report;
            if (!writeTo(*output, message, &report) && report)
                failures.emplace_back(output.get(), *report);
        }
        // Failures are reported only after the message has reached every output, so each report
        // follows that message in the other outputs.
        for (const auto &[failing, report] : failures)
            tellFailure(outputs, failing, report);
        lock.lock();
        // Counted even when every output threw, so a flush waiting on this item still ends.
        ++written_;
        drained_.notify_all();
    }
}

bool ZVLogger::writeTo(ZVLogOutput &output, const ZVLogMessage &message, std::optional<QString> *report) {
    QString reason;
    try {
        if (message.threadId == -1)
            output.flush();
        else
            output.logMessage(message);
        return true;
    } catch (const std::exception &e) {
        reason = QString::fromLocal8Bit(e.what());
    } catch (...) {
        reason = QStringLiteral("an exception of unknown type");
    }
    // Told at an output's 1st, 10th, 100th... failure, so that one that keeps failing does not
    // double every line of the others.
    const uint64_t count = ++failureCounts_[&output];
    // due is the largest power of ten not above count: count 1 gives due 1, count 9 gives 1 (no
    // report), 10 gives 10, 99 gives 10 and 100 gives 100. A report is made only where count
    // equals due; counts are kept per output address.
    uint64_t due = 1;
    while (due <= count / 10)
        due *= 10;
    if (report && count == due)
        *report = QStringLiteral("A log output failed (%1 time(s) so far): %2").arg(count).arg(reason);
    return false;
}

void ZVLogger::tellFailure(const std::vector<std::shared_ptr<ZVLogOutput>> &outputs, const ZVLogOutput *failing,
                           const QString &report) {
    // The report is stamped as a new message of the worker thread itself.
    const ZVLogMessage said{QDateTime::currentDateTime(), int64_t(syscall(SYS_gettid)), report};
    bool told = false;
    for (const auto &output : outputs) {
        // One that fails here too only counts it: a failure is not told of a failure.
        if (output.get() != failing && writeTo(*output, said, nullptr))
            told = true;
    }
    if (!told)
        std::fprintf(stderr, "%s\n", report.toLocal8Bit().constData());
}

QString ZVLogger::defaultLogsDirectory() {
    // A relative XDG_STATE_HOME is ignored in the same way as an unset one.
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || !QDir::isAbsolutePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/ZvServices/logs");
}

// Outputs are written in the order they are added. The file logger rolls every 86400 s, which is
// one day.
void ZVLogger::setUpDefaultOutputs() {
    addOutput(std::make_shared<ZVSyslogOutput>());
    addOutput(std::make_shared<ZVConsoleOutput>());
    auto manager = std::make_shared<ZVFileLoggerManager>(defaultLogsDirectory());
    manager->setMaximumNumberOfLogFiles(10);
    auto fileLogger = std::make_shared<ZVFileLogger>(manager, std::make_shared<ZVLogMessageFormatter>());
    fileLogger->setRollingFrequency(86400);
    addOutput(fileLogger);
}

}  // namespace zvservices
