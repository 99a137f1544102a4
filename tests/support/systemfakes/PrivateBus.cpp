#include "tests/support/systemfakes/PrivateBus.h"

#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace zvtest {

namespace {

// How long the daemon may stay silent before its start counts as stuck: a start takes a few
// milliseconds of processor time, but on a loaded two-core machine a new process can wait many
// seconds for it, so only a daemon that is stuck reaches this.
constexpr int kSilenceMs = 180000;

// The first line the daemon prints (its address), or empty when it stays silent for timeoutMs
// or ends.
std::string readLine(int fd, int timeoutMs) {
    std::string line;
    char c;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return {};
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {};
        if (c == '\n')
            return line;
        line.push_back(c);
    }
}

}  // namespace

PrivateBus::PrivateBus() {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (program.isEmpty()) {
        problem_ = QStringLiteral("dbus-daemon is not installed");
        return;
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        problem_ = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string path = program.toStdString();
    char session[] = "--session";
    char nofork[] = "--nofork";
    char nopidfile[] = "--nopidfile";
    char printAddress[] = "--print-address=1";
    char *argv[] = {path.data(), session, nofork, nopidfile, printAddress, nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        problem_ = QString::fromLocal8Bit(std::strerror(rc));
        return;
    }
    pid_ = pid;
    address_ = QString::fromStdString(readLine(out[0], kSilenceMs)).trimmed();
    ::close(out[0]);
    if (address_.isEmpty())
        problem_ = QStringLiteral("dbus-daemon printed no address");
}

PrivateBus::~PrivateBus() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace zvtest
