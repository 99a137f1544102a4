// Shared by the firmware tests whose answers come on the main thread: the application object, a
// loop that serves the main thread until a condition holds, and the main-thread check.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <chrono>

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

}  // namespace updatetest
