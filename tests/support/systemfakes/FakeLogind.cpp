/*
 * Plays logind's Manager on the test's bus: a virtual object at kPath takes each Inhibit call,
 * records its four strings, and either answers it at once or parks it until releaseHeldReplies.
 * Each answer is an error name set by setFailure, or the write end of a new pipe whose read end
 * the fake keeps, so openInhibitors can poll for hang-ups. The destructor unregisters, drops the
 * named connection and closes every kept read end.
 */
#include "tests/support/systemfakes/FakeLogind.h"

#include <QAtomicInteger>
#include <QDBusConnectionInterface>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace zvtest {

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");

// Connecting with a name already in use would reuse that connection, so each fake gets its own
// name; the counter is atomic for fakes made on several threads.
QString uniqueConnectionName() {
    static QAtomicInteger<quint64> counter;
    return QStringLiteral("zv-fake-logind-%1").arg(counter.fetchAndAddRelaxed(1));
}

}  // namespace

class FakeLogind::Object : public QDBusVirtualObject {
public:
    explicit Object(FakeLogind *owner) : owner_(owner) {}

    QString introspect(const QString &) const override {
        return QStringLiteral(
            "<interface name=\"org.freedesktop.login1.Manager\">"
            "<method name=\"Inhibit\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
            "<arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
            "<arg type=\"h\" direction=\"out\"/></method>"
            "<signal name=\"PrepareForSleep\"><arg type=\"b\"/></signal>"
            "</interface>");
    }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        if (message.interface() != kInterface || message.member() != QLatin1String("Inhibit"))
            return false;
        // The signature check comes first so that args[0] to args[3] below exist.
        if (message.signature() != QLatin1String("ssss")) {
            connection.send(message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("expected ssss")));
            return true;
        }
        const QList<QVariant> args = message.arguments();
        owner_->calls_.push_back(
            InhibitCall{args[0].toString(), args[1].toString(), args[2].toString(), args[3].toString()});
        // A held call gets no reply at all until released; the caller keeps waiting meanwhile.
        if (owner_->hold_)
            owner_->held_.push_back(message);
        else
            owner_->answer(message);
        return true;
    }

private:
    FakeLogind *owner_;
};

FakeLogind::FakeLogind(const QString &busAddress)
    : connectionName_(uniqueConnectionName()), bus_(QDBusConnection::connectToBus(busAddress, connectionName_)),
      object_(std::make_unique<Object>(this)) {
    if (!bus_.isConnected())
        return;
    if (!bus_.registerVirtualObject(kPath, object_.get(), QDBusConnection::SingleNode))
        return;
    ok_ = bus_.registerService(kService);
}

FakeLogind::~FakeLogind() {
    if (bus_.isConnected()) {
        bus_.unregisterObject(kPath);
        bus_.unregisterService(kService);
    }
    QDBusConnection::disconnectFromBus(connectionName_);
    for (int fd : readEnds_)
        ::close(fd);
}

void FakeLogind::answer(const QDBusMessage &call) {
    // Checked when answering, so calls released after setFailure also fail.
    if (!failure_.isEmpty()) {
        bus_.send(call.createErrorReply(failure_, QStringLiteral("refused by the fake logind")));
        return;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        bus_.send(call.createErrorReply(QDBusError::Failed, QStringLiteral("no pipe")));
        return;
    }
    readEnds_.push_back(ends[0]);
    {
        // Once the reply is sent, ends[1] is closed; if the fake kept its own write end, the read
        // end would never see a hang-up.
        const QDBusUnixFileDescriptor writeEnd(ends[1]);  // holds its own copy
        bus_.send(call.createReply(QVariant::fromValue(writeEnd)));
    }
    ::close(ends[1]);
}

const std::vector<FakeLogind::InhibitCall> &FakeLogind::inhibitCalls() const { return calls_; }

int FakeLogind::openInhibitors() const {
    int open = 0;
    for (int fd : readEnds_) {
        pollfd p{fd, POLLIN, 0};
        // Nothing is ever written to the pipe, so only POLLHUP can make it ready; a zero timeout
        // returns 0 while some write end is open. Example: three handed out, caller closed one,
        // gives 2.
        if (::poll(&p, 1, 0) == 0)
            ++open;  // no hang-up yet: a write end is still open somewhere
    }
    return open;
}

int FakeLogind::handedOut() const { return int(readEnds_.size()); }

void FakeLogind::setHoldReplies(bool hold) { hold_ = hold; }

void FakeLogind::releaseHeldReplies() {
    std::vector<QDBusMessage> held;
    // Swapped out first so calls held during the loop are not answered twice.
    held.swap(held_);
    for (const QDBusMessage &call : held)
        answer(call);
}

void FakeLogind::setFailure(const QString &errorName) { failure_ = errorName; }

void FakeLogind::emitPrepareForSleep(bool start) {
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("PrepareForSleep"));
    signal << start;
    bus_.send(signal);
}

}  // namespace zvtest
