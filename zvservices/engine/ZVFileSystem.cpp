#include "zvservices/engine/ZVFileSystem.h"

#include "zvservices/foundation/ZVLogger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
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

// flock(2), going on after interruptions: 0 or the error number.
int lockFile(int fd, int how) {
    while (::flock(fd, how) != 0) {
        if (errno != EINTR)
            return lastError();
    }
    return 0;
}

// The errors of flock(2) that say the file system keeps no such locks (or not for this kind of
// open file): there operations go on unmarked.
bool noLocksHere(int error) {
    return error == ENOLCK || error == EBADF || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS;
}

void logUnmarkedOnce(const QString &path, int error) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true))
        ZVLOG("Files in use cannot be marked at %s (%s): operations there go on unmarked, and what interrupted ones "
              "left there is not put right",
              qPrintable(path), qPrintable(ZVFileSystem::errorText(error)));
}

// The sweeps held in this process, by folder and thread: a FolderUse asked for by the thread that
// sweeps its folder would wait for itself.
struct HeldSweep {
    dev_t device;
    ino_t inode;
    std::thread::id thread;
    int fd;
};
std::mutex sweepsMutex;
std::vector<HeldSweep> &heldSweeps() {
    static std::vector<HeldSweep> held;
    return held;
}

bool sweptByThisThread(const struct stat &folder) {
    std::lock_guard lock(sweepsMutex);
    return std::any_of(heldSweeps().begin(), heldSweeps().end(), [&folder](const HeldSweep &held) {
        return held.device == folder.st_dev && held.inode == folder.st_ino && held.thread == std::this_thread::get_id();
    });
}

// The folder in the one form every caller gets: absolute and clean.
QString cleanFolder(const QString &folder) { return QDir::cleanPath(QFileInfo(folder).absoluteFilePath()); }

// A name of its own in a folder (mkostemp: created exclusively, mode 0600), made and held under a
// FolderUse of the folder, or under the caller's sweep of it, for the holder's lifetime.
class TemporaryName {
public:
    TemporaryName(const QString &folder, const QString &pattern, const ZVFileSystem::FolderSweep *sweep)
        : name_(native(pattern)) {
        if (!sweep || !sweep->covers(folder)) {
            use_ = ZVFileSystem::FolderUse(folder);
            error_ = use_.error();
            if (error_ != 0)
                return;
        }
        fd_ = ::mkostemp(name_.data(), O_CLOEXEC);
        if (fd_ < 0)
            error_ = lastError();
    }
    ~TemporaryName() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    TemporaryName(const TemporaryName &) = delete;
    TemporaryName &operator=(const TemporaryName &) = delete;

    int error() const { return error_; }
    const QByteArray &name() const { return name_; }
    /// The open file, for the holder to close.
    int takeFd() { return std::exchange(fd_, -1); }

private:
    ZVFileSystem::FolderUse use_;  // released last, once the name is gone or left as a crash leaves it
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
std::atomic<ZVFileSystem::WriteStepHook> writeStepHook{nullptr};

bool stopsAfter(ZVFileSystem::RemovalStep step, const QString &path) {
    const ZVFileSystem::RemovalStepHook hook = removalStepHook.load();
    return hook && hook(step, path);
}

bool stopsAfter(ZVFileSystem::WriteStep step, const QString &path) {
    const ZVFileSystem::WriteStepHook hook = writeStepHook.load();
    return hook && hook(step, path);
}

}  // namespace

ZVFileSystem::FolderUse::FolderUse(const QString &folder) {
    const int fd = ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;  // nothing to mark: the operation meets the missing folder itself
    struct stat st {};
    if (::fstat(fd, &st) == 0 && sweptByThisThread(st)) {
        ::close(fd);
        error_ = EDEADLK;
        ZVLOG("A name was to be made in %s by the thread that sweeps that folder; the operation is refused",
              qPrintable(folder));
        return;
    }
    // Waits only while the folder is swept: a sweep is never waited for, and never long.
    if (const int err = lockFile(fd, LOCK_SH)) {
        ::close(fd);
        logUnmarkedOnce(folder, err);
        return;
    }
    fd_ = fd;
}

