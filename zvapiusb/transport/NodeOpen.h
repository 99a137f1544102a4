#pragma once
// Opening a module's device node (the serial port of normal mode, the hidraw node of the boot
// loader): how long a node that is busy for a moment is tried again, and what is logged when it
// cannot be opened.
//
// Threads: every function runs on the calling thread, and retryNodeOpen() waits there between
// tries; it is never called on the main thread (the discovery's thread). A node is opened on a
// thread of its own: the port's opener (cdcDeviceManager) or the HID device's (hidDevice).

#include "zvapiusb/protocol/ZvApiExport.h"

#include <chrono>
#include <functional>
#include <string>

namespace zvapiusb {

/// How often an open that may clear is tried, and the pause after each failed try.
struct ZVAPIUSB_EXPORT NodeOpenRetry {
    int attempts = 500;
    std::chrono::milliseconds pause{10};
};

/// Whether an open that failed with `error` (an errno value) may succeed a moment later: the node
/// is held by another program for a moment (EBUSY: opened exclusively, a modem manager probing
/// it), udev is still applying its permissions (EACCES, EPERM), or the call was interrupted.
/// A node that has gone (ENOENT, ENODEV, ENXIO, EIO) or is not what it should be does not clear.
ZVAPIUSB_EXPORT bool nodeOpenMayClear(int error);

/// What retryNodeOpen() came to.
struct ZVAPIUSB_EXPORT NodeOpenOutcome {
    bool opened = false;
    int error = 0;           ///< errno of the last failed try (0: opened, or no reason known)
    int tries = 0;           ///< how many tries were made
    bool calledOff = false;  ///< a pause said to stop before the tries were spent
};

/// Calls `attempt` until it opens the node (true), fails for a reason that does not clear (it
/// sets `error` to the errno value, 0 when it has none), `retry.attempts` tries have failed or
/// `pause` (called with `retry.pause` between tries) returns false because the open was called off.
ZVAPIUSB_EXPORT NodeOpenOutcome retryNodeOpen(const std::function<bool(int &error)> &attempt, NodeOpenRetry retry,
                                              const std::function<bool(std::chrono::milliseconds)> &pause);

/// Closes a descriptor whose node could not be set up, keeping errno (the reason) as it was.
void closeKeepingErrno(int fd);

/// The log text of a node that could not be opened: "<path>: <reason>"; for a permission error it
/// also says where the udev rules that give the user access are and what to do with them.
ZVAPIUSB_EXPORT std::string nodeOpenFailure(const std::string &path, int error);

}  // namespace zvapiusb
