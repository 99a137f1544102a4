#pragma once
// The athletes' search of the assignment screen: a member matches when the search text occurs
// anywhere in its first or last name, whatever the letter case and the accents ("jose" finds
// "José", "MÜL" finds "Müller"). An empty search text matches everyone.

#include "zvservices/foundation/ZVUser.h"

#include <QList>
#include <QString>

namespace zvservices {

class ZVAthleteFilter {
public:
    ZVAthleteFilter() = delete;

    /// The text as the search compares it: accents and other combining marks removed (after
    /// canonical decomposition), then case-folded.
    static QString foldForSearch(const QString &text);
    /// True when the folded search text occurs in the folded first or last name; always true
    /// for an empty search text.
    static bool matches(const ZVUser &user, const QString &searchText);
    /// The matching members, in their order.
    static QList<ZVUser> apply(const QList<ZVUser> &members, const QString &searchText);
};

}  // namespace zvservices
