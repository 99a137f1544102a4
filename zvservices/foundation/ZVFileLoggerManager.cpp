/*
 * Manages the numbered log files of one folder. Names are parsed for their number, and the
 * matching files are listed newest first by creation time, then change time, then number. That
 * order decides which file the logger continues, which number comes next, which files are pruned
 * and the order of entries in the support archive. New files are created exclusively, and an
 * archive that fails is removed.
 */
#include "zvservices/foundation/ZVFileLoggerManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

namespace zvservices {

namespace {

const QString kPrefix = QStringLiteral("log-DEV-");

// One listed log file, together with the keys used to order it.
struct LogFile {
    QString path;
    QDateTime created;
    QDateTime modified;
    qint64 number;
};

}  // namespace

ZVFileLoggerManager::ZVFileLoggerManager(QString logsDirectory) : logsDirectory_(std::move(logsDirectory)) {
    QDir().mkpath(logsDirectory_);
}

std::optional<qint64> ZVFileLoggerManager::getNumberFromFileName(const QString &fileName) {
    // The name must be longer than the prefix; the prefix itself is checked by isLogFileName, not
    // here.
    if (fileName.size() <= kPrefix.size())
        return std::nullopt;
    const qsizetype dot = fileName.indexOf(QLatin1Char('.'), kPrefix.size());
    if (dot < 0)
        return std::nullopt;
    // Example: in "log-DEV-12.txt" the dot is at index 10, so the digits are "12" and the number
    // is 12. "log-DEV-.txt" has no digits and yields nothing.
    const QStringView digits = QStringView(fileName).mid(kPrefix.size(), dot - kPrefix.size());
    if (digits.isEmpty())
        return std::nullopt;
    // One leading minus is accepted, so "log-DEV--3.txt" yields -3; a lone "-" or any non-digit
    // yields nothing.
    qsizetype i = digits.front() == QLatin1Char('-') ? 1 : 0;
    if (i == digits.size())
        return std::nullopt;
    for (; i < digits.size(); ++i)
        if (digits[i] < QLatin1Char('0') || digits[i] > QLatin1Char('9'))
            return std::nullopt;
    bool ok = false;
    // A digit run too large for qint64 fails here and also yields nothing.
    const qint64 n = digits.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return n;
}

bool ZVFileLoggerManager::isLogFileName(const QString &fileName) {
    return fileName.startsWith(kPrefix) && getNumberFromFileName(fileName).has_value();
}

QDateTime ZVFileLoggerManager::creationTime(const QString &path) {
    const QFileInfo info(path);
    // Not every file system records a birth time; when it is missing, the metadata change time is
    // used.
    QDateTime t = info.birthTime();
    if (!t.isValid())
        t = info.metadataChangeTime();
    return t;
}

static std::vector<LogFile> logFilesNewestFirst(const QString &folder) {
    std::vector<LogFile> files;
    const QDir dir(folder);
    // Hidden and system entries are listed too. Only names passing isLogFileName are kept, so the
    // number lookup below always has a value.
    for (const QFileInfo &info : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (!ZVFileLoggerManager::isLogFileName(info.fileName()))
            continue;
        files.push_back(LogFile{info.absoluteFilePath(), ZVFileLoggerManager::creationTime(info.absoluteFilePath()),
                                info.lastModified(), *ZVFileLoggerManager::getNumberFromFileName(info.fileName())});
    }
    // Newest creation first; files created within the same clock tick fall back to the later
    // change, then to the higher number.
    std::sort(files.begin(), files.end(), [](const LogFile &a, const LogFile &b) {
        if (a.created != b.created)
            return a.created > b.created;
        if (a.modified != b.modified)
            return a.modified > b.modified;
        return a.number > b.number;
    });
    return files;
}

QStringList ZVFileLoggerManager::sortedLogFilePaths() const {
    QStringList paths;
    for (const LogFile &f : logFilesNewestFirst(logsDirectory_))
        paths << f.path;
    return paths;
}

static QString nameForNumber(qint64 n) { return kPrefix + QString::number(n) + QStringLiteral(".txt"); }

QString ZVFileLoggerManager::newLogFileName() const {
    const auto files = logFilesNewestFirst(logsDirectory_);
    // The next number follows the newest file's number, not the highest, and wraps to 1 after
    // LLONG_MAX. Example: with the newest file log-DEV-5.txt and an older log-DEV-6.txt present, 6
    // is taken, so 7 is chosen.
    qint64 n = files.empty() ? 1 : (files.front().number == LLONG_MAX ? 1 : files.front().number + 1);
    // A number already taken (an older file with a higher number) is passed over.
    const QDir dir(logsDirectory_);
    while (dir.exists(nameForNumber(n)))
        n = (n == LLONG_MAX) ? 1 : n + 1;
    return nameForNumber(n);
}

QString ZVFileLoggerManager::createNewLogFile() const {
    QDir().mkpath(logsDirectory_);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString path = logsDirectory_ + QLatin1Char('/') + newLogFileName();
        // O_EXCL makes creation fail with EEXIST rather than reuse a file that appeared after the
        // name was chosen. The descriptor is closed at once, leaving an empty file for the logger
        // to open.
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        // Any error other than a taken name ends the attempts; after 100 taken names an empty path
        // is returned as well.
        if (errno != EEXIST)
            return QString();
        // Someone took the name between the look and the creation: look again.
    }
    return QString();
}

