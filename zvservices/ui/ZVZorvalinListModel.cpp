/*
 * Keeps one row per module sorted by serial and turns each row into the texts, marks and roles the
 * device table asks for. A whole list arrives through setRows as a model reset; a single module
 * arrives through updateRow, which repaints only when the row really differs; recovery percents
 * arrive through setRecoveryProgress, found by location id. Both replacements carry over recovery
 * progress that the new copy lacks, so a rebuilt row keeps its percent until the next report. Name
 * answers from the cache repaint only the user cells of rows showing that id.
 */
#include "zvservices/ui/ZVZorvalinListModel.h"

#include "zvservices/ui/ZVArtwork.h"
#include "zvservices/ui/ZVUserNameCache.h"

#include <QBrush>

#include <algorithm>

namespace zvservices {

ZVZorvalinListModel::ZVZorvalinListModel(ZVUserNameCache *names, QObject *parent)
    : QAbstractTableModel(parent), names_(names) {
    // Names arrive late by user id, so rows are matched by id at that time, not by a position
    // saved when the name was first asked for.
    connect(names_, &ZVUserNameCache::userNameChanged, this, &ZVZorvalinListModel::userNameChanged);
}

// A freshly built row has no progress of its own. Only while it is still in recovery does it
// inherit the old value: old 0.42, new row in recovery with no progress, so 0.42 stays shown. A
// module that has left recovery drops the percent.
void ZVZorvalinListModel::keepRecoveryProgress(ZVZorvalinRow &row, const ZVZorvalinRow &old) const {
    if (row.inRecovery && !row.recoveryProgress)
        row.recoveryProgress = old.recoveryProgress;
}

void ZVZorvalinListModel::setRows(std::vector<ZVZorvalinRow> rows) {
    // Progress is carried over from the rows before the reset, matched by serial, and this happens
    // before sorting. A serial new to the list keeps its own value. With duplicate serials,
    // rowForSerial finds only the first old row.
    for (ZVZorvalinRow &row : rows)
        if (const int old = rowForSerial(row.serial); old >= 0)
            keepRecoveryProgress(row, rows_[size_t(old)]);
    // QString's < compares UTF-16 code units, so "B2" sorts before "a1". Equal serials keep their
    // input order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ZVZorvalinRow &a, const ZVZorvalinRow &b) { return a.serial < b.serial; });
    // A reset, because the row count and the order may both change.
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

bool ZVZorvalinListModel::updateRow(ZVZorvalinRow row) {
    const int r = rowForSerial(row.serial);
    if (r < 0)
        return false;
    keepRecoveryProgress(row, rows_[size_t(r)]);
    // Progress is kept before comparing, so a missing percent does not count as a change. An equal
    // row emits nothing, which lets callers rebuild every row and still repaint only the ones that
    // changed.
    if (rows_[size_t(r)] == row)
        return true;
    rows_[size_t(r)] = std::move(row);
    // Every column is announced, since the delegate paints connection state in the serial cell and
    // the sync mark in the sessions cell.
    emit dataChanged(index(r, 0), index(r, ColumnCount - 1));
    return true;
}

bool ZVZorvalinListModel::setRecoveryProgress(int32_t locationId, double progress) {
    for (size_t r = 0; r < rows_.size(); ++r) {
        if (rows_[r].locationId != locationId)
            continue;
        // Set whether or not the row is in recovery. Only the first row with that location id is
        // touched, and only the connection column is announced.
        rows_[r].recoveryProgress = progress;
        emit dataChanged(index(int(r), ColumnConnection), index(int(r), ColumnConnection));
        return true;
    }
    return false;
}

int ZVZorvalinListModel::rowForSerial(const QString &serial) const {
    // Linear scan; the first row with that serial wins.
    for (size_t r = 0; r < rows_.size(); ++r)
        if (rows_[r].serial == serial)
            return int(r);
    return -1;
}

void ZVZorvalinListModel::userNameChanged(quint64 userId) {
    for (size_t r = 0; r < rows_.size(); ++r) {
        // The optional equals userId only when it holds that value, so rows without a default user
        // never match.
        if (rows_[r].defaultUserId == userId) {
            const QModelIndex cell = index(int(r), ColumnUser);
            emit dataChanged(cell, cell);
        }
    }
}

// A flat table: no item has children.
int ZVZorvalinListModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

int ZVZorvalinListModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant ZVZorvalinListModel::data(const QModelIndex &index, int role) const {
    // Indexes beyond the current rows answer nothing, for views holding an index from before a
    // reset.
    if (!index.isValid() || index.row() >= int(rows_.size()))
        return {};
    const ZVZorvalinRow &row = rows_[size_t(index.row())];
    // The custom roles are answered the same for every column, before the column is looked at.
    switch (role) {
    case SerialRole:
        return row.serial;
    case SyncStateRole:
        return int(row.syncState);
    case IdentifyEnabledRole:
        return ZVZorvalinCell::identifyEnabled(row);
    case UserIdRole:
        // No default user gives an empty QVariant, not 0.
        return row.defaultUserId ? QVariant(quint64(*row.defaultUserId)) : QVariant();
    default:
        break;
    }
    const int column = index.column();
    if (role == Qt::DisplayRole) {
        switch (column) {
        case ColumnSerial:
            return row.serial;
        case ColumnConnection:
            return ZVZorvalinCell::connectionText(row);
        case ColumnBattery:
            return ZVZorvalinCell::batteryText(row.batteryLevel);
        case ColumnUser:
            // Empty text until the cache knows the name; userNameChanged then repaints this cell.
            return names_->nameForUserId(row.defaultUserId).value_or(QString());
        case ColumnSessions:
            return ZVZorvalinCell::sessionsText(row);
        case ColumnIdentify:
            return ZVZorvalinCell::identifyText();
        // ColumnSync and any unknown column show no text; its mark is painted in the sessions
        // cell.
        default:
            return {};
        }
    }
    if (role == Qt::ForegroundRole && column == ColumnConnection)
        return QBrush(ZVZorvalinCell::connectionColor(row));
    if (role == Qt::DecorationRole && column == ColumnBattery)
        return ZVArtwork::pixmap(ZVZorvalinCell::batteryImageName(row.batteryLevel), QSize(30, 15));
    return {};
}

QVariant ZVZorvalinListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // The vertical header gets no captions.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case ColumnSerial:
        return tr("Module");
    case ColumnConnection:
        return tr("Connection");
    case ColumnBattery:
        return tr("Battery");
    case ColumnUser:
        return tr("Default user");
    case ColumnSessions:
        return tr("Sessions");
    // ColumnSync and ColumnIdentify have no caption.
    default:
        return QString();
    }
}

Qt::ItemFlags ZVZorvalinListModel::flags(const QModelIndex &index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    // Cells are never editable; the Identify button goes through the delegate instead.
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

}  // namespace zvservices
