#pragma once
// An output of the shared logger that keeps every line, for tests that check what was logged.

#include "zvservices/foundation/ZVLogger.h"

#include <QStringList>

#include <mutex>

namespace zvtest {

class CapturedLog : public zvservices::ZVLogOutput {
public:
    void logMessage(const zvservices::ZVLogMessage &message) override {
        std::lock_guard lock(mutex_);
        lines_ << message.text;
    }
    /// Every line logged so far, once the logger has written what was queued.
    QStringList take() {
        zvservices::ZVLogger::sharedInstance().flush();
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    QStringList lines_;
};

}  // namespace zvtest
