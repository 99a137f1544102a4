/*
 * Writes log lines to a rolling file. Before each message, openCurrentFile keeps, continues or
 * replaces the file, asking the manager to list, create and prune log files. The formatted line is
 * then appended and flushed.
 */
#include "zvservices/foundation/ZVFileLogger.h"

#include "zvservices/foundation/ZVFileLoggerManager.h"
#include "zvservices/foundation/ZVLogMessageFormatter.h"

#include <QFileInfo>

namespace zvservices {

ZVFileLogger::ZVFileLogger(std::shared_ptr<ZVFileLoggerManager> manager,
                           std::shared_ptr<ZVLogMessageFormatter> formatter)
    : manager_(std::move(manager)), formatter_(std::move(formatter)) {}

ZVFileLogger::~ZVFileLogger() { file_.close(); }

bool ZVFileLogger::currentFileIsDue() const {
    // A file is due once it reaches the maximum size or its age reaches the rolling frequency;
    // with an unknown creation time only the size counts. With the defaults, a file of 1048576
    // bytes is due.
    if (file_.size() >= maximumFileSize_)
        return true;
    return fileCreated_.isValid() && fileCreated_.secsTo(QDateTime::currentDateTime()) >= rollingFrequency_;
}

bool ZVFileLogger::openCurrentFile() {
    // An open file is kept only while its path still exists and it is not due; otherwise it is
    // closed and replaced by a new file.
    if (file_.isOpen()) {
        // The file may have been deleted or replaced behind our back: start a new one then.
        if (QFileInfo::exists(file_.fileName()) && !currentFileIsDue())
            return true;
        file_.close();
    } else {
        // At start the newest log file is continued while it is young and small enough.
        const QStringList existing = manager_->sortedLogFilePaths();
        if (!existing.isEmpty()) {
            file_.setFileName(existing.front());
            fileCreated_ = ZVFileLoggerManager::creationTime(existing.front());
            if (!currentFileIsDue() && file_.open(QIODevice::WriteOnly | QIODevice::Append))
                return true;
        }
    }
    const QString path = manager_->createNewLogFile();
    if (path.isEmpty())
        return false;
    // Pruning runs after creation, so the new file counts toward the maximum.
    manager_->deleteOldLogFiles();
    file_.setFileName(path);
    fileCreated_ = ZVFileLoggerManager::creationTime(path);
    // Without a birth time or change time, the file's age is measured from now.
    if (!fileCreated_.isValid())
        fileCreated_ = QDateTime::currentDateTime();
    return file_.open(QIODevice::WriteOnly | QIODevice::Append);
}

void ZVFileLogger::logMessage(const ZVLogMessage &message) {
    if (!openCurrentFile())
        return;
    QByteArray line = formatter_->formatLogMessage(message).toUtf8();
    // A newline is added only when the formatted text lacks one, and each line is flushed as soon
    // as it is written.
    if (!line.endsWith('\n'))
        line.append('\n');
    file_.write(line);
    file_.flush();
}

void ZVFileLogger::flush() {
    if (file_.isOpen())
        file_.flush();
}

}  // namespace zvservices
