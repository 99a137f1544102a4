#include "zvservices/ui/ZVStoreClaim.h"

#include "zvservices/engine/ZVFileSystem.h"
#include "zvservices/foundation/ZVHelper.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
    int fd;
    do {
        fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error_ = QStringLiteral("Cannot open the lock file %1: %2").arg(path, ZVFileSystem::errorText(errno));
        return Result::Failed;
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
        if (err == EWOULDBLOCK)
            holderPid_ = readHolderPid(fd);
        ::close(fd);
        if (err == EWOULDBLOCK)
            return Result::Held;
        error_ = QStringLiteral("Cannot lock %1: %2").arg(path, ZVFileSystem::errorText(err));
        return Result::Failed;
    }
    fd_ = fd;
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
}

}  // namespace zvservices
