#pragma once
// The athletes table of the assignment screen: one row per athlete shown, each a drag source
// whose drag carries the athlete's user id (ZVUserDragData). Nothing can be dropped here.

#include "zvservices/foundation/ZVUser.h"

#include <QAbstractTableModel>
#include <QList>

namespace zvservices {

class ZVAthleteTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Role { UserIdRole = Qt::UserRole + 1 };

    explicit ZVAthleteTableModel(QObject *parent = nullptr);

    void setAthletes(QList<ZVUser> athletes);
    const QList<ZVUser> &athletes() const { return athletes_; }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    QStringList mimeTypes() const override;
    /// The user id of the first dragged row; no data (no drag) for an athlete without an id.
    QMimeData *mimeData(const QModelIndexList &indexes) const override;
    Qt::DropActions supportedDragActions() const override { return Qt::CopyAction; }
    Qt::DropActions supportedDropActions() const override { return Qt::IgnoreAction; }

private:
    QList<ZVUser> athletes_;
};

}  // namespace zvservices
