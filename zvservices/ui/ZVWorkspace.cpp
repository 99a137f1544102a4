/*
 * Sends addresses to QDesktopServices, or to a replaceable opener held in a function-local static.
 * It also builds dashboard addresses from the configured base.
 */
#include "zvservices/ui/ZVWorkspace.h"

#include "zvconfig.h"

#include <QDesktopServices>

namespace zvservices {

namespace {
ZVWorkspace::UrlOpener &opener() {
    // A function-local static is built on first use, so no other static's construction order
    // matters.
    static ZVWorkspace::UrlOpener instance;
    return instance;
}
}  // namespace

bool ZVWorkspace::openURL(const QUrl &url) {
    if (opener())
        return opener()(url);
    return QDesktopServices::openUrl(url);
}

void ZVWorkspace::setUrlOpener(UrlOpener newOpener) { opener() = std::move(newOpener); }

QUrl ZVWorkspace::dashboardUrl(const QString &path) {
    QString base = QString::fromUtf8(zvconfig::kDashboardUrl);
    // Every trailing slash is stripped, so a base ending in "/" joined with "/signup" gives one
    // slash between them.
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return QUrl(base + path);
}

}  // namespace zvservices
