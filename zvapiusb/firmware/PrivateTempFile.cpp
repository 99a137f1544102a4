#include "zvapiusb/firmware/PrivateTempFile.h"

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

bool isPrivateFolder(const std::string &path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 077) == 0;
}

void setError(std::string *error, std::string text)
{
    if (error)
        *error = std::move(text);
}

}  // namespace

std::string PrivateTempFile::privateTempFolder(std::string *error)
{
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && isPrivateFolder(runtime))
        return runtime;
    const std::string folder = QDir::tempPath().toStdString() + "/zvapiusb-" + std::to_string(::getuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        setError(error, folder + ": " + std::strerror(errno));
        return {};
    }
    if (!isPrivateFolder(folder)) {
        setError(error, folder + " is not a private folder of this user");
        return {};
    }
    return folder;
}

std::unique_ptr<PrivateTempFile> PrivateTempFile::create(const std::string &prefix, const QByteArray &content,
                                                         std::string *error)
{
    const std::string folder = privateTempFolder(error);
    if (folder.empty())
        return nullptr;
    const std::string path =
        folder + "/" + prefix + "-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        setError(error, path + ": " + std::strerror(errno));
        return nullptr;
    }
    std::unique_ptr<PrivateTempFile> file(new PrivateTempFile(path));  // removes the file from here on
    const char *p = content.constData();
    qsizetype left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, std::size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            setError(error, path + ": " + std::strerror(errno));
            ::close(fd);
            return nullptr;
        }
        p += n;
        left -= n;
    }
    if (::close(fd) != 0) {
        setError(error, path + ": " + std::strerror(errno));
        return nullptr;
    }
    return file;
}

PrivateTempFile::~PrivateTempFile()
{
    ::unlink(path_.c_str());
}

}  // namespace zvapiusb
