#pragma once
// Shows a folder in the desktop's file manager, selected in its parent folder: through the file
// manager's D-Bus interface (org.freedesktop.FileManager1 ShowItems) on the session bus, else by
// opening the folder itself (QDesktopServices). Never waits: the bus answers later, and a refusal
// then falls back to opening the folder. Tests put a revealer of their own in place.

#include <QString>

#include <functional>

class QDBusConnection;

namespace zvservices {

class ZVFolderRevealer {
public:
    using Revealer = std::function<void(const QString &folder)>;

    ZVFolderRevealer() = delete;

    /// Shows the folder (an absolute path) through the session bus, or the revealer set below;
    /// main thread.
    static void revealFolder(const QString &folder);
    /// The same through that bus's file manager (the folder is opened when none answers).
    static void revealFolderOn(const QDBusConnection &bus, const QString &folder);
    /// Replaces the desktop's way (an empty revealer puts it back). Main thread only.
    static void setRevealer(Revealer revealer);
};

}  // namespace zvservices
