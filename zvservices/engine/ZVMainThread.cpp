/*
 * Both helpers find the main thread through the QCoreApplication instance, so without one nothing
 * is posted and no thread counts as main.
 */
#include "zvservices/engine/ZVMainThread.h"

#include "zvapiusb/transport/ZvQueuedCall.h"

#include <QCoreApplication>
#include <QThread>

namespace zvservices {

void ZVRunOnMainThread(std::function<void()> fn) {
    if (QCoreApplication *app = QCoreApplication::instance())
        zvapiusb::zvPostQueued(app, std::move(fn));
}

bool ZVIsMainThread() {
    const QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace zvservices
