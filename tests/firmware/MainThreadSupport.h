// Shared by the firmware tests whose answers come on the main thread: the application object, a
// loop that serves the main thread until a condition holds, and the main-thread check.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <chrono>
#include <functional>
#include <optional>

namespace updatetest {

inline QCoreApplication &app()
{
    static int argc = 1;
    static char name[] = "firmware_test";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *instance = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    return instance ? *instance : *QCoreApplication::instance();
}

// Runs the event loop until pred holds or the (generous) deadline passes.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds deadline = std::chrono::seconds(20))
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > deadline.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

inline bool onTheMainThread()
{
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// What an asynchronous call answered, and whether the answer came on the main thread.
template <typename Result>
struct Answer {
    std::optional<Result> result;
    bool onMainThread = false;

    std::function<void(const Result &)> callback()
    {
        return [this](const Result &r) {
            result = r;
            onMainThread = onTheMainThread();
        };
    }
    bool wait(std::chrono::milliseconds deadline = std::chrono::seconds(20))
    {
        return waitFor([this] { return result.has_value(); }, deadline);
    }
};

}  // namespace updatetest
