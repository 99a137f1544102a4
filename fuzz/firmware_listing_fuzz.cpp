// Feeds arbitrary pages to the firmware listing reader. It must never crash, every link it gives
// holds the word, and every package name it takes from a link is a plain file name that lands
// directly under the folder address.
#include "zvservices/engine/ZVFirmwareListing.h"
#include "zvservices/foundation/ZVHelper.h"

#include <cstdint>
#include <cstdlib>

using namespace zvservices;

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray page(reinterpret_cast<const char *>(data), qsizetype(size));
    const QUrl folder(QStringLiteral("https://files.example/ZvServices/firmware/"));

    QStringList rejected;
    const QStringList names = ZVFirmwareListing::packageNamesInListing(page, &rejected);
    const QStringList links = ZVFirmwareListing::linksInListing(page);
    check(names.size() + rejected.size() <= links.size());
    for (const QString &link : links) {
        check(link.contains(QLatin1String(ZVFirmwareListing::kLinkWord)));
        const QString name = ZVFirmwareListing::packageNameFromLink(link);
        check(name.isEmpty() || names.contains(name));
    }
    for (const QString &name : names) {
        check(ZVFirmwareListing::isPackageName(name));
        check(!name.contains(QLatin1Char('/')) && !name.startsWith(QLatin1Char('.')));
        check(names.count(name) == 1);
        const QUrl url = ZVFirmwareListing::packageUrl(folder, name);
        check(url.toString() == folder.toString() + name);
    }

    // The page's text as a single link, too.
    const QString asLink = QString::fromUtf8(page);
    const QString name = ZVFirmwareListing::packageNameFromLink(asLink);
    check(name.isEmpty() || ZVFirmwareListing::isPackageName(name));
    ZVHelper::isAllowedServerUrl(QUrl(asLink));
    return 0;
}
