/*
 * Backs the modules table. setRows sorts and resets the model, while setUserId, setAssigning and
 * refreshNames only emit dataChanged over the cells they affect, so the view asks data again. data
 * builds the user column's text at read time through the name resolver, and builds the assigning
 * flag from the serial set. canDropMimeData decides whether a drop is accepted, and dropMimeData
 * runs the same check again before passing the row's serial and the dragged id to the drop
 * handler.
 */
#include "zvservices/ui/ZVAssignDeviceTableModel.h"

#include "zvservices/ui/ZVUserDragData.h"

#include <algorithm>

namespace zvservices {

ZVAssignDeviceTableModel::ZVAssignDeviceTableModel(QObject *parent) : QAbstractTableModel(parent) {}

void ZVAssignDeviceTableModel::setRows(std::vector<Row> rows) {
    // Sorting happens on the local vector before the reset starts, so the view never sees unsorted
    // rows. Being stable, rows with equal serials keep the order they were given in.
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.serial < b.serial; });
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

// Linear scan that returns the first row with that serial, or -1 when none has it.
int ZVAssignDeviceTableModel::rowForSerial(const QString &serial) const {
    for (size_t r = 0; r < rows_.size(); ++r)
        if (rows_[r].serial == serial)
            return int(r);
    return -1;
}

bool ZVAssignDeviceTableModel::setUserId(const QString &serial, std::optional<uint64_t> userId) {
    const int r = rowForSerial(serial);
    if (r < 0)
        return false;
    rows_[size_t(r)].defaultUserId = userId;
    // Only the user cell changes, and its text is resolved again when the view asks for it.
    emit dataChanged(index(r, ColumnUser), index(r, ColumnUser));
    return true;
}

void ZVAssignDeviceTableModel::setAssigning(std::set<QString> serials) {
    assigning_ = std::move(serials);
    // Covers every column of every row, but signals only AssigningRole. With no rows it is
    // skipped, because index(-1, …) would be invalid.
    if (!rows_.empty())
        emit dataChanged(index(0, 0), index(int(rows_.size()) - 1, ColumnCount - 1), {AssigningRole});
}

void ZVAssignDeviceTableModel::refreshNames() {
    if (!rows_.empty())
        emit dataChanged(index(0, ColumnUser), index(int(rows_.size()) - 1, ColumnUser), {Qt::DisplayRole});
}

int ZVAssignDeviceTableModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(rows_.size());
}

int ZVAssignDeviceTableModel::columnCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant ZVAssignDeviceTableModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= int(rows_.size()))
        return {};
    // SerialRole and AssigningRole are answered for any column of the row, not only the serial or
    // spinner column.
    const Row &row = rows_[size_t(index.row())];
    if (role == SerialRole)
        return row.serial;
    if (role == AssigningRole)
        return assigning_.count(row.serial) != 0;
    if (role != Qt::DisplayRole)
        return {};
    if (index.column() == ColumnSerial)
        return row.serial;
    if (index.column() == ColumnUser)
        return nameResolver_ ? nameResolver_(row.defaultUserId) : QString();
    return {};
}

QVariant ZVAssignDeviceTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    if (section == ColumnSerial)
        return tr("Module");
    if (section == ColumnUser)
        return tr("Default user");
    return QString();
}

Qt::ItemFlags ZVAssignDeviceTableModel::flags(const QModelIndex &index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    // Valid cells are drop targets but are neither selectable nor draggable.
    return Qt::ItemIsEnabled | Qt::ItemIsDropEnabled;
}

QStringList ZVAssignDeviceTableModel::mimeTypes() const { return {ZVUserDragData::mimeType()}; }

bool ZVAssignDeviceTableModel::canDropMimeData(const QMimeData *data, Qt::DropAction action, int row, int column,
                                               const QModelIndex &parent) const {
    (void)action;
    (void)column;
    // Onto a row: the view passes the row as parent and no position; between rows it passes
    // the position and no parent.
    if (row != -1 || !parent.isValid() || parent.row() >= int(rows_.size()))
        return false;
    // Both a missing id and an id too wide for a module are refused here, so the view shows no
    // drop for them.
    const std::optional<qint64> id = ZVUserDragData::userId(data);
    return id && ZVUserDragData::isAssignableToModule(*id);
}

bool ZVAssignDeviceTableModel::dropMimeData(const QMimeData *data, Qt::DropAction action, int row, int column,
                                            const QModelIndex &parent) {
    if (!canDropMimeData(data, action, row, column, parent) || !dropHandler_)
        return false;
    // The check above has just passed, so parent.row() is within rows_ and the dragged data holds
    // an id.
    return dropHandler_(rows_[size_t(parent.row())].serial, *ZVUserDragData::userId(data));
}

}  // namespace zvservices