ZVFileSystem::FolderUse::FolderUse(FolderUse &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(std::exchange(other.error_, 0)) {}

ZVFileSystem::FolderUse &ZVFileSystem::FolderUse::operator=(FolderUse &&other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(error_, other.error_);
    return *this;
}

ZVFileSystem::FolderUse::~FolderUse() {
    if (fd_ >= 0)
        ::close(fd_);  // the lock goes with the last descriptor of its open file
}

ZVFileSystem::FolderSweep::FolderSweep(const QString &folder) {
    const int fd = ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error_ = lastError();
        return;
    }
    struct stat st {};
    int err = ::fstat(fd, &st) == 0 ? 0 : lastError();
    if (err == 0)
        err = lockFile(fd, LOCK_EX | LOCK_NB);
    if (err != 0) {
        ::close(fd);
        error_ = err;
        if (noLocksHere(err))
            logUnmarkedOnce(folder, err);
        return;
    }
    {
        std::lock_guard lock(sweepsMutex);
        heldSweeps().push_back(HeldSweep{st.st_dev, st.st_ino, std::this_thread::get_id(), fd});
    }
    fd_ = fd;
    folder_ = cleanFolder(folder);
}

ZVFileSystem::FolderSweep::FolderSweep(FolderSweep &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(std::exchange(other.error_, 0)),
      folder_(std::exchange(other.folder_, QString())) {}

ZVFileSystem::FolderSweep &ZVFileSystem::FolderSweep::operator=(FolderSweep &&other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(error_, other.error_);
    std::swap(folder_, other.folder_);
    return *this;
}

ZVFileSystem::FolderSweep::~FolderSweep() { release(); }

void ZVFileSystem::FolderSweep::release() {
    if (fd_ < 0)
        return;
    {
        std::lock_guard lock(sweepsMutex);
        std::erase_if(heldSweeps(), [this](const HeldSweep &held) { return held.fd == fd_; });
    }
    ::close(fd_);  // before the descriptor's number can be another's
    fd_ = -1;
    folder_.clear();
}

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
    TemporaryName temp(folder, folder + QStringLiteral("/.") + name + QStringLiteral(".XXXXXX"), nullptr);
    if (temp.error() != 0)
        return temp.error();
    const int fd = temp.takeFd();
    int err = ZVFileSystem::writeAll(fd, bytes.constData(), std::size_t(bytes.size()));
    if (err == 0 && ::fsync(fd) != 0)
        err = lastError();
    err = closeKeepingError(fd, err);
    if (err == 0 && stopsAfter(ZVFileSystem::WriteStep::Written, path))
        return ECANCELED;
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

int ZVFileSystem::createInUse(const QString &path, int *fd) {
    const int created = ::open(native(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (created < 0)
        return lastError();
    if (const int err = lockFile(created, LOCK_EX | LOCK_NB)) {
        if (!noLocksHere(err)) {
            ::close(created);
            return EBUSY;  // a remover holds it between its creation and the mark
        }
        logUnmarkedOnce(path, err);
    }
    // Marked only if it still has its name: a remover may have taken it before the mark.
    Identity mine, named;
    if (identityOf(created, &mine) != 0 || identityOf(path, &named) != 0 || !(mine == named)) {
        ::close(created);
        return EBUSY;
    }
    *fd = created;
    return 0;
}

int ZVFileSystem::removeUnlessInUse(const QString &path) {
    const QByteArray name = native(path);
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0)
        return lastError();
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (!S_ISREG(st.st_mode))  // a symbolic link, a device, a pipe or a socket is never marked
        return ::unlink(name.constData()) == 0 ? 0 : lastError();
    // Opened for writing where it can be: some file systems lock exclusively only such a file.
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::open(name.constData(), O_RDWR | kFlags);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == ETXTBSY))
        fd = ::open(name.constData(), O_RDONLY | kFlags);
    if (fd < 0)
        return errno == ELOOP ? EBUSY : lastError();  // a link put there since: it changed hands
    int err = lockFile(fd, LOCK_EX | LOCK_NB);
    if (err != 0 && noLocksHere(err)) {
        logUnmarkedOnce(path, err);
        err = 0;
    } else if (err != 0) {
        err = EBUSY;  // its writer holds it
    }
    Identity opened, named;
    if (err == 0 && identityOf(fd, &opened) != 0)
        err = lastError();
    if (err == 0 && (err = identityOf(path, &named)) == 0 && !(opened == named))
        err = EBUSY;  // another file is at the path by now
    // Held locked until it has no name: no one who honours the marks can take it meanwhile.
    if (err == 0 && ::unlink(name.constData()) != 0)
        err = lastError();
    ::close(fd);
    return err;
}

int ZVFileSystem::linkNoReplace(int fd, const QString &to) {
    char self[48];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, self, AT_FDCWD, native(to).constData(), AT_SYMLINK_FOLLOW) == 0)
        return 0;
    const int err = lastError();
    if (err != ENOENT)
        return err;
    // The file has no name left (a file without one is never linked again), or there is no /proc.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink == 0)
        return ENOENT;
    return ::access("/proc/self/fd", F_OK) == 0 ? ENOENT : ENOTSUP;
}

