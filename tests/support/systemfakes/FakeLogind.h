// Test peer: the part of systemd-logind's org.freedesktop.login1.Manager that sleep prevention
// uses, on a bus the test gives (a PrivateBus). Inhibit(what, who, why, mode) is recorded and
// answered with the write end of a pipe; the fake keeps the read end, so it can tell whether the
// caller still holds the descriptor (a pipe's read end sees a hang-up once every copy of the
// write end is closed). PrepareForSleep is emitted on request.
//
// Lives on the thread that made it; its calls are answered there (run that thread's event loop).
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>

#include <memory>
#include <vector>

namespace zvtest {

class FakeLogind {
public:
    struct InhibitCall {
        QString what;
        QString who;
        QString why;
        QString mode;
    };

    /// Connects to the bus at address and takes the name org.freedesktop.login1.
    explicit FakeLogind(const QString &busAddress);
    ~FakeLogind();
    FakeLogind(const FakeLogind &) = delete;
    FakeLogind &operator=(const FakeLogind &) = delete;

    bool ok() const { return ok_; }

    const std::vector<InhibitCall> &inhibitCalls() const;
    /// How many handed-out inhibitors are still open somewhere.
    int openInhibitors() const;
    /// How many were handed out in all.
    int handedOut() const;

    /// While held, Inhibit calls are recorded but not answered until releaseHeldReplies().
    void setHoldReplies(bool hold);
    void releaseHeldReplies();
    /// Later Inhibit calls fail with this D-Bus error name (empty: they succeed again).
    void setFailure(const QString &errorName);

    void emitPrepareForSleep(bool start);

private:
    class Object;
    friend class Object;
    void answer(const QDBusMessage &call);

    QString connectionName_;
    QDBusConnection bus_;
    std::unique_ptr<Object> object_;
    bool ok_ = false;
    bool hold_ = false;
    QString failure_;
    std::vector<InhibitCall> calls_;
    std::vector<QDBusMessage> held_;
    std::vector<int> readEnds_;
};

}  // namespace zvtest
