#include "zvservices/engine/ZVFileSystem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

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

// The temporary names of the operations under way in this process: a name is taken (made by
// mkostemp) and recorded in one step, and a leftover is put right only while its name is not
// recorded, so nothing here ever takes the file of an operation that is still going on.
std::mutex underWayMutex;
std::set<QByteArray> &underWay() {
    static std::set<QByteArray> names;
    return names;
}

// A name of its own in a folder (mkostemp: created exclusively, mode 0600), recorded as under way
// for the holder's lifetime.
class TemporaryName {
public:
    explicit TemporaryName(QByteArray pattern) : name_(std::move(pattern)) {
        std::lock_guard lock(underWayMutex);
        fd_ = ::mkostemp(name_.data(), O_CLOEXEC);
        if (fd_ < 0)
            error_ = lastError();
        else
            underWay().insert(name_);
    }
    ~TemporaryName() {
        if (fd_ >= 0)
            ::close(fd_);
        if (error_ == 0) {
            std::lock_guard lock(underWayMutex);
            underWay().erase(name_);
        }
    }
    TemporaryName(const TemporaryName &) = delete;
    TemporaryName &operator=(const TemporaryName &) = delete;

    int error() const { return error_; }
    const QByteArray &name() const { return name_; }
    /// The open file, for the holder to close.
    int takeFd() { return std::exchange(fd_, -1); }

private:
    QByteArray name_;
    int fd_ = -1;
    int error_ = 0;
};

// The folder and file name of a path, the folder in the one form every caller gets.
std::pair<QString, QString> splitPath(const QString &path) {
    const QFileInfo info(path);
    return {QDir::cleanPath(info.absolutePath()), info.fileName()};
}

std::atomic<ZVFileSystem::RemovalStepHook> removalStepHook{nullptr};