bool ZVFileSystem::cannotLink(int error) {
    return error == ENOTSUP || error == EOPNOTSUPP || error == EPERM || error == EXDEV || error == ENOSYS ||
           error == EMLINK;
}

int ZVFileSystem::renameNoReplaceIfSame(const QString &from, const QString &to, const Identity &identity) {
    Identity named;
    if (const int err = identityOf(from, &named))
        return err;
    if (!(named == identity))
        return ESTALE;
    return renameNoReplace(from, to);
}

// The entry is first moved aside, to a name of its own in the same folder, and only what was
// moved aside is looked at: whatever a writer puts at the path meanwhile (before or after the
// move) is never the file unlinked. Another file found moved aside goes back to the path, unless
// a still newer one has taken the path by then. Interrupted between its steps, it leaves the name
// it made (empty, or holding the file moved aside): leftoversOf finds it under the next sweep.
int ZVFileSystem::unlinkIfSame(const QString &path, const Identity &identity) {
    return unlinkIfSame(path, identity, FolderSweep());
}

int ZVFileSystem::unlinkIfSame(const QString &path, const Identity &identity, const FolderSweep &sweep) {
    const auto [folder, name] = splitPath(path);
    TemporaryName aside(folder, folder + QStringLiteral("/.") + name + QStringLiteral(".removing-XXXXXX"), &sweep);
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

std::vector<ZVFileSystem::Leftover> ZVFileSystem::leftoversIn(const QString &folderPath, const FolderSweep &sweep) {
    const QString folder = cleanFolder(folderPath);
    std::vector<Leftover> found;
    if (!sweep.covers(folder))
        return found;  // only a sweep proves that no operation is under way there
    // "." + the file's name, then "." or "removing-" or "part-" after a point, then mkostemp's six
    // letters or digits.
    static const struct {
        QLatin1String tail;
        Leftover::Form form;
    } forms[] = {
        {QLatin1String(".removing-"), Leftover::Form::MovedAside},
        {QLatin1String(".part-"), Leftover::Form::Download},
        {QLatin1String("."), Leftover::Form::NewFile},
    };
    const auto madeByMkostemp = [](QStringView suffix) {
        return suffix.size() == 6 && std::all_of(suffix.begin(), suffix.end(), [](QChar c) {
                   return c.unicode() < 128 && (c.isLetter() || c.isDigit());
               });
    };
    QStringList names;
    if (listFolder(folder, &names) != 0)
        return found;
    for (const QString &entry : names) {
        if (!entry.startsWith(QLatin1Char('.')) || entry.size() < 9 || !madeByMkostemp(QStringView(entry).right(6)))
            continue;
        const QStringView head = QStringView(entry).chopped(6);  // "." + name + one of the tails
        const auto form =
            std::find_if(std::begin(forms), std::end(forms), [head](const auto &f) { return head.endsWith(f.tail); });
        if (form == std::end(forms))
            continue;
        Leftover leftover;
        leftover.form = form->form;
        leftover.name = head.mid(1, head.size() - 1 - form->tail.size()).toString();
        if (leftover.name.isEmpty())
            continue;
        leftover.path = folder + QLatin1Char('/') + entry;
        struct stat st {};
        if (::lstat(native(leftover.path).constData(), &st) != 0)
            continue;
        leftover.kind = kindOfMode(st.st_mode);
        leftover.size = qint64(st.st_size);
        found.push_back(std::move(leftover));
    }
    return found;
}

std::vector<ZVFileSystem::Leftover> ZVFileSystem::leftoversOf(const QString &path, const FolderSweep &sweep) {
    const auto place = splitPath(path);
    std::vector<Leftover> found = leftoversIn(place.first, sweep);
    std::erase_if(found, [&place](const Leftover &leftover) { return leftover.name != place.second; });
    return found;
}

int ZVFileSystem::putRight(const Leftover &leftover, const FolderSweep &sweep, const QString &backTo) {
    if (!sweep.covers(splitPath(leftover.path).first))
        return EBUSY;  // not proven a leftover
    if (backTo.isEmpty())
        return ::unlink(native(leftover.path).constData()) == 0 ? 0 : lastError();
    return renameNoReplace(leftover.path, backTo);
}

void ZVFileSystem::setRemovalStepHook(RemovalStepHook hook) { removalStepHook.store(hook); }

void ZVFileSystem::setWriteStepHook(WriteStepHook hook) { writeStepHook.store(hook); }

QString ZVFileSystem::errorText(int error) {
    char buffer[256];
    return QString::fromLocal8Bit(::strerror_r(error, buffer, sizeof buffer));  // the GNU form
}

}  // namespace zvservices
