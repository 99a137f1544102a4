// ZvServicesHelper: started by the desktop's autostart entry at login, it starts ZvServices and
// ends. ZvServices is looked for next to this program first, then in the bin folder of the
// installation. It is started in a session of its own and not waited for; an instance that is
// already running is shown by ZvServices itself.
//
// Exit status: 0 once ZvServices has been started; 1 when it could not be (the reason goes to
// standard error and to the system log).

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <spawn.h>
#include <string>
#include <syslog.h>
#include <unistd.h>

#ifndef ZV_HELPER_INSTALL_BINDIR
#error "ZV_HELPER_INSTALL_BINDIR must name the installation's bin folder"
#endif

extern char **environ;

namespace {

constexpr char kProgramName[] = "ZvServices";

void fail(const std::string &reason) {
    std::fprintf(stderr, "ZvServicesHelper: %s\n", reason.c_str());
    openlog("ZvServicesHelper", LOG_PID, LOG_USER);
    syslog(LOG_ERR, "%s", reason.c_str());
    closelog();
}

// The folder this program was started from, through /proc (empty when it cannot be read).
std::string ownFolder() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return {};
    std::string exe(path, size_t(n));
    const size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

bool isRunnable(const std::string &path) { return access(path.c_str(), X_OK) == 0; }

// Starts the program in a new session with default signal handling and returns 0, or the error
// number of the failure (posix_spawn reports a failed exec too).
int launch(const std::string &program) {
    posix_spawnattr_t attr;
    if (int rc = posix_spawnattr_init(&attr); rc != 0)
        return rc;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string arg0 = kProgramName;
    char *argv[] = {arg0.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    return rc;
}

}  // namespace

int main() {
    std::string program;
    const std::string here = ownFolder();
    const std::string installed = std::string(ZV_HELPER_INSTALL_BINDIR) + "/" + kProgramName;
    if (!here.empty() && isRunnable(here + "/" + kProgramName))
        program = here + "/" + kProgramName;
    else if (isRunnable(installed))
        program = installed;
    if (program.empty()) {
        fail("cannot start " + std::string(kProgramName) + ": no such program in " +
             (here.empty() ? std::string("this program's folder") : here) + " nor in " + ZV_HELPER_INSTALL_BINDIR);
        return 1;
    }
    if (const int rc = launch(program); rc != 0) {
        fail("cannot start " + program + ": " + std::strerror(rc));
        return 1;
    }
    return 0;
}