bool stopsAfter(ZVFileSystem::RemovalStep step, const QString &path) {
    const ZVFileSystem::RemovalStepHook hook = removalStepHook.load();
    return hook && hook(step, path);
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

namespace {

// A new file of its own beside `path` (created exclusively, mode 0600) with all the bytes, synced,
// then put at the path by `place` (temporary name, final path), then the folder synced. On
// failure the new file is removed and what is at the path stays.
template <class Place>
int writeBeside(const QString &path, const QByteArray &bytes, Place place) {
    const auto [folder, name] = splitPath(path);
    TemporaryName temp(native(folder + QStringLiteral("/.") + name + QStringLiteral(".XXXXXX")));
    if (temp.error() != 0)
        return temp.error();
    const int fd = temp.takeFd();
    int err = ZVFileSystem::writeAll(fd, bytes.constData(), std::size_t(bytes.size()));
    if (err == 0 && ::fsync(fd) != 0)
        err = lastError();
    err = closeKeepingError(fd, err);
    if (err == 0)
        err = place(temp.name(), path);
    if (err != 0) {
        ::unlink(temp.name().constData());
        return err;
    }
    return ZVFileSystem::fsyncFolder(folder);
}

}  // namespace

int ZVFileSystem::replaceFileAtomically(const QString &path, const QByteArray &bytes) {
    return writeBeside(path, bytes, [](const QByteArray &temp, const QString &to) {
        return ::rename(temp.constData(), native(to).constData()) == 0 ? 0 : lastError();
    });
}

int ZVFileSystem::writeNewFile(const QString &path, const QByteArray &bytes) {
    return writeBeside(path, bytes, [](const QByteArray &temp, const QString &to) {
        return renameNoReplace(QFile::decodeName(temp), to);
    });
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
// a still newer one has taken the path by then. Interrupted between its steps, it leaves the name
// it made (empty, or holding the file moved aside): leftoversOf finds it.
int ZVFileSystem::unlinkIfSame(const QString &path, const Identity &identity) {
    const auto [folder, name] = splitPath(path);
    TemporaryName aside(native(folder + QStringLiteral("/.") + name + QStringLiteral(".removing-XXXXXX")));
    if (aside.error() != 0)
        return aside.error();
    ::close(aside.takeFd());
    if (stopsAfter(RemovalStep::NameMade, path))
        return ECANCELED;
    if (::rename(native(path).constData(), aside.name().constData()) != 0) {
        const int err = lastError();
        ::unlink(aside.name().constData());
        return err;
    }
    if (stopsAfter(RemovalStep::MovedAside, path))
        return ECANCELED;
    Identity moved;
    const int err = identityOf(QFile::decodeName(aside.name()), &moved);
    if (stopsAfter(RemovalStep::Compared, path))
        return ECANCELED;
    if (err == 0 && moved == identity)
        return ::unlink(aside.name().constData()) == 0 ? 0 : lastError();
    const int back = renameNoReplace(QFile::decodeName(aside.name()), path);
    if (back == EEXIST)
        ::unlink(aside.name().constData());  // a still newer file is in place; this one it replaced
    else if (back != 0)
        return back;
    return err != 0 ? err : ESTALE;
}

std::vector<ZVFileSystem::Leftover> ZVFileSystem::leftoversIn(const QString &folderPath) {
    const QString folder = QDir::cleanPath(QFileInfo(folderPath).absoluteFilePath());
    // "." + the file's name + "." followed by mkostemp's six letters or digits, or by "removing-"
    // and those six.
    const QLatin1String removing(".removing-");
    const auto madeByMkostemp = [](QStringView suffix) {
        return suffix.size() == 6 && std::all_of(suffix.begin(), suffix.end(), [](QChar c) {
                   return c.unicode() < 128 && (c.isLetter() || c.isDigit());
               });
    };
    std::vector<Leftover> found;
    QStringList names;
    if (listFolder(folder, &names) != 0)
        return found;
    for (const QString &entry : names) {
        if (!entry.startsWith(QLatin1Char('.')) || entry.size() < 9 || !madeByMkostemp(QStringView(entry).right(6)))
            continue;
        const QStringView head = QStringView(entry).chopped(6);  // "." + name + "." or ".removing-"
        Leftover leftover;
        leftover.movedAside = head.endsWith(removing);
        const qsizetype tail = leftover.movedAside ? removing.size() : 1;
        if (!leftover.movedAside && !head.endsWith(QLatin1Char('.')))
            continue;
        leftover.name = head.mid(1, head.size() - 1 - tail).toString();
        if (leftover.name.isEmpty())
            continue;
        leftover.path = folder + QLatin1Char('/') + entry;
        {
            std::lock_guard lock(underWayMutex);
            if (underWay().count(native(leftover.path)))
                continue;  // its operation is still going on
        }
        struct stat st {};
        if (::lstat(native(leftover.path).constData(), &st) != 0)
            continue;
        leftover.kind = kindOfMode(st.st_mode);
        leftover.size = qint64(st.st_size);
        found.push_back(std::move(leftover));
    }
    return found;
}

std::vector<ZVFileSystem::Leftover> ZVFileSystem::leftoversOf(const QString &path) {
    const auto place = splitPath(path);
    std::vector<Leftover> found = leftoversIn(place.first);
    std::erase_if(found, [&place](const Leftover &leftover) { return leftover.name != place.second; });
    return found;
}

int ZVFileSystem::putRight(const Leftover &leftover, const QString &backTo) {
    std::lock_guard lock(underWayMutex);
    if (underWay().count(native(leftover.path)))
        return EBUSY;
    if (backTo.isEmpty())
        return ::unlink(native(leftover.path).constData()) == 0 ? 0 : lastError();
    return renameNoReplace(leftover.path, backTo);
}

void ZVFileSystem::setRemovalStepHook(RemovalStepHook hook) { removalStepHook.store(hook); }

QString ZVFileSystem::errorText(int error) {
    char buffer[256];
    return QString::fromLocal8Bit(::strerror_r(error, buffer, sizeof buffer));  // the GNU form
}

}  // namespace zvservices
