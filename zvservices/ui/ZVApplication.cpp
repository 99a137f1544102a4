/*
 * Guards the event loop. notify wraps every event delivery in a try block; an escaping exception
 * is logged with its description and call stack, and the loop is asked to end with
 * kUncaughtExceptionExitCode, which runEventLoop then reports. unhandledException serves as the
 * terminate handler: it writes the same kind of report to stderr and to the log, then aborts.
 */
#include "zvservices/ui/ZVApplication.h"

#include "zvservices/foundation/ZVLogger.h"

#include <cstdio>
#include <cstdlib>
#include <execinfo.h>

namespace zvservices {

ZVApplication::ZVApplication(int &argc, char **argv) : QApplication(argc, argv) {}

bool ZVApplication::notify(QObject *receiver, QEvent *event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        escapedException_ = describe(std::current_exception());
        const QString text =
            QStringLiteral("Unhandled exception occurred. Exception: %1. Stack:%2").arg(escapedException_, callStack());
        ZVLOG("%s", qPrintable(text));
        // With logging off, the report goes to stderr so it is not lost.
        if (!ZVLogger::isOn())
            std::fprintf(stderr, "%s\n", qPrintable(text));
        // This flag makes runEventLoop return kUncaughtExceptionExitCode whatever code exec itself
        // returns.
        exceptionEscaped_ = true;
        exit(kUncaughtExceptionExitCode);
        return false;
    }
}

int ZVApplication::runEventLoop() {
    exceptionEscaped_ = false;
    const int code = exec();
    return exceptionEscaped_ ? kUncaughtExceptionExitCode : code;
}

void ZVApplication::installUnhandledExceptionHandler() { std::set_terminate(&ZVApplication::unhandledException); }

void ZVApplication::unhandledException() {
    const std::exception_ptr exception = std::current_exception();
    const QString text = QStringLiteral("Unhandled exception occured. Error: %1. Stack : %2")
                             .arg(exception ? describe(exception) : QStringLiteral("(none)"), callStack());
    std::fprintf(stderr, "%s\n", qPrintable(text));
    if (ZVLogger::isOn()) {
        ZVLogger::sharedInstance().log(text);
        // The log is flushed explicitly, because abort ends the process without any normal
        // cleanup.
        ZVLogger::sharedInstance().flush();
    }
    std::abort();
}

QString ZVApplication::describe(const std::exception_ptr &exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("an exception of an unknown type");
    }
}

QString ZVApplication::callStack() {
    void *frames[64];
    const int count = ::backtrace(frames, 64);
    // Collects at most 64 frames. If symbol lookup fails, each frame is printed as "?". The symbol
    // array is one allocation, released with free.
    char **symbols = ::backtrace_symbols(frames, count);
    QString text;
    for (int i = 0; i < count; ++i)
        text += QStringLiteral("\n  ") + (symbols ? QString::fromLocal8Bit(symbols[i]) : QStringLiteral("?"));
    std::free(symbols);
    return text;
}

}  // namespace zvservices
