// The other process of the store claim's tests: zv_store_claim_holder <data folder> claims the
// folder and prints one line, "claimed <its pid>", "held <holder's pid>" or "failed <why>". A
// claim it got is held until its standard input ends or it is killed.
#include "zvservices/ui/ZVStoreClaim.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

using zvservices::ZVStoreClaim;

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zv_store_claim_holder <data folder>\n");
        return 2;
    }
    ZVStoreClaim claim(QString::fromLocal8Bit(argv[1]));
    switch (claim.claim()) {
    case ZVStoreClaim::Result::Claimed:
        std::printf("claimed %lld\n", static_cast<long long>(::getpid()));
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
