/*
 * Serves the athletes list as a one-column table. Each row shows the cached display name and gives
 * the user id under UserIdRole. setAthletes replaces the whole list inside a model reset, and
 * mimeData turns the first valid dragged row into drag data built by ZVUserDragData.
 */
#include "zvservices/ui/ZVAthleteTableModel.h"

#include "zvservices/ui/ZVUserDragData.h"
#include "zvservices/ui/ZVUserNameCache.h"

namespace zvservices {

ZVAthleteTableModel::ZVAthleteTableModel(QObject *parent) : QAbstractTableModel(parent) {}

void ZVAthleteTableModel::setAthletes(QList<ZVUser> athletes) {
    beginResetModel();
    athletes_ = std::move(athletes);
    endResetModel();
}

int ZVAthleteTableModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(athletes_.size());
}

int ZVAthleteTableModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : 1; }

QVariant ZVAthleteTableModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid())
        return {};
    // A row beyond the list shows the cache's unknown-name text instead of indexing out of range.
    if (index.row() >= athletes_.size())
        return role == Qt::DisplayRole ? QVariant(ZVUserNameCache::unknownName()) : QVariant();
    const ZVUser &user = athletes_[index.row()];
    if (role == Qt::DisplayRole)
        return ZVUserNameCache::displayName(user);
    // For an athlete without an identifier, the id role yields an empty variant.
    if (role == UserIdRole && user.identifier)
        return *user.identifier;
    return {};
}

QVariant ZVAthleteTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section == 0)
        return tr("Athlete");
    return {};
}

Qt::ItemFlags ZVAthleteTableModel::flags(const QModelIndex &index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
}

QStringList ZVAthleteTableModel::mimeTypes() const { return {ZVUserDragData::mimeType()}; }

QMimeData *ZVAthleteTableModel::mimeData(const QModelIndexList &indexes) const {
    for (const QModelIndex &index : indexes) {
        // Only the first valid row counts, because the loop returns on it. With rows 3 and 5
        // dragged, only row 3's id travels, and if that athlete has no id there is no drag data
        // even when row 5 has one.
        if (!index.isValid() || index.row() >= athletes_.size())
            continue;
        const std::optional<qint64> id = athletes_[index.row()].identifier;
        return id ? ZVUserDragData::make(*id) : nullptr;
    }
    return nullptr;
}

}  // namespace zvservices
