// Test peer: a D-Bus daemon of the test's own (session configuration, so any name may be owned),
// started by the test and stopped with it.
//
// The daemon is started with posix_spawn, not QProcess: Qt starts a child that shares the parent's
// memory until it execs and runs library calls there, which ThreadSanitizer takes for the
// parent's own and then loses track of the starting thread's locks.
#pragma once

#include <QString>

#include <sys/types.h>

namespace zvtest {

class PrivateBus {
public:
    PrivateBus();   // starts dbus-daemon; ok() tells whether it came up
    ~PrivateBus();  // stops it
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    bool ok() const { return !address_.isEmpty(); }
    /// The daemon's address ("unix:path=...,guid=...").
    const QString &address() const { return address_; }
    /// Why it did not come up.
    const QString &problem() const { return problem_; }

private:
    pid_t pid_ = -1;
    QString address_;
    QString problem_;
};

}  // namespace zvtest
