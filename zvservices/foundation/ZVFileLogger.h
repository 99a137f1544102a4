#pragma once
// The rolling file output of the logger: appends formatted lines to the current log file and
// begins a new file when the current one is a day old or has reached 1 MiB; old files beyond
// the manager's maximum are deleted. Runs on the logger's worker thread.

#include "zvservices/foundation/ZVLogger.h"

#include <QDateTime>
#include <QFile>

#include <memory>

namespace zvservices {

class ZVFileLoggerManager;
class ZVLogMessageFormatter;

class ZVFileLogger : public ZVLogOutput {
public:
    ZVFileLogger(std::shared_ptr<ZVFileLoggerManager> manager, std::shared_ptr<ZVLogMessageFormatter> formatter);
    ~ZVFileLogger() override;

    /// Age in seconds after which a file is closed and a new one begun (default 86400).
    void setRollingFrequency(qint64 seconds) { rollingFrequency_ = seconds; }
    /// Size in bytes at which a file is closed (default 1 MiB).
    void setMaximumFileSize(qint64 bytes) { maximumFileSize_ = bytes; }

    void logMessage(const ZVLogMessage &message) override;
    void flush() override;

    /// Path of the file being written, empty before the first message.
    QString currentLogFilePath() const { return file_.fileName(); }

private:
    bool openCurrentFile();
    bool currentFileIsDue() const;

    std::shared_ptr<ZVFileLoggerManager> manager_;
    std::shared_ptr<ZVLogMessageFormatter> formatter_;
    qint64 rollingFrequency_ = 86400;
    qint64 maximumFileSize_ = 1024 * 1024;
    QFile file_;
    QDateTime fileCreated_;
};

}  // namespace zvservices
