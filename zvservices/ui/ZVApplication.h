#pragma once
// The application object of ZvServices: a QApplication whose event delivery is guarded. An
// exception that escapes an event handler or a slot is logged with its description and the call
// stack where it was caught, and the event loop ends with kUncaughtExceptionExitCode, so the
// program exits non-zero instead of running on in an unknown state.
//
// unhandledException is the process's last resort (std::set_terminate): an exception nobody
// caught, on any thread, is logged with the call stack before the process aborts.

#include <QApplication>

#include <exception>

namespace zvservices {

class ZVApplication : public QApplication {
    Q_OBJECT
public:
    /// The exit code after an exception escaped the event loop.
    static constexpr int kUncaughtExceptionExitCode = 70;

    ZVApplication(int &argc, char **argv);

    bool notify(QObject *receiver, QEvent *event) override;

    /// Runs the event loop; returns its exit code, kUncaughtExceptionExitCode when an exception
    /// escaped it.
    int runEventLoop();

    /// After kUncaughtExceptionExitCode: the description of the exception that escaped.
    const QString &escapedException() const { return escapedException_; }

    /// Installs unhandledException as the terminate handler.
    static void installUnhandledExceptionHandler();
    /// Logs the exception being handled (if any) and aborts.
    [[noreturn]] static void unhandledException();

    /// The description of an exception for the log.
    static QString describe(const std::exception_ptr &exception);
    /// The call stack of the calling thread, one frame a line.
    static QString callStack();

private:
    bool exceptionEscaped_ = false;
    QString escapedException_;
};

}  // namespace zvservices
