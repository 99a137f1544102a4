/*
 * Finds a folder closed to other users, creates a uniquely named file there with O_EXCL and mode
 * 0600, writes the content and closes it; the object's destructor then unlinks the path. create()
 * builds on privateTempFolder(), and every failure in either comes back as a file error carrying
 * the path and the strerror text.
 */
#include "zvapiusb/firmware/PrivateTempFile.h"

#include "zvapiusb/firmware/ZvFirmwareError.h"

#include <QDir>
#include <QUuid>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zvapiusb {

namespace {

bool isPrivateFolder(const std::string &path) {
    struct stat st {};
    // lstat, not stat, so a symbolic link at the path fails S_ISDIR instead of being followed;
    // (mode & 077) == 0 means no group or other permission bits at all.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

ZvError fileError(const std::string &path, const std::string &why) {
    return firmwareError(ZvFirmwareErrorFile, path + ": " + why);
}

}  // namespace

ZvResult<std::string> PrivateTempFile::privateTempFolder() {
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && isPrivateFolder(runtime))
        return std::string(runtime);
    const std::string folder = QDir::tempPath().toStdString() + "/zvapiusb-" + std::to_string(::getuid());
    // EEXIST is accepted because the folder may already be there; the ownership and mode check
    // below decides whether it can be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fileError(folder, std::strerror(errno));
    if (!isPrivateFolder(folder))
        return fileError(folder, "not a private folder of this user");
    return folder;
}

ZvResult<std::unique_ptr<PrivateTempFile>> PrivateTempFile::create(const std::string &prefix,
                                                                   const QByteArray &content) {
    const auto folder = privateTempFolder();
    if (!folder)
        return folder.error();
    const std::string path =
        *folder + "/" + prefix + "-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return fileError(path, std::strerror(errno));
    // Owning the object right after open means a later write or close failure still unlinks the
    // partly written file.
    std::unique_ptr<PrivateTempFile> file(new PrivateTempFile(path));  // removes the file from here on
    const char *p = content.constData();
    qsizetype left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, std::size_t(left));
        // Interrupted writes are retried; short writes just advance p and shrink left, so 100
        // bytes written as 60 and then 40 take two passes.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            return fileError(path, std::strerror(error));
        }
        p += n;
        left -= n;
    }
    if (::close(fd) != 0)
        return fileError(path, std::strerror(errno));
    return file;
}

PrivateTempFile::~PrivateTempFile() { ::unlink(path_.c_str()); }

}  // namespace zvapiusb
