#pragma once
// Reading the firmware file server's listing page and turning its links into package addresses.
// Plain functions over values: no I/O, no threads, safe from any thread (fuzzed).
//
// The listing is read as XML, leniently: every start element named exactly "a" whose "href"
// holds "zorvalin" (case-sensitive) counts, up to the end of the page or the first error in it
// (links read before the error still count). Of each such link only the last segment of its path
// is used, and only when it is a package name: "zorvalin_<n>_<n>_<n>.zff" or
// "zorvalin_<n>_<n>_<n>_<n>.zff" (ASCII digits). The package is then fetched from the firmware
// folder address with that name appended, never from where the link points.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace zvservices {

class ZVFirmwareListing {
public:
    ZVFirmwareListing() = delete;

    /// The word a link must hold to be looked at.
    static constexpr char kLinkWord[] = "zorvalin";

    /// The "href" values of the listing's "a" elements that hold the word, in page order,
    /// duplicates included.
    static QStringList linksInListing(const QByteArray &listing);

    /// The package name a link names (the last segment of its path, when it is a package name);
    /// empty when it names none.
    static QString packageNameFromLink(const QString &link);

    /// True for a package name: the word, "_", three or four numbers joined by "_", ".zff".
    static bool isPackageName(const QString &name);

    /// The distinct package names of a listing, in page order (links that name none dropped).
    /// rejectedLinks, when given, receives the links that were dropped.
    static QStringList packageNamesInListing(const QByteArray &listing, QStringList *rejectedLinks = nullptr);

    /// The package's address: the folder address (query and fragment dropped, a "/" added to a
    /// path without one) with the name appended.
    static QUrl packageUrl(const QUrl &folder, const QString &name);
};

}  // namespace zvservices
