#include "zvservices/engine/ZVFileSystem.h"

#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zvservices {

namespace {

ZVFileSystem::Kind kindOfMode(mode_t mode) {
    if (S_ISREG(mode))
        return ZVFileSystem::Kind::File;
    if (S_ISDIR(mode))
        return ZVFileSystem::Kind::Folder;
    if (S_ISLNK(mode))
        return ZVFileSystem::Kind::SymbolicLink;
    return ZVFileSystem::Kind::Other;
}

// An error number that is never 0, for steps that failed without setting errno.
int lastError() { return errno != 0 ? errno : EIO; }

QByteArray native(const QString &path) { return QFile::encodeName(path); }

// Closes fd and gives its error, or the earlier one when there was one.
int closeKeepingError(int fd, int earlier) {
    const int rc = ::close(fd);
    if (earlier != 0)
        return earlier;
    return rc == 0 ? 0 : lastError();
}

}  // namespace

ZVFileSystem::Kind ZVFileSystem::kindOf(const QString &path) { return kindAt(AT_FDCWD, native(path).constData()); }

ZVFileSystem::Kind ZVFileSystem::kindAt(int folderFd, const char *name) {
    struct stat st {};
    if (::fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Kind::Missing;
    return kindOfMode(st.st_mode);
}

int ZVFileSystem::writeAll(int fd, const void *data, std::size_t size) {
    const auto *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return lastError();
        }
        if (n == 0)
            return EIO;
        p += n;
        size -= std::size_t(n);
    }
    return 0;
}

int ZVFileSystem::makeFolders(const QString &path, mode_t mode) {
    const QByteArray full = native(QFileInfo(path).absoluteFilePath());
    // Walk the components from the top; each one must end as a folder.
    for (qsizetype i = 1; i <= full.size(); ++i) {
        if (i < full.size() && full[i] != '/')
            continue;
        const QByteArray part = full.left(i);
        if (::mkdir(part.constData(), mode) == 0 || errno == EEXIST) {
            struct stat st {};
            if (::stat(part.constData(), &st) != 0)
                return lastError();
            if (!S_ISDIR(st.st_mode))
                return ENOTDIR;
            continue;
        }
        return lastError();
    }
    return 0;
}

int ZVFileSystem::fsyncFolder(const QString &folder) {
    const int fd = ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return lastError();
    const int err = ::fsync(fd) == 0 ? 0 : lastError();
    return closeKeepingError(fd, err);
}

int ZVFileSystem::renameNoReplace(const QString &from, const QString &to) {
    if (::renameat2(AT_FDCWD, native(from).constData(), AT_FDCWD, native(to).constData(), RENAME_NOREPLACE) == 0)
        return 0;
    const int err = lastError();
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP)
        return err;
    return renameNoReplaceByLink(from, to);
}

int ZVFileSystem::renameNoReplaceByLink(const QString &from, const QString &to) {
    if (::link(native(from).constData(), native(to).constData()) != 0)
        return lastError();
    if (::unlink(native(from).constData()) != 0)
        return lastError();
    return 0;
}

int ZVFileSystem::replaceFileAtomically(const QString &path, const QByteArray &bytes) {
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    QByteArray temp = native(folder + QStringLiteral("/.") + info.fileName() + QStringLiteral(".XXXXXX"));
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // exclusive, mode 0600
    if (fd < 0)
        return lastError();
    int err = writeAll(fd, bytes.constData(), std::size_t(bytes.size()));
    if (err == 0 && ::fsync(fd) != 0)
        err = lastError();
    err = closeKeepingError(fd, err);
    if (err == 0 && ::rename(temp.constData(), native(path).constData()) != 0)
        err = lastError();
    if (err != 0) {
        ::unlink(temp.constData());
        return err;
    }
    return fsyncFolder(folder);
}

int ZVFileSystem::listFolder(const QString &path, QStringList *names) {
    DIR *dir = ::opendir(native(path).constData());
    if (!dir)
        return lastError();
    QStringList out;
    errno = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            out << QFile::decodeName(entry->d_name);
        errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err == 0)
        *names = std::move(out);
    return err;
}

int ZVFileSystem::readFile(const QString &path, qsizetype maxSize, QByteArray *bytes) {
    const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return lastError();
    QByteArray out;
    char chunk[16384];
    int err = 0;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = lastError();
            break;
        }
        if (n == 0)
            break;
        if (out.size() + n > maxSize) {
            err = EFBIG;
            break;
        }
        out.append(chunk, n);
    }
    err = closeKeepingError(fd, err);
    if (err == 0)
        *bytes = std::move(out);
    return err;
}

int ZVFileSystem::removeTree(const QString &path) {
    const QFileInfo info(path);
    const int parent = ::open(native(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return lastError();
    const int err = removeTreeAt(parent, native(info.fileName()).constData());
    return closeKeepingError(parent, err);
}

int ZVFileSystem::removeTreeAt(int folderFd, const char *name) {
    // Files and symbolic links go with one unlink; only a real folder is opened and emptied.
    if (::unlinkat(folderFd, name, 0) == 0)
        return 0;
    if (errno != EISDIR && errno != EPERM)
        return lastError();
    const int fd = ::openat(folderFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return lastError();
    DIR *dir = ::fdopendir(fd);
    if (!dir)
        return closeKeepingError(fd, lastError());
    int err = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        const int e = removeTreeAt(::dirfd(dir), entry->d_name);
        if (err == 0 && e != 0)
            err = e;
    }
    ::closedir(dir);
    if (err != 0)
        return err;
    return ::unlinkat(folderFd, name, AT_REMOVEDIR) == 0 ? 0 : lastError();
}

int ZVFileSystem::identityOf(const QString &path, Identity *identity) {
    struct stat st {};
    if (::lstat(native(path).constData(), &st) != 0)
        return lastError();
    *identity = Identity{st.st_dev, st.st_ino};
    return 0;
}

int ZVFileSystem::identityOf(int fd, Identity *identity) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return lastError();
    *identity = Identity{st.st_dev, st.st_ino};
    return 0;
}

// The entry is first moved aside, to a name of its own in the same folder, and only what was
// moved aside is looked at: whatever a writer puts at the path meanwhile (before or after the
// move) is never the file unlinked. Another file found moved aside goes back to the path, unless
// a still newer one has taken the path by then.
int ZVFileSystem::unlinkIfSame(const QString &path, const Identity &identity) {
    const QFileInfo info(path);
    QByteArray aside =
        native(info.absolutePath() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".removing-XXXXXX"));
    const int fd = ::mkostemp(aside.data(), O_CLOEXEC);  // a name nobody else uses
    if (fd < 0)
        return lastError();
    ::close(fd);
    if (::rename(native(path).constData(), aside.constData()) != 0) {
        const int err = lastError();
        ::unlink(aside.constData());
        return err;
    }
    Identity moved;
    const int err = identityOf(QFile::decodeName(aside), &moved);
    if (err == 0 && moved == identity)
        return ::unlink(aside.constData()) == 0 ? 0 : lastError();
    const int back = renameNoReplace(QFile::decodeName(aside), path);
    if (back == EEXIST)
        ::unlink(aside.constData());  // a still newer file is in place; this one it replaced
    else if (back != 0)
        return back;
    return err != 0 ? err : ESTALE;
}

QString ZVFileSystem::errorText(int error) {
    char buffer[256];
    return QString::fromLocal8Bit(::strerror_r(error, buffer, sizeof buffer));  // the GNU form
}

}  // namespace zvservices
