#pragma once
// The device list's rows: one copy per module record, kept sorted by serial (plain text order).
// Rows are found by serial (or by USB location for a module in its boot loader), never by a
// position remembered from earlier. The default user's name comes from the name cache by id:
// when a late answer arrives, every row that shows that id is refreshed, whatever row it is on.
//
// Main thread only.

#include "zvservices/ui/ZVZorvalinCell.h"

#include <QAbstractTableModel>

#include <vector>

namespace zvservices {

class ZVUserNameCache;

class ZVZorvalinListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column {
        ColumnSerial,
        ColumnConnection,
        ColumnBattery,
        ColumnUser,
        ColumnSessions,
        ColumnSync,
        ColumnIdentify,
        ColumnCount
    };
    enum Role {
        SerialRole = Qt::UserRole + 1,  ///< the row's serial (any column)
        SyncStateRole,                  ///< ZVZorvalinRow::SyncState as an int
        IdentifyEnabledRole,            ///< bool: the module is connected and its actions are not held
        UserIdRole,                     ///< the default user's id, when known
    };

    /// names outlives the model.
    explicit ZVZorvalinListModel(ZVUserNameCache *names, QObject *parent = nullptr);

    /// Replaces every row (sorted here by serial). A module still in recovery keeps the progress
    /// shown so far.
    void setRows(std::vector<ZVZorvalinRow> rows);
    /// Replaces the row with the same serial and repaints that row only; false when no row has
    /// that serial. A module still in recovery keeps the progress shown so far.
    bool updateRow(ZVZorvalinRow row);
    /// Shows the recovery progress on the first row with that location id; false when none.
    bool setRecoveryProgress(int32_t locationId, double progress);

    /// The row index of the serial, -1 when not listed.
    int rowForSerial(const QString &serial) const;
    const std::vector<ZVZorvalinRow> &rows() const { return rows_; }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    void userNameChanged(quint64 userId);
    void keepRecoveryProgress(ZVZorvalinRow &row, const ZVZorvalinRow &old) const;

    ZVUserNameCache *names_;
    std::vector<ZVZorvalinRow> rows_;
};

}  // namespace zvservices
