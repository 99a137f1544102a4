#pragma once
// Names, finds, prunes and archives the log files of one folder. A log file is named
// "log-DEV-<n>.txt"; any other file of the folder is left alone: never continued, counted,
// deleted or archived.

#include "zvapiusb/protocol/ZvError.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace zvservices {

/// Domain of the errors of the log files (code 1: the support archive could not be written).
inline constexpr char kZVLogErrorDomain[] = "com.drelmontlabs.log";

class ZVFileLoggerManager {
public:
    explicit ZVFileLoggerManager(QString logsDirectory);

    QString logsDirectory() const { return logsDirectory_; }
    int maximumNumberOfLogFiles() const { return maximumNumberOfLogFiles_; }
    void setMaximumNumberOfLogFiles(int count) { maximumNumberOfLogFiles_ = count; }

    /// The number in a name "log-DEV-<n>.<ext>": the text after the first 8 characters up to the
    /// first "." read as a whole decimal number; nothing when it is none or no "." follows.
    static std::optional<qint64> getNumberFromFileName(const QString &fileName);
    /// True when fileName begins with "log-DEV-" and carries a number.
    static bool isLogFileName(const QString &fileName);

    /// Full paths of the folder's log files, newest first (by creation time).
    QStringList sortedLogFilePaths() const;
    /// The name for the next log file: the number one above the newest log file's (1 when there
    /// is none), moved on past any number whose name is already taken.
    QString newLogFileName() const;
    /// Creates the next log file (empty) and returns its full path; empty when it cannot.
    QString createNewLogFile() const;
    /// Deletes the oldest log files until at most maximumNumberOfLogFiles() remain.
    void deleteOldLogFiles() const;

    /// Packs every log file, newest first, into "<folder>/ZvServices_logs_<yyyyMMddHHmmss>.zip"
    /// (deflate level 9, entries named after the files, contents copied byte for byte).
    /// Returns the archive's path, or why it could not be written (nothing is left behind).
    [[nodiscard]] zvapiusb::ZvResult<QString> zipLogFiles() const;

    /// Creation time of a file (birth time where the file system records one, else the time of
    /// the last change).
    static QDateTime creationTime(const QString &path);

private:
    QString logsDirectory_;
    int maximumNumberOfLogFiles_ = 10;
};

}  // namespace zvservices
