/*
 * Keeps one running program per session by owning the application id as a name on the session bus.
 * claim() asks for that name. On success it exports this object's scriptable slots at the path
 * made from the id, so a later start's Activate call arrives here and emits activateRequested. A
 * later start that finds the name taken calls activateRunningInstance, which sends Activate
 * without blocking. release(), also run by the destructor, undoes both steps only while ownsName_
 * is set.
 */
#include "zvservices/ui/ZVSingleInstance.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace zvservices {

namespace {
// Interface of the Activate call sent to the running instance; Q_CLASSINFO exports this object's
// slots under the same name.
constexpr char kInterface[] = "org.freedesktop.Application";
}

ZVSingleInstance::ZVSingleInstance(QString appId, QObject *parent)
    : ZVSingleInstance(std::move(appId), QDBusConnection::sessionBus(), parent) {}

ZVSingleInstance::ZVSingleInstance(QString appId, QDBusConnection bus, QObject *parent)
    : QObject(parent), appId_(std::move(appId)), bus_(std::move(bus)) {}

ZVSingleInstance::~ZVSingleInstance() { release(); }

void ZVSingleInstance::release() {
    // ownsName_ makes a second release, or the destructor after an explicit one, do nothing, and
    // keeps a start that never owned the name from unregistering it.
    if (!ownsName_)
        return;
    ownsName_ = false;
    bus_.unregisterObject(objectPathForAppId(appId_));
    bus_.unregisterService(appId_);
}

QString ZVSingleInstance::objectPathForAppId(const QString &appId) {
    // Example: "com.example.My-App" becomes "/com/example/My_App", since object path elements
    // allow only letters, digits and underscores.
    QString path = QStringLiteral("/") + appId;
    path.replace(QLatin1Char('.'), QLatin1Char('/'));
    path.replace(QLatin1Char('-'), QLatin1Char('_'));
    return path;
}

ZVSingleInstance::Claim ZVSingleInstance::claim() {
    if (!bus_.isConnected() || !bus_.interface())
        return Claim::NoBus;
    QDBusConnectionInterface *iface = bus_.interface();
    // DontQueueService answers at once instead of waiting in line; DontAllowReplacement stops a
    // later start from taking the name away.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = iface->registerService(
        appId_, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid()) {
        error_ = QStringLiteral("The session bus refused the name %1: %2").arg(appId_, reply.error().message());
        return Claim::Failed;
    }
    // Any other answer, such as ServiceNotRegistered, means another process owns the name.
    if (reply.value() != QDBusConnectionInterface::ServiceRegistered)
        return Claim::RunningOnBus;
    // Set before exporting, so release still gives up the name when the export below fails.
    ownsName_ = true;
    if (!bus_.registerObject(objectPathForAppId(appId_), this, QDBusConnection::ExportScriptableSlots)) {
        // The name is ours, so no other start can get past it; it just cannot ask us to show up.
        error_ = QStringLiteral("Cannot serve %1 on the session bus: %2")
                     .arg(objectPathForAppId(appId_), bus_.lastError().message());
    }
    // Still First after a failed export: the name blocks later starts, and error_ then holds the
    // reason.
    return Claim::First;
}

void ZVSingleInstance::activateRunningInstance(std::function<void(const QString &error)> done, int timeoutMs) {
    QDBusMessage call = QDBusMessage::createMethodCall(appId_, objectPathForAppId(appId_),
                                                       QString::fromLatin1(kInterface), QStringLiteral("Activate"));
    // Activate takes a platform-data dictionary; an empty one is sent.
    call << QVariantMap();
    // Parented to this: if this object dies before the reply, the watcher goes with it and done
    // never runs.
    auto *watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, timeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [done = std::move(done)](QDBusPendingCallWatcher *w) {
        const QDBusPendingReply<> reply = *w;
        // deleteLater, because the watcher is still emitting the signal being handled.
        w->deleteLater();
        done(reply.isError() ? reply.error().message() : QString());
    });
}

void ZVSingleInstance::Activate(const QVariantMap &platformData) {
    (void)platformData;
    emit activateRequested();
}

}  // namespace zvservices
