#pragma once
// A small test program running beside the code under test in a process of its own, driven line by
// line over one socket that is its standard input and output. Started with posix_spawn, as the
// other test peers are (see tests/tsan.supp: a QProcess child runs in the parent's memory before
// it execs, which ThreadSanitizer cannot follow). It is killed (SIGKILL) and waited for at the
// latest when the object goes.

#include <QByteArray>
#include <QByteArrayList>
#include <QFile>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

extern char **environ;

namespace zvtest {

class PeerProcess {
public:
    PeerProcess(const char *program, const QStringList &arguments) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            ADD_FAILURE() << "no socket pair for " << program;
            return;
        }
        QByteArrayList args{QByteArray(program)};
        for (const QString &argument : arguments)
            args << QFile::encodeName(argument);
        std::vector<char *> argv;
        for (QByteArray &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        link_ = ends[0];
        if (rc != 0) {
            pid_ = -1;
            ADD_FAILURE() << program << " did not start: " << rc;
        }
    }
    ~PeerProcess() {
        kill();
        if (link_ >= 0)
            ::close(link_);
    }
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    /// Its process id; -1 when it did not start or has been killed.
    pid_t pid() const { return pid_; }

    /// The next line it prints; empty once it has ended without one (each wait bounded at a
    /// minute, so that a broken peer fails the test instead of hanging it).
    QString line() {
        for (;;) {
            const qsizetype end = buffer_.indexOf('\n');
            if (end >= 0) {
                const QByteArray line = buffer_.left(end);
                buffer_.remove(0, end + 1);
                return QString::fromUtf8(line);
            }
            pollfd p{link_, POLLIN, 0};
            const int ready = ::poll(&p, 1, 60000);
            if (ready < 0 && errno == EINTR)
                continue;
            char chunk[256];
            const ssize_t n = ready > 0 ? ::read(link_, chunk, sizeof chunk) : 0;
            if (n <= 0)
                return QString::fromUtf8(std::exchange(buffer_, QByteArray()));
            buffer_.append(chunk, n);
        }
    }
    /// Sends it one line.
    void send(const QByteArray &line) {
        const QByteArray text = line + '\n';
        EXPECT_EQ(::send(link_, text.constData(), std::size_t(text.size()), MSG_NOSIGNAL), ssize_t(text.size()));
    }
    /// Ends it at once (SIGKILL), as a crash does, and waits until it is gone.
    void kill() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int link_ = -1;
    QByteArray buffer_;
};

}  // namespace zvtest
