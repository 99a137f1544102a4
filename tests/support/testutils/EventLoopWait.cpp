/*
 * Polls the calling thread's event loop: each turn checks the condition, processes events for up
 * to 5 ms, then sleeps 1 ms until the deadline.
 */
#include "tests/support/testutils/EventLoopWait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace zvtest {

bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds deadline) {
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > deadline.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

void spin(std::chrono::milliseconds span) {
    // A condition that never holds makes waitFor run the loop for the whole span.
    waitFor([] { return false; }, span);
}

}  // namespace zvtest
