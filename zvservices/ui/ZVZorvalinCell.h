#pragma once
// How one module row of the device list looks: its texts and marks as functions of the row, and
// the delegate that paints the serial over the connection state (or over the long action running
// on the module), the sync mark on its coloured ground before the session count, and the
// "Identify" button (disabled while the module is gone or busy with its long action). (The list's table hides the
// model's separate connection and sync columns: they are painted inside the serial and session cells.)
//
// The sync states and their marks:
//   Storing       "storing"          on the brand colour
//   InProgress    "sync_inprogress"  on the brand colour
//   Complete      "sync_done"        on the sync-completed colour
//   Hidden        no mark            clear (nothing is syncing and something is not synced yet,
//                                    or the module has no sessions)
//   Incomplete    "sync_notdone"     on the sync-incomplete colour (not used by the list)

#include "zvservices/ui/ZVDeviceActionFlow.h"

#include <QColor>
#include <QString>
#include <QStyledItemDelegate>

#include <cstdint>
#include <optional>

namespace zvservices {

/// What the device list shows of one module: a copy taken from the engine's record.
struct ZVZorvalinRow {
    enum class SyncState { Hidden, Storing, InProgress, Complete, Incomplete };

    QString serial;
    /// A long action running on the module (update, Restore, Erase): its short text, shown in
    /// place of the connection state; empty when none runs.
    QString activity;
    /// The module's actions are held: its long action runs, as its flow or in the device manager
    /// (whose action may outlast a flow that gave up waiting).
    bool held = false;
    bool connected = false;
    bool inRecovery = false;
    /// The progress (0 to 1) of a recovery under way, once one was reported.
    std::optional<double> recoveryProgress;
    int32_t batteryLevel = -1;
    int32_t locationId = 0;
    std::optional<uint64_t> defaultUserId;
    int syncedCount = 0;
    int sessionCount = 0;
    SyncState syncState = SyncState::Hidden;

    friend bool operator==(const ZVZorvalinRow &, const ZVZorvalinRow &) = default;
};

class ZVZorvalinCell : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit ZVZorvalinCell(QObject *parent = nullptr);

    /// The running action's text (with the percent once its recovery reported progress, as in
    /// "Updating… 42%"); else "Connected"; "Recovering" (with the percent, as in "Recovering 42%");
    /// "Disconnected".
    static QString connectionText(const ZVZorvalinRow &row);
    /// The short text of a long action running: "Updating…", "Restoring…", "Erasing…".
    static QString activityText(ZVDeviceActionFlow::Action action);
    /// The row's "Identify" answers: the module is connected and its actions are not held.
    static bool identifyEnabled(const ZVZorvalinRow &row) { return row.connected && !row.held; }
    static QColor connectionColor(const ZVZorvalinRow &row);
    /// "N/A" for -1, "Charged" for 100, "Charging" for any other level.
    static QString batteryText(int32_t level);
    /// "battery_na", "battery_charged", "battery_charging", as the text.
    static QString batteryImageName(int32_t level);
    /// "No sessions", else synced over all, as in "3/4".
    static QString sessionsText(const ZVZorvalinRow &row);
    /// The state from the counts and what the engine does with the module: storing wins over
    /// uploading; all synced is complete; anything else shows no mark.
    static ZVZorvalinRow::SyncState syncState(int syncedCount, int sessionCount, bool storing, bool synching);
    /// The image name of a state (empty: no mark) and the colour behind it (transparent: none).
    static QString syncImageName(ZVZorvalinRow::SyncState state);
    static QColor syncBackground(ZVZorvalinRow::SyncState state);
    /// The button's caption.
    static QString identifyText();

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

signals:
    /// The row's "Identify" button was clicked (only while it is enabled).
    void identifyClicked(const QString &serial);

protected:
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;

private:
    static QRect buttonRect(const QRect &cell);
    /// The cell's background (and selection) without its text.
    void paintBase(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const;
    QPersistentModelIndex pressed_;
};

}  // namespace zvservices
