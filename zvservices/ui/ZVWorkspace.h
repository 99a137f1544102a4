#pragma once
// Opens web addresses in the user's browser. Tests put an opener of their own in place.

#include <QUrl>

#include <functional>

namespace zvservices {

class ZVWorkspace {
public:
    using UrlOpener = std::function<bool(const QUrl &)>;

    ZVWorkspace() = delete;

    /// Asks the desktop to open the address (or the opener set below); true when it was handed on.
    static bool openURL(const QUrl &url);
    /// Replaces the desktop's opener; an empty opener puts the desktop's back. Main thread only.
    static void setUrlOpener(UrlOpener opener);

    /// The dashboard web site of this build, with the given path ("/signup").
    static QUrl dashboardUrl(const QString &path = QString());
};

}  // namespace zvservices
