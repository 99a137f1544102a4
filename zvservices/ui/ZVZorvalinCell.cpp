/*
 * Paints and sizes the cells of the module list. The serial column shows the serial over its
 * connection text, and the sessions column shows a sync mark on a rounded ground before the count.
 * The Identify column shows a push button drawn in the style. The static helpers turn row fields
 * into the texts, colours and image names that the model serves. editorEvent tracks a press on the
 * Identify button in pressed_ and emits identifyClicked only when the release lands on the same
 * enabled button.
 */
#include "zvservices/ui/ZVZorvalinCell.h"

#include "zvservices/ui/ZVArtwork.h"
#include "zvservices/ui/ZVStyleManager.h"
#include "zvservices/ui/ZVZorvalinListModel.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

namespace zvservices {

namespace {
// The mark is 20 square, centred on a 28-square ground; rows are at least 50 high, and cells are
// inset 6 on the left and right.
constexpr int kMarkSide = 20;
constexpr int kGroundSide = 28;
constexpr int kRowHeight = 50;
constexpr int kPadding = 6;
}  // namespace

ZVZorvalinCell::ZVZorvalinCell(QObject *parent) : QStyledItemDelegate(parent) {}

QString ZVZorvalinCell::connectionText(const ZVZorvalinRow &row) {
    // Progress is appended only while recovering with a known fraction: 0.456 is printed by "%.0f"
    // as 46, giving "Recovering 46%".
    const auto withProgress = [&row](const QString &text) {
        if (!row.inRecovery || !row.recoveryProgress)
            return text;
        return QStringLiteral("%1 %2%").arg(text, QString::asprintf("%.0f", *row.recoveryProgress * 100.0));
    };
    // A running activity outranks the connection state and also takes the progress suffix when
    // recovering.
    if (!row.activity.isEmpty())
        return withProgress(row.activity);
    if (row.connected)
        return tr("Connected");
    if (!row.inRecovery)
        return tr("Disconnected");
    // Reached only when disconnected and in recovery.
    return withProgress(tr("Recovering"));
}

QString ZVZorvalinCell::activityText(ZVDeviceActionFlow::Action action) {
    switch (action) {
    case ZVDeviceActionFlow::Action::Update:
        return tr("Updating\u2026");
    case ZVDeviceActionFlow::Action::Restore:
        return tr("Restoring\u2026");
    case ZVDeviceActionFlow::Action::Erase:
        return tr("Erasing\u2026");
    case ZVDeviceActionFlow::Action::None:
        break;
    }
    return QString();
}

QColor ZVZorvalinCell::connectionColor(const ZVZorvalinRow &row) {
    if (!row.activity.isEmpty())
        return ZVStyleManager::color(ZVHelper::getZorvalinColor());
    return row.connected ? ZVStyleManager::getZorvalinList_ConnectedColor()
                         : ZVStyleManager::getZorvalinList_DisconnectedColor();
}

// -1 means no reading; 100 is "Charged", and every other level, 0 included, is "Charging".
QString ZVZorvalinCell::batteryText(int32_t level) {
    if (level == -1)
        return QStringLiteral("N/A");
    return level == 100 ? tr("Charged") : tr("Charging");
}

QString ZVZorvalinCell::batteryImageName(int32_t level) {
    if (level == -1)
        return QStringLiteral("battery_na");
    return level == 100 ? QStringLiteral("battery_charged") : QStringLiteral("battery_charging");
}

QString ZVZorvalinCell::sessionsText(const ZVZorvalinRow &row) {
    if (row.sessionCount == 0)
        return tr("No sessions");
    // Synced over total, so 3 of 5 synced reads "3/5".
    return QStringLiteral("%1/%2").arg(row.syncedCount).arg(row.sessionCount);
}

ZVZorvalinRow::SyncState ZVZorvalinCell::syncState(int syncedCount, int sessionCount, bool storing, bool synching) {
    // The checks run in order: no sessions hides the mark even while storing, and storing outranks
    // synching. Counts that are neither in progress nor complete give Hidden.
    if (sessionCount == 0)
        return ZVZorvalinRow::SyncState::Hidden;
    if (storing)
        return ZVZorvalinRow::SyncState::Storing;
    if (synching)
        return ZVZorvalinRow::SyncState::InProgress;
    if (syncedCount == sessionCount)
        return ZVZorvalinRow::SyncState::Complete;
    return ZVZorvalinRow::SyncState::Hidden;
}

QString ZVZorvalinCell::syncImageName(ZVZorvalinRow::SyncState state) {
    switch (state) {
    case ZVZorvalinRow::SyncState::Storing:
        return QStringLiteral("storing");
    case ZVZorvalinRow::SyncState::InProgress:
        return QStringLiteral("sync_inprogress");
    case ZVZorvalinRow::SyncState::Complete:
        return QStringLiteral("sync_done");
    case ZVZorvalinRow::SyncState::Incomplete:
        return QStringLiteral("sync_notdone");
    case ZVZorvalinRow::SyncState::Hidden:
        break;
    }
    return QString();
}

QColor ZVZorvalinCell::syncBackground(ZVZorvalinRow::SyncState state) {
    switch (state) {
    case ZVZorvalinRow::SyncState::Storing:
    case ZVZorvalinRow::SyncState::InProgress:
        return ZVStyleManager::color(ZVHelper::getZorvalinColor());
    case ZVZorvalinRow::SyncState::Complete:
        return ZVStyleManager::getZorvalin_SessionSyncCompletedColor();
    case ZVZorvalinRow::SyncState::Incomplete:
        return ZVStyleManager::getZorvalin_SessionSyncIncompletedColor();
    case ZVZorvalinRow::SyncState::Hidden:
        break;
    }
    return QColor(Qt::transparent);
}

QString ZVZorvalinCell::identifyText() { return tr("Identify"); }

QRect ZVZorvalinCell::buttonRect(const QRect &cell) {
    // The button is at most 30 high and leaves 6 above and below in smaller cells. For a 50-high
    // cell at y 0, the centre y is 24, so the button spans y 9 to 38, inset 4 on each side.
    const int height = qMin(cell.height() - 12, 30);
    return QRect(cell.left() + 4, cell.center().y() - height / 2, cell.width() - 8, height);
}

// Draws only the item's background and selection state; the text and icon are cleared so the
// custom drawing below does not overlap them.
void ZVZorvalinCell::paintBase(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const {
    QStyleOptionViewItem plain = option;
    initStyleOption(&plain, index);
    plain.text.clear();
    plain.icon = QIcon();
    QApplication::style()->drawControl(QStyle::CE_ItemViewItem, &plain, painter, plain.widget);
}

void ZVZorvalinCell::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const {
    const QRect area = option.rect.adjusted(kPadding, 0, -kPadding, 0);
    switch (index.column()) {
    case ZVZorvalinListModel::ColumnSerial: {
        // The serial over the connection state.
        paintBase(painter, option, index);
        const QModelIndex connection = index.siblingAtColumn(ZVZorvalinListModel::ColumnConnection);
        QFont bold = option.font;
        bold.setBold(true);
        const QFontMetrics boldMetrics(bold);
        const int lineGap = 2;
        // The two lines are centred together. With a bold height of 16 and a normal height of 14,
        // the block is 32 high, and a 50-high area starts it at y 9.
        const int textHeight = boldMetrics.height() + lineGap + option.fontMetrics.height();
        const int top = area.top() + (area.height() - textHeight) / 2;
        painter->save();
        painter->setFont(bold);
        painter->setPen(ZVStyleManager::getZorvalin_DeviceNameColor());
        painter->drawText(QRect(area.left(), top, area.width(), boldMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          boldMetrics.elidedText(index.data().toString(), Qt::ElideMiddle, area.width()));
        painter->setFont(option.font);
        // The second line borrows the connection column's text and foreground colour, so both
        // columns stay in step with the model.
        painter->setPen(connection.data(Qt::ForegroundRole).value<QBrush>().color());
        painter->drawText(
            QRect(area.left(), top + boldMetrics.height() + lineGap, area.width(), option.fontMetrics.height()),
            Qt::AlignLeft | Qt::AlignVCenter, connection.data().toString());
        painter->restore();
        return;
    }
    case ZVZorvalinListModel::ColumnSessions: {
        // The sync mark on its ground, then the count.
        paintBase(painter, option, index);
        const auto state = ZVZorvalinRow::SyncState(
            index.siblingAtColumn(ZVZorvalinListModel::ColumnSync).data(ZVZorvalinListModel::SyncStateRole).toInt());
        const QRect ground(area.left(), area.center().y() - kGroundSide / 2, kGroundSide, kGroundSide);
        const QString image = syncImageName(state);
        painter->save();
        if (!image.isEmpty()) {
            painter->setRenderHint(QPainter::Antialiasing, true);
            QPainterPath path;
            path.addRoundedRect(QRectF(ground), 6, 6);
            painter->fillPath(path, syncBackground(state));
            // The ground's QRect centre sits 13 in from its left, and offsetting by 9 puts the
            // 20-square mark 4 in from each side of the 28-square ground.
            const QRect mark = QRect(0, 0, kMarkSide, kMarkSide)
                                   .translated(ground.center() - QPoint(kMarkSide / 2 - 1, kMarkSide / 2 - 1));
            painter->drawPixmap(mark, ZVArtwork::pixmap(image, mark.size(), painter->device()->devicePixelRatioF()));
        }
        painter->setPen(option.palette.color(QPalette::Text));
        // The count starts 8 past the ground, whether or not a mark is drawn, so counts line up
        // down the column.
        painter->drawText(area.adjusted(kGroundSide + 8, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                          index.data().toString());
        painter->restore();
        return;
    }
    case ZVZorvalinListModel::ColumnIdentify: {
        paintBase(painter, option, index);
        QStyleOptionButton button;
        button.rect = buttonRect(option.rect);
        button.text = index.data(Qt::DisplayRole).toString();
        button.state = QStyle::State_Raised;
        button.palette = option.palette;
        // Only an enabled button can look pressed. A disabled one is drawn from the palette's
        // Disabled group, with its disabled button text colour copied in.
        if (index.data(ZVZorvalinListModel::IdentifyEnabledRole).toBool()) {
            button.state |= QStyle::State_Enabled;
            if (pressed_ == index)
                button.state |= QStyle::State_Sunken;
        } else {
            button.palette.setCurrentColorGroup(QPalette::Disabled);
            button.palette.setColor(QPalette::ButtonText,
                                    option.palette.color(QPalette::Disabled, QPalette::ButtonText));
        }
        QApplication::style()->drawControl(QStyle::CE_PushButton, &button, painter, option.widget);
        return;
    }
    default:
        QStyledItemDelegate::paint(painter, option, index);
    }
}

QSize ZVZorvalinCell::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(qMax(size.height(), kRowHeight));
    if (index.column() == ZVZorvalinListModel::ColumnIdentify)
        size.setWidth(option.fontMetrics.horizontalAdvance(identifyText()) + 36);
    if (index.column() == ZVZorvalinListModel::ColumnSerial) {
        QFont bold = option.font;
        bold.setBold(true);
        // The width allows the full bold serial plus both paddings and 4 spare, so ElideMiddle in
        // paint only shortens it when the column is narrower.
        size.setWidth(QFontMetrics(bold).horizontalAdvance(index.data().toString()) + 2 * kPadding + 4);
    }
    if (index.column() == ZVZorvalinListModel::ColumnSessions)
        size.setWidth(kGroundSide + 8 + option.fontMetrics.horizontalAdvance(index.data().toString()) + 2 * kPadding);
    return size;
}

bool ZVZorvalinCell::editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                                 const QModelIndex &index) {
    if (index.column() != ZVZorvalinListModel::ColumnIdentify)
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    // Keyboard and other events are not handled here, so the Identify column never starts an edit.
    if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonRelease &&
        event->type() != QEvent::MouseButtonDblClick)
        return false;
    const auto *mouse = static_cast<QMouseEvent *>(event);
    const bool onButton =
        mouse->button() == Qt::LeftButton && buttonRect(option.rect).contains(mouse->position().toPoint());
    const bool enabled = index.data(ZVZorvalinListModel::IdentifyEnabledRole).toBool();
    if (event->type() == QEvent::MouseButtonRelease) {
        // A click needs the press and the release on the same enabled button; pressed_ is cleared
        // on every release, so a release elsewhere cancels it.
        const bool click = onButton && enabled && pressed_ == index;
        pressed_ = QPersistentModelIndex();
        if (click)
            emit identifyClicked(index.data(ZVZorvalinListModel::SerialRole).toString());
        return onButton;
    }
    // A double click also records the press, so its following release can complete a click.
    if (onButton && enabled)
        pressed_ = index;
    // A press on the button belongs to it: the row is not selected (and its detail not opened).
    return onButton;
}

}  // namespace zvservices
