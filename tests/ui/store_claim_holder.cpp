// The other process of the store claim's tests:
//   zv_store_claim_holder [--as-nobody] [--hand-over] <data folder>
// claims the folder and prints one line, "claimed <its pid>" (with " read-only" when the lock file
// could only be opened for reading), "held <holder's pid>" or "failed <why>". A claim it got is
// held until its standard input ends or it is killed. --as-nobody (started as root): the claim is
// made as the user and group 65534, so that files of root's are not to be written. --hand-over:
// the claim goes on in a child that shares the claimed open file, and the process that took the
// lock ends ("claimed <its pid> handed to <the child's pid>"): the lock stays held by a process the
// system's table of locks does not name.
#include "zvservices/ui/ZVStoreClaim.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <sys/prctl.h>
#include <unistd.h>

using zvservices::ZVStoreClaim;

int main(int argc, char **argv) {
    bool asNobody = false, handOver = false;
    int at = 1;
    for (; at < argc - 1; ++at) {
        if (std::strcmp(argv[at], "--as-nobody") == 0)
            asNobody = true;
        else if (std::strcmp(argv[at], "--hand-over") == 0)
            handOver = true;
        else
            break;
    }
    if (at != argc - 1) {
        std::fprintf(stderr, "usage: zv_store_claim_holder [--as-nobody] [--hand-over] <data folder>\n");
        return 2;
    }
    if (asNobody) {
        constexpr uid_t kNobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            std::printf("failed to become nobody: %s\n", std::strerror(errno));
            return 1;
        }
        ::prctl(PR_SET_DUMPABLE, 1);  // the sanitizers' leak check stops the process's own threads
    }
    ZVStoreClaim claim(QString::fromLocal8Bit(argv[argc - 1]));
    switch (claim.claim()) {
    case ZVStoreClaim::Result::Claimed:
        std::printf("claimed %lld%s", static_cast<long long>(::getpid()), claim.isReadOnly() ? " read-only" : "");
        if (handOver) {
            std::fflush(stdout);
            const pid_t child = ::fork();
            if (child < 0) {
                std::printf(" not handed over: %s\n", std::strerror(errno));
                return 1;
            }
            if (child > 0) {
                std::printf(" handed to %lld\n", static_cast<long long>(child));
                std::fflush(stdout);
                ::_exit(0);
            }
        } else {
            std::printf("\n");
        }
        break;
    case ZVStoreClaim::Result::Held:
        std::printf("held %lld\n", static_cast<long long>(claim.holderPid()));
        return 0;
    case ZVStoreClaim::Result::Failed:
        std::printf("failed %s\n", qPrintable(claim.errorString()));
        return 1;
    }
    std::fflush(stdout);
    for (;;) {
        char c;
        const ssize_t n = ::read(0, &c, 1);
        if (n == 0 || (n < 0 && errno != EINTR))
            return 0;
    }
}
