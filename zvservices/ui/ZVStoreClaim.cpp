#include "zvservices/ui/ZVStoreClaim.h"

#include "zvservices/engine/ZVFileSystem.h"
#include "zvservices/foundation/ZVHelper.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace zvservices {

namespace {

// The process id at the start of the lock file ("1234\n"); 0 when there is none.
qint64 readHolderPid(int fd) {
    char text[32];
    ssize_t n;
    do {
        n = ::pread(fd, text, sizeof(text) - 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return 0;
    bool ok = false;
    const qint64 pid = QByteArray(text, n).trimmed().toLongLong(&ok);
    return ok && pid > 0 ? pid : 0;
}

// The process that holds an flock(2) on the open file, from the system's table of locks; 0 when the
// table cannot be read or names none (a holder in another process namespace shows as 0 there).
// A line reads "1: FLOCK  ADVISORY  WRITE 1234 08:02:131074 0 EOF" (the device's major and minor
// in hex, the inode in decimal); a lock that waits is marked "->" and holds nothing.
qint64 lockHolderFromSystem(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return 0;
    QFile table(QStringLiteral("/proc/locks"));
    if (!table.open(QIODevice::ReadOnly | QIODevice::Text))
        return 0;
    const QByteArray file = QByteArray::number(qulonglong(major(st.st_dev)), 16).rightJustified(2, '0') + ':' +
                            QByteArray::number(qulonglong(minor(st.st_dev)), 16).rightJustified(2, '0') + ':' +
                            QByteArray::number(qulonglong(st.st_ino));
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields.at(1) != "FLOCK" || fields.at(5) != file)
            continue;
        bool ok = false;
        const qint64 pid = fields.at(4).toLongLong(&ok);
        if (ok && pid > 0)
            return pid;
    }
    return 0;
}

}  // namespace

ZVStoreClaim::ZVStoreClaim(QString folder)
    : folder_(folder.isEmpty() ? ZVHelper::dataFolderPath() : std::move(folder)) {}

ZVStoreClaim::~ZVStoreClaim() { release(); }

QString ZVStoreClaim::lockFilePath() const { return folder_ + QLatin1Char('/') + QLatin1String(kLockFileName); }

ZVStoreClaim::Result ZVStoreClaim::claim() {
    if (fd_ >= 0)
        return Result::Claimed;
    error_.clear();
    holderPid_ = 0;
    if (const int err = ZVFileSystem::makeFolders(folder_, 0700)) {
        error_ = QStringLiteral("Cannot create the data folder %1: %2").arg(folder_, ZVFileSystem::errorText(err));
        return Result::Failed;
    }
    const QString path = lockFilePath();
    const QByteArray name = QFile::encodeName(path);
    const auto openLockFile = [&name](int flags) {
        int opened;
        do {
            opened = ::open(name.constData(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
        } while (opened < 0 && errno == EINTR);
        return opened;
    };
    bool readOnly = false;
    int fd = openLockFile(O_RDWR | O_CREAT);
    if (fd < 0) {
        const int err = errno;
        // There, but not to be written (a read-only file system or file): the lock needs no more
        // than reading. Not there and not to be made: the first error says why.
        if (err == EACCES || err == EROFS || err == EPERM || err == ETXTBSY) {
            fd = openLockFile(O_RDONLY);
            readOnly = fd >= 0;
        }
        if (fd < 0) {
            error_ = QStringLiteral("Cannot open the lock file %1: %2").arg(path, ZVFileSystem::errorText(err));
            return Result::Failed;
        }
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error_ = QStringLiteral("The lock file %1 is not a regular file").arg(path);
        ::close(fd);
        return Result::Failed;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) {
            holderPid_ = lockHolderFromSystem(fd);
            if (holderPid_ == 0)
                holderPid_ = readHolderPid(fd);
        }
        ::close(fd);
        if (err == EWOULDBLOCK)
            return Result::Held;
        error_ = QStringLiteral("Cannot lock %1: %2").arg(path, ZVFileSystem::errorText(err));
        return Result::Failed;
    }
    fd_ = fd;
    readOnly_ = readOnly;
    if (readOnly_)
        return Result::Claimed;
    // The holder's id, for a later start to name. The lock is what keeps the store; should this
    // write fail, a later start is still refused and only says less.
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(fd_, 0) == 0)
        (void)ZVFileSystem::writeAll(fd_, pid.constData(), size_t(pid.size()));
    return Result::Claimed;
}

void ZVStoreClaim::release() {
    // The file stays: removing it could let a start that has just opened it lock a file that a
    // third start no longer finds.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    readOnly_ = false;
}

}  // namespace zvservices
