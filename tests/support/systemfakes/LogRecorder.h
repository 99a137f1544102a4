// Records what the shared logger writes, for the tests that use the system fakes.
#pragma once

#include "zvservices/foundation/ZVLogger.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

namespace zvtest {

// Switches the shared logger on and records its lines while it lives.
class LogRecorder {
public:
    LogRecorder() : output_(std::make_shared<Output>()) {
        zvservices::ZVLogger::sharedInstance().addOutput(output_);
        zvservices::ZVLogger::turnLogOn();
    }
    ~LogRecorder() {
        zvservices::ZVLogger::sharedInstance().flush();
        zvservices::ZVLogger::turnLogOff();
        zvservices::ZVLogger::sharedInstance().removeAllOutputs();
    }
    LogRecorder(const LogRecorder &) = delete;
    LogRecorder &operator=(const LogRecorder &) = delete;

    // Every line so far, in order.
    QStringList lines() {
        zvservices::ZVLogger::sharedInstance().flush();
        std::lock_guard lock(output_->mutex);
        return output_->lines;
    }
    // How many lines hold text.
    int count(const QString &text) {
        int n = 0;
        for (const QString &line : lines())
            n += line.contains(text) ? 1 : 0;
        return n;
    }

private:
    struct Output : zvservices::ZVLogOutput {
        void logMessage(const zvservices::ZVLogMessage &message) override {
            std::lock_guard lock(mutex);
            lines.append(message.text);
        }
        std::mutex mutex;
        QStringList lines;
    };
    std::shared_ptr<Output> output_;
};

}  // namespace zvtest
