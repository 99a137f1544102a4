// Small helpers of the tests that use the system fakes: running the main event loop until a
// condition holds, and recording what the shared logger writes.
#pragma once

#include "zvservices/foundation/ZVLogger.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QThread>

#include <chrono>
#include <memory>
#include <mutex>

namespace zvtest {

// Runs the event loop until pred holds or the (generous) deadline passes; true when it held.
template <typename Pred>
bool runEventsUntil(Pred pred, std::chrono::milliseconds deadline = std::chrono::seconds(20))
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

// Runs the event loop for a short while (to show that something does not happen).
inline void runEventsFor(std::chrono::milliseconds span)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < span.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

// Switches the shared logger on and records its lines while it lives.
class LogRecorder {
public:
    LogRecorder() : output_(std::make_shared<Output>())
    {
        zvservices::ZVLogger::sharedInstance().addOutput(output_);
        zvservices::ZVLogger::turnLogOn();
    }
    ~LogRecorder()
    {
        zvservices::ZVLogger::sharedInstance().flush();
        zvservices::ZVLogger::turnLogOff();
        zvservices::ZVLogger::sharedInstance().removeAllOutputs();
    }
    LogRecorder(const LogRecorder &) = delete;
    LogRecorder &operator=(const LogRecorder &) = delete;

    // Every line so far, in order.
    QStringList lines()
    {
        zvservices::ZVLogger::sharedInstance().flush();
        std::lock_guard lock(output_->mutex);
        return output_->lines;
    }
    // How many lines hold text.
    int count(const QString &text)
    {
        int n = 0;
        for (const QString &line : lines())
            n += line.contains(text) ? 1 : 0;
        return n;
    }

private:
    struct Output : zvservices::ZVLogOutput {
        void logMessage(const zvservices::ZVLogMessage &message) override
        {
            std::lock_guard lock(mutex);
            lines.append(message.text);
        }
        std::mutex mutex;
        QStringList lines;
    };
    std::shared_ptr<Output> output_;
};

}  // namespace zvtest