void ZVFileLoggerManager::deleteOldLogFiles() const {
    // A maximum of zero or less turns pruning off.
    if (maximumNumberOfLogFiles_ <= 0)
        return;
    const auto files = logFilesNewestFirst(logsDirectory_);
    // The list is newest first, so everything from index maximum onward is older. Example: with a
    // maximum of 10 and 12 files, the 11th and 12th are deleted.
    for (size_t i = size_t(maximumNumberOfLogFiles_); i < files.size(); ++i)
        QFile::remove(files[i].path);
}

namespace {

zvapiusb::ZvError archiveError(const QString &message) {
    return zvapiusb::ZvError{kZVLogErrorDomain, 1, message.toStdString(), "packing the log files for support"};
}

}  // namespace

zvapiusb::ZvResult<QString> ZVFileLoggerManager::zipLogFiles() const {
    const QDateTime now = QDateTime::currentDateTime();
    // The archive is written into the logs folder, but its name lacks the log prefix, so it is
    // never listed as a log file.
    const QString path = logsDirectory_ + QStringLiteral("/ZvServices_logs_") +
                         now.toString(QStringLiteral("yyyyMMddHHmmss")) + QStringLiteral(".zip");
    const QStringList logFiles = sortedLogFilePaths();

    zipFile zf = zipOpen64(QFile::encodeName(path).constData(), APPEND_STATUS_CREATE);
    if (!zf)
        return archiveError(QStringLiteral("Cannot create the archive %1").arg(path));
    const QDate d = now.date();
    const QTime t = now.time();
    bool ok = true;
    for (const QString &file : logFiles) {
        QByteArray bytes;
        QFile in(file);
        // A file that cannot be opened still gets an entry, which is empty.
        if (in.open(QIODevice::ReadOnly))
            bytes = in.readAll();  // copied as they are, whatever their encoding
        // Every entry is stamped with the time the archive was started; tm_mon is zero-based,
        // hence the minus one.
        zip_fileinfo info{};
        info.tmz_date.tm_sec = uInt(t.second());
        info.tmz_date.tm_min = uInt(t.minute());
        info.tmz_date.tm_hour = uInt(t.hour());
        info.tmz_date.tm_mday = uInt(d.day());
        info.tmz_date.tm_mon = uInt(d.month() - 1);
        info.tmz_date.tm_year = uInt(d.year());
        const QByteArray name = QFileInfo(file).fileName().toUtf8();
        // The last argument asks for zip64 fields when an entry is at least 0xffffffff bytes.
        if (zipOpenNewFileInZip64(zf, name.constData(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9,
                                  bytes.size() >= 0xffffffffLL) != ZIP_OK) {
            ok = false;
            break;
        }
        qsizetype offset = 0;
        while (ok && offset < bytes.size()) {
            // Data is written in chunks of at most 1 MiB because the write call takes an unsigned
            // length.
            const unsigned chunk = unsigned(std::min<qsizetype>(bytes.size() - offset, 1 << 20));
            ok = zipWriteInFileInZip(zf, bytes.constData() + offset, chunk) == ZIP_OK;
            offset += chunk;
        }
        // Each entry is closed even after a failed write, and the archive is closed even after a
        // failure, so the handle is released before the partial archive is deleted.
        if (zipCloseFileInZip(zf) != ZIP_OK)
            ok = false;
        if (!ok)
            break;
    }
    if (zipClose(zf, nullptr) != ZIP_OK)
        ok = false;
    if (!ok) {
        QFile::remove(path);
        return archiveError(QStringLiteral("Cannot write the archive %1").arg(path));
    }
    return path;
}

}  // namespace zvservices
