/*
 * Shows a folder in the desktop's file manager. A hook set by setRevealer replaces everything;
 * otherwise the session bus's FileManager1 ShowItems is called asynchronously. When the bus is not
 * connected or the call returns an error, the folder is opened by its file URL with the desktop's
 * default handler, and a failure there is logged.
 */
#include "zvservices/ui/ZVFolderRevealer.h"

#include "zvservices/foundation/ZVLogger.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QUrl>

namespace zvservices {

namespace {

ZVFolderRevealer::Revealer &customRevealer() {
    // Empty until setRevealer stores a hook.
    static ZVFolderRevealer::Revealer revealer;
    return revealer;
}

void openFolder(const QString &folder) {
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
        ZVLOG("The folder %s could not be shown", qPrintable(folder));
}

}  // namespace

void ZVFolderRevealer::setRevealer(Revealer revealer) { customRevealer() = std::move(revealer); }

void ZVFolderRevealer::revealFolder(const QString &folder) {
    // An empty std::function tests false, so the bus path is taken.
    if (const Revealer &custom = customRevealer()) {
        custom(folder);
        return;
    }
    revealFolderOn(QDBusConnection::sessionBus(), folder);
}

void ZVFolderRevealer::revealFolderOn(const QDBusConnection &bus, const QString &folder) {
    if (!bus.isConnected()) {
        openFolder(folder);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a URI list and a startup id, sent empty here.
    call << QStringList{QUrl::fromLocalFile(folder).toString()} << QString();
    // Times out after 5000 ms, which arrives as an error and falls back to openFolder.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    // The watcher is the context and deletes itself once finished.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [folder](QDBusPendingCallWatcher *w) {
        if (w->isError())
            openFolder(folder);
        w->deleteLater();
    });
}

}  // namespace zvservices
