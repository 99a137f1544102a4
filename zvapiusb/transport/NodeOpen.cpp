/*
 * Tries to open a device node again for as long as each failure is one that may clear, and builds
 * the log text for a node that cannot be opened. retryNodeOpen() leaves the open itself to the
 * caller's attempt, checks each errno with nodeOpenMayClear() and waits through the caller's pause
 * between tries.
 */
#include "zvapiusb/transport/NodeOpen.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace zvapiusb {

bool nodeOpenMayClear(int error) {
    switch (error) {
    case EBUSY:
    case EACCES:
    case EPERM:
    case EAGAIN:
    case EINTR:
        return true;
    default:
        return false;
    }
}

NodeOpenOutcome retryNodeOpen(const std::function<bool(int &error)> &attempt, NodeOpenRetry retry,
                              const std::function<bool(std::chrono::milliseconds)> &pause) {
    NodeOpenOutcome outcome;
    // At least one try is made, even when attempts is zero or negative.
    const int attempts = std::max(retry.attempts, 1);
    while (outcome.tries < attempts) {
        int error = 0;
        ++outcome.tries;
        if (attempt(error)) {
            outcome.opened = true;
            outcome.error = 0;
            return outcome;
        }
        outcome.error = error;
        // No pause follows the last try, so 500 attempts make at most 499 pauses.
        if (!nodeOpenMayClear(error) || outcome.tries == attempts)
            break;
        if (!pause(retry.pause)) {
            outcome.calledOff = true;
            break;
        }
    }
    return outcome;
}

void closeKeepingErrno(int fd) {
    // close() may set errno itself, so the open's reason is saved and put back for the caller.
    const int error = errno;
    ::close(fd);
    errno = error;
}

std::string nodeOpenFailure(const std::string &path, int error) {
    // With no errno value there is no reason text to add.
    if (error == 0)
        return path + " could not be opened";
    std::string text = path + ": " + std::strerror(error);
    if (error == EACCES || error == EPERM)
        text += ". This user has no access to the module's node: install the udev rules data/70-zvservices.rules "
                "(README, \"Access to the module (udev)\": cmake --install, or copy the file to "
                "/etc/udev/rules.d/), run \"udevadm control --reload && udevadm trigger\" as root and plug the "
                "module in again";
    return text;
}

}  // namespace zvapiusb
