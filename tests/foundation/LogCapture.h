#pragma once
// Captures what the shared logger writes while a test runs: logging is switched on, the lines go
// to memory, and both are undone at the end.

#include "zvservices/foundation/ZVLogger.h"

#include <QStringList>

#include <memory>
#include <mutex>

namespace zvtest {

class LogCapture {
public:
    LogCapture() : wasOn_(zvservices::ZVLogger::isOn()), output_(std::make_shared<Output>()) {
        zvservices::ZVLogger::sharedInstance().addOutput(output_);
        zvservices::ZVLogger::turnLogOn();
    }
    ~LogCapture() {
        zvservices::ZVLogger::sharedInstance().flush();
        zvservices::ZVLogger::sharedInstance().removeAllOutputs();
        if (!wasOn_)
            zvservices::ZVLogger::turnLogOff();
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    /// Every line written so far.
    QStringList lines() const {
        zvservices::ZVLogger::sharedInstance().flush();
        std::lock_guard<std::mutex> lock(output_->mutex);
        return output_->lines;
    }
    /// The lines containing text.
    QStringList linesContaining(const QString &text) const { return lines().filter(text); }
    void clear() {
        zvservices::ZVLogger::sharedInstance().flush();
        std::lock_guard<std::mutex> lock(output_->mutex);
        output_->lines.clear();
    }

private:
    struct Output : zvservices::ZVLogOutput {
        void logMessage(const zvservices::ZVLogMessage &message) override {
            std::lock_guard<std::mutex> lock(mutex);
            lines << message.text;
        }
        std::mutex mutex;
        QStringList lines;
    };
    bool wasOn_;
    std::shared_ptr<Output> output_;
};

}  // namespace zvtest
