#include "zvservices/ui/ZVSingleInstance.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zvservices {

namespace {
constexpr char kInterface[] = "org.freedesktop.Application";
}

ZVSingleInstance::ZVSingleInstance(QString appId, QObject *parent)
    : ZVSingleInstance(std::move(appId), QDBusConnection::sessionBus(), parent) {}

ZVSingleInstance::ZVSingleInstance(QString appId, QDBusConnection bus, QObject *parent)
    : QObject(parent), appId_(std::move(appId)), bus_(std::move(bus)) {}

ZVSingleInstance::~ZVSingleInstance() {
    if (ownsName_) {
        bus_.unregisterObject(objectPathForAppId(appId_));
        bus_.unregisterService(appId_);
    }
    if (lockFd_ >= 0)
        ::close(lockFd_);  // the lock goes with the descriptor; the file stays for the next start
}

QString ZVSingleInstance::objectPathForAppId(const QString &appId) {
    QString path = QStringLiteral("/") + appId;
    path.replace(QLatin1Char('.'), QLatin1Char('/'));
    path.replace(QLatin1Char('-'), QLatin1Char('_'));
    return path;
}

ZVSingleInstance::Claim ZVSingleInstance::claim() {
    if (!bus_.isConnected() || !bus_.interface())
        return claimLockFile();
    QDBusConnectionInterface *iface = bus_.interface();
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = iface->registerService(
        appId_, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid()) {
        error_ = QStringLiteral("The session bus refused the name %1: %2").arg(appId_, reply.error().message());
        return Claim::Failed;
    }
    if (reply.value() != QDBusConnectionInterface::ServiceRegistered)
        return Claim::RunningOnBus;
    ownsName_ = true;
    if (!bus_.registerObject(objectPathForAppId(appId_), this, QDBusConnection::ExportScriptableSlots)) {
        // The name is ours, so no other start can get past it; it just cannot ask us to show up.
        error_ = QStringLiteral("Cannot serve %1 on the session bus: %2")
                     .arg(objectPathForAppId(appId_), bus_.lastError().message());
    }
    return Claim::First;
}

ZVSingleInstance::Claim ZVSingleInstance::claimLockFile() {
    QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (folder.isEmpty() || !QDir::isAbsolutePath(folder))
        folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    lockPath_ = folder + QLatin1Char('/') + appId_ + QStringLiteral(".lock");
    const QByteArray path = QFile::encodeName(lockPath_);
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error_ = QStringLiteral("Cannot open the lock file %1: %2")
                     .arg(lockPath_, QString::fromLocal8Bit(std::strerror(errno)));
        return Claim::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return Claim::RunningWithoutBus;
        error_ = QStringLiteral("Cannot lock %1: %2").arg(lockPath_, QString::fromLocal8Bit(std::strerror(err)));
        return Claim::Failed;
    }
    lockFd_ = fd;
    return Claim::First;
}

void ZVSingleInstance::activateRunningInstance(std::function<void(const QString &error)> done, int timeoutMs) {
    QDBusMessage call = QDBusMessage::createMethodCall(appId_, objectPathForAppId(appId_),
                                                       QString::fromLatin1(kInterface), QStringLiteral("Activate"));
    call << QVariantMap();
    auto *watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, timeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [done = std::move(done)](QDBusPendingCallWatcher *w) {
        const QDBusPendingReply<> reply = *w;
        w->deleteLater();
        done(reply.isError() ? reply.error().message() : QString());
    });
}

void ZVSingleInstance::Activate(const QVariantMap &platformData) {
    (void)platformData;
    emit activateRequested();
}

}  // namespace zvservices
