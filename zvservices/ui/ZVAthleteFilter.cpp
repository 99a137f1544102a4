/*
 * Folds names and search text to a common form (canonically decomposed, combining marks dropped,
 * case-folded). A member is kept when its folded first or last name contains the folded search
 * text, and apply filters a list through matches while keeping its order.
 */
#include "zvservices/ui/ZVAthleteFilter.h"

namespace zvservices {

QString ZVAthleteFilter::foldForSearch(const QString &text) {
    // Decomposition splits an accented letter into its base letter and a combining mark, so é
    // becomes e plus a mark that the loop then drops.
    const QString decomposed = text.normalized(QString::NormalizationForm_D);
    QString stripped;
    stripped.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        const QChar::Category category = c.category();
        if (category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining ||
            category == QChar::Mark_Enclosing)
            continue;
        stripped.append(c);
    }
    return stripped.toCaseFolded();
}

bool ZVAthleteFilter::matches(const ZVUser &user, const QString &searchText) {
    if (searchText.isEmpty())
        return true;
    const QString needle = foldForSearch(searchText);
    return foldForSearch(user.firstName).contains(needle) || foldForSearch(user.lastName).contains(needle);
}

QList<ZVUser> ZVAthleteFilter::apply(const QList<ZVUser> &members, const QString &searchText) {
    if (searchText.isEmpty())
        return members;
    QList<ZVUser> matching;
    for (const ZVUser &member : members)
        if (matches(member, searchText))
            matching << member;
    return matching;
}

}  // namespace zvservices
