/*
 * Parses the listing page with no I/O. linksInListing collects the matching hrefs from a lenient
 * XML walk. packageNameFromLink keeps a link's last path segment only when isPackageName accepts
 * it. packageNamesInListing joins the two, dropping duplicates. packageUrl builds the fetch
 * address from the folder address, so where a link points is never used.
 */
#include "zvservices/engine/ZVFirmwareListing.h"

#include <QRegularExpression>
#include <QXmlStreamReader>

namespace zvservices {

QStringList ZVFirmwareListing::linksInListing(const QByteArray &listing) {
    QStringList links;
    QXmlStreamReader reader(listing);
    const QLatin1String word(kLinkWord);
    // readNext also stops at a read error, so a malformed page still yields the links read before
    // the error.
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;  // an error ends the loop: atEnd() is true after it
        if (reader.qualifiedName() != QLatin1String("a"))
            continue;
        const QXmlStreamAttributes attributes = reader.attributes();
        if (!attributes.hasAttribute(QLatin1String("href")))
            continue;
        const QString href = attributes.value(QLatin1String("href")).toString();
        if (href.contains(word, Qt::CaseSensitive))
            links.append(href);
    }
    return links;
}

bool ZVFirmwareListing::isPackageName(const QString &name) {
    // anchoredPattern makes the whole name match: "zorvalin_1_2_3.zff" and "zorvalin_1_2_3_4.zff"
    // pass; "zorvalin_1_2.zff" and "zorvalin_1_2_3.zff.bak" fail.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("zorvalin_[0-9]+_[0-9]+_[0-9]+(_[0-9]+)?\\.zff")));
    return pattern.match(name).hasMatch();
}

QString ZVFirmwareListing::packageNameFromLink(const QString &link) {
    const QUrl url(link);
    if (!url.isValid())
        return QString();
    const QString path = url.path(QUrl::FullyDecoded);
    // With no "/" lastIndexOf gives -1, so the whole path is used. A path ending in "/" gives an
    // empty segment, which the pattern refuses.
    const QString last = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    return isPackageName(last) ? last : QString();
}

QStringList ZVFirmwareListing::packageNamesInListing(const QByteArray &listing, QStringList *rejectedLinks) {
    QStringList names;
    for (const QString &link : linksInListing(listing)) {
        const QString name = packageNameFromLink(link);
        if (name.isEmpty()) {
            if (rejectedLinks)
                rejectedLinks->append(link);
        } else if (!names.contains(name)) {
            names.append(name);
        }
    }
    return names;
}

QUrl ZVFirmwareListing::packageUrl(const QUrl &folder, const QString &name) {
    QUrl url = folder;
    url.setQuery(QString());
    url.setFragment(QString());
    QString path = url.path(QUrl::FullyEncoded);
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    url.setPath(path + name, QUrl::StrictMode);
    return url;
}

}  // namespace zvservices
