#include "zvservices/ui/ZVStoreClaim.h"

#include "zvservices/engine/ZVFileSystem.h"
#include "zvservices/foundation/ZVHelper.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <dirent.h>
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

// A small file of /proc, read whole; empty when it cannot be read.
QByteArray readProcFile(const QByteArray &path) {
    QFile file(QFile::decodeName(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

enum class Holds { Yes, No, CannotTell };

// Whether process `pid` holds an flock(2) on the file `held` (device and inode as fstat gives them)
// through one of its open files. /proc/<pid>/fdinfo/<n> lists the locks taken through that open
// file ("lock:" lines) and /proc/<pid>/fd/<n> leads to the file itself, whose device and inode are
// then those stat gives for the lock file (the table of locks may give another device for the same
// file, and the same inode for another file: btrfs names every subvolume by the file system's one
// device). CannotTell: the process's files cannot be looked at (another user's process).
Holds holdsLockOn(qint64 pid, const struct stat &held) {
    const QByteArray base = "/proc/" + QByteArray::number(pid);
    const QByteArray inode = QByteArray::number(qulonglong(held.st_ino));
    DIR *const fds = ::opendir((base + "/fd").constData());
    if (!fds)
        return errno == EACCES || errno == EPERM ? Holds::CannotTell : Holds::No;
    Holds holds = Holds::No;
    while (const dirent *entry = ::readdir(fds)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        const QByteArray fd(entry->d_name);
        // Only an open file with a lock, of that inode where the system says ("ino:"), is followed
        // to its file: fdinfo is answered by the kernel alone, while a stat of any other process's
        // open file could wait on a file system that does not answer (a network or FUSE mount).
        bool locks = false, otherInode = false;
        for (const QByteArray &line : readProcFile(base + "/fdinfo/" + fd).split('\n')) {
            locks = locks || (line.startsWith("lock:") && line.contains(" FLOCK ") && !line.contains("->"));
            otherInode = otherInode || (line.startsWith("ino:") && line.mid(4).trimmed() != inode);
        }
        struct stat st {};
        if (locks && !otherInode && ::stat((base + "/fd/" + fd).constData(), &st) == 0 && st.st_dev == held.st_dev &&
            st.st_ino == held.st_ino) {
            holds = Holds::Yes;
            break;
        }
    }
    ::closedir(fds);
    return holds;
}

// The process that holds an flock(2) on the open file; 0 when that cannot be told. A process is
// named only once it is seen to hold the lock on this very file: the id in the file may be an
// earlier holder's (one that could only read the file writes none), and the system's table of
// locks (/proc/locks) names a file by the file system's device, which on btrfs is not the device
// stat gives, and may name a holder that has died and left the lock to a process that shared its
// open file. So the candidates, the table's holders of this inode and the id in the file, are
// looked at first, then every process this one may look at. Where the holder's files cannot be
// looked at, the table's holder is taken on its word when the table names the file as stat does.
// A table line reads "1: FLOCK  ADVISORY  WRITE 1234 08:02:131074 0 EOF" (the device's major and
// minor in hex, the inode in decimal); a lock that waits is marked "->" and holds nothing.
qint64 lockHolderOf(int fd) {
    struct stat held {};
    if (::fstat(fd, &held) != 0)
        return 0;
    const QByteArray device = QByteArray::number(qulonglong(major(held.st_dev)), 16).rightJustified(2, '0') + ':' +
                              QByteArray::number(qulonglong(minor(held.st_dev)), 16).rightJustified(2, '0');
    const QByteArray inode = QByteArray::number(qulonglong(held.st_ino));
    QList<qint64> candidates;
    QList<qint64> namedAsStatDoes;
    for (const QByteArray &line : readProcFile("/proc/locks").split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields.at(1) != "FLOCK" || !fields.at(5).endsWith(':' + inode))
            continue;
        bool ok = false;
        const qint64 pid = fields.at(4).toLongLong(&ok);
        if (!ok || pid <= 0)
            continue;
        candidates << pid;
        if (fields.at(5) == device + ':' + inode)
            namedAsStatDoes << pid;
    }
    if (const qint64 written = readHolderPid(fd); written > 0)
        candidates << written;
    QList<qint64> hidden;
    for (const qint64 pid : std::as_const(candidates)) {
        const Holds holds = holdsLockOn(pid, held);
        if (holds == Holds::Yes)
            return pid;
        if (holds == Holds::CannotTell && namedAsStatDoes.contains(pid))
            hidden << pid;
    }
    if (!hidden.isEmpty())
        return hidden.first();
    DIR *const processes = ::opendir("/proc");
    if (!processes)
        return 0;
    qint64 found = 0;
    while (const dirent *entry = ::readdir(processes)) {
        bool ok = false;
        const qint64 pid = QByteArray(entry->d_name).toLongLong(&ok);
        if (ok && pid > 0 && !candidates.contains(pid) && holdsLockOn(pid, held) == Holds::Yes) {
            found = pid;
            break;
        }
    }
    ::closedir(processes);
    return found;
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
            holderPid_ = lockHolderOf(fd);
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
