#pragma once
// The session table of the device detail screen: one row per session of the shown module, in the
// order of the module's list (the engine keeps it newest first), with the user, the start, the
// duration with the size, and the sync status.
//
// Rows are snapshots. The engine adds, removes, re-sorts and updates the live sessions on its own
// schedule; the table copies them (each under its session's lock) when told to (setSessions,
// refreshSession) and never reads the live list while painting. A row is known by its key, the
// module serial and the session's start in device ticks, never by its index, so a row found for
// a session or a context-menu click is always the session's own.
//
// User names are cached by user id. A missing name is asked for once (UserNameRequest) and the
// answer, whenever it comes, fills every row whose session carries that id, wherever those rows
// are by then.
//
// Main thread only.

#include "zvservices/foundation/ZVSession.h"
#include "zvservices/ui/ZVSessionStatusDisplay.h"

#include <QAbstractTableModel>
#include <QDateTime>
#include <QHash>
#include <QLocale>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zvservices {

/// A session as the table knows it: the module serial and the start in device ticks (nothing for
/// a session without a start).
struct ZVSessionKey {
    QString serial;
    std::optional<uint64_t> startTicks;

    static ZVSessionKey of(const ZVSession &session);
    friend bool operator==(const ZVSessionKey &, const ZVSessionKey &) = default;
};
size_t qHash(const ZVSessionKey &key, size_t seed = 0) noexcept;

class ZVSessionTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { UserColumn, StartColumn, DurationColumn, StatusColumn, ColumnCount };
    enum Role {
        StatusColorRole = Qt::UserRole + 1,  ///< QColor behind the status text
        ErrorIconRole,                       ///< bool: the error mark shows
        SyncStatusRole,                      ///< int: the row's ZVSessionSyncStatus
    };

    /// What a row shows, copied from the session at one moment.
    struct Row {
        ZVSessionKey key;
        std::optional<qint64> userId;
        std::optional<zvapiusb::ZorvalinTime> start;
        std::optional<zvapiusb::ZorvalinTime> end;
        std::optional<uint64_t> pageCount;
        ZVSessionSyncStatus syncStatus = ZVSessionSyncStatusNone;
        double percentage = 0.0;
        bool crcCorruption = false;
        QString syncErrorInformation;

        static Row of(const ZVSession &session);
        ZVSessionStatusDisplay statusDisplay() const;
        friend bool operator==(const Row &, const Row &) = default;
    };

    /// Asked once for each user id whose name is not known; answer with setUserName (now or later).
    using UserNameRequest = std::function<void(uint64_t userId)>;

    explicit ZVSessionTableModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    /// Makes the rows snapshots of these sessions, in this order. Rows that stay keep their place
    /// in the view: only rows that changed are repainted, rows that went are removed and new rows
    /// inserted; a new order resets the table.
    void setSessions(const std::vector<std::shared_ptr<ZVSession>> &sessions);
    /// Removes every row.
    void clear();
    /// Refreshes the row of this session from it; false when the table has no row with its key.
    /// Only the cells that changed are repainted.
    bool refreshSession(const ZVSession &session);

    /// The row of a key; -1 when there is none.
    int rowOf(const ZVSessionKey &key) const;
    /// The snapshot of a row; nullptr outside the table.
    const Row *rowAt(int row) const;
    /// The number of rows whose session is synced.
    int syncedCount() const;

    void setUserNameRequest(UserNameRequest request) { userNameRequest_ = std::move(request); }
    /// The name of a user id (nothing: the look-up failed or the user is unknown; the rows show
    /// "Unknown" and retryUnknownUserNames asks again). Repaints the rows carrying that id.
    void setUserName(uint64_t userId, const std::optional<QString> &name);
    /// The name a row shows for a user id ("Unknown" for one known to have none, empty while asked).
    QString userNameFor(std::optional<qint64> userId) const;
    /// Asks again for the names that could not be found.
    void retryUnknownUserNames();
    /// Forgets every name (the next rows ask again).
    void forgetUserNames();

    /// "%02i:%02i:%02i (%.03f MB)": the length and the size (pages of 512 bytes) of a row.
    static QString durationText(const Row &row);
    /// The start in the user's locale: long date, short time (short date when compact).
    QString startText(const Row &row) const;
    /// The start of a time in the user's locale, long or compact.
    QString startText(const QDateTime &when, bool compact) const;
    /// Short dates in the start column, for a narrow table.
    void setCompactDates(bool compact);
    bool compactDates() const { return compactDates_; }

private:
    void rebuildIndex();
    void emitRowChanged(int row, const Row &before);
    void requestMissingUserNames();

    std::vector<Row> rows_;
    QHash<ZVSessionKey, int> index_;
    QHash<uint64_t, QString> userNames_;
    QSet<uint64_t> unknownUsers_;  // asked, answered without a name
    QSet<uint64_t> pendingUsers_;  // asked, not answered yet
    UserNameRequest userNameRequest_;
    QLocale locale_;
    bool compactDates_ = false;
};

}  // namespace zvservices
