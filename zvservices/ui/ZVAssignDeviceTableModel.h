#pragma once
// The modules table of the assignment screen: the connected modules sorted by serial, each with
// the name of its default user and, while an assignment to it is under way, a spinner.
//
// It takes drops of an athlete's user id onto a module row only: a drop between rows, onto the
// empty area or carrying no id is refused, and so is an id that a module cannot keep. An
// accepted drop goes to the drop handler with the module's serial and the id; nothing here sends
// anything to a module. Nothing can be dragged from this table.

#include <QAbstractTableModel>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

namespace zvservices {

class ZVAssignDeviceTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    struct Row {
        QString serial;
        std::optional<uint64_t> defaultUserId;
        friend bool operator==(const Row &, const Row &) = default;
    };
    enum Column { ColumnSerial, ColumnUser, ColumnSpinner, ColumnCount };
    enum Role {
        SerialRole = Qt::UserRole + 1,
        AssigningRole,  ///< bool: an assignment to the module is under way
    };
    /// The name to show for a default user id (none: no default user).
    using NameResolver = std::function<QString(std::optional<uint64_t> userId)>;
    /// An accepted drop: the module's serial and the athlete's id; returns whether it was taken.
    using DropHandler = std::function<bool(const QString &serial, qint64 userId)>;

    explicit ZVAssignDeviceTableModel(QObject *parent = nullptr);

    void setNameResolver(NameResolver resolver) { nameResolver_ = std::move(resolver); }
    void setDropHandler(DropHandler handler) { dropHandler_ = std::move(handler); }

    /// Replaces the rows (sorted here by serial).
    void setRows(std::vector<Row> rows);
    const std::vector<Row> &rows() const { return rows_; }
    int rowForSerial(const QString &serial) const;
    /// Sets the default user of the listed module with that serial; false when not listed.
    bool setUserId(const QString &serial, std::optional<uint64_t> userId);
    /// The serials with an assignment under way.
    void setAssigning(std::set<QString> serials);
    /// Names may have changed (the teams were loaded): every name is asked again.
    void refreshNames();

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    QStringList mimeTypes() const override;
    Qt::DropActions supportedDropActions() const override { return Qt::CopyAction | Qt::MoveAction; }
    Qt::DropActions supportedDragActions() const override { return Qt::IgnoreAction; }
    bool canDropMimeData(const QMimeData *data, Qt::DropAction action, int row, int column,
                         const QModelIndex &parent) const override;
    bool dropMimeData(const QMimeData *data, Qt::DropAction action, int row, int column,
                      const QModelIndex &parent) override;

private:
    std::vector<Row> rows_;
    std::set<QString> assigning_;
    NameResolver nameResolver_;
    DropHandler dropHandler_;
};

}  // namespace zvservices
