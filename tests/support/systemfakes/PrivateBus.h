// Test peer: a D-Bus daemon of the test's own (session configuration, so any name may be owned),
// started by the test and stopped with it.
#pragma once

#include <QProcess>
#include <QString>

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
    QProcess daemon_;
    QString address_;
    QString problem_;
};

}  // namespace zvtest
