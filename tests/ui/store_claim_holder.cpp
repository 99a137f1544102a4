// The other process of the store claim's tests: zv_store_claim_holder [--as-nobody] <data folder>
// claims the folder and prints one line, "claimed <its pid>" (with " read-only" when the lock file
// could only be opened for reading), "held <holder's pid>" or "failed <why>". A claim it got is
// held until its standard input ends or it is killed. --as-nobody (started as root): the claim is
// made as the user and group 65534, so that files of root's are not to be written.
#include "zvservices/ui/ZVStoreClaim.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <sys/prctl.h>
#include <unistd.h>

using zvservices::ZVStoreClaim;

int main(int argc, char **argv) {
    const bool asNobody = argc == 3 && std::strcmp(argv[1], "--as-nobody") == 0;
    if (argc != 2 && !asNobody) {
        std::fprintf(stderr, "usage: zv_store_claim_holder [--as-nobody] <data folder>\n");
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
        std::printf("claimed %lld%s\n", static_cast<long long>(::getpid()), claim.isReadOnly() ? " read-only" : "");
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
