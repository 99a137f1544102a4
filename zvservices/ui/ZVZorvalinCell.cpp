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
constexpr int kMarkSide = 24;
constexpr int kRowHeight = 44;
} // namespace

ZVZorvalinCell::ZVZorvalinCell(QObject *parent) : QStyledItemDelegate(parent) {}

QString ZVZorvalinCell::connectionText(const ZVZorvalinRow &row) {
    if (row.connected)
        return tr("Connected");
    if (!row.inRecovery)
        return tr("Disconnected");
    if (!row.recoveryProgress)
        return tr("Recovering");
    return QStringLiteral("%1 %2%").arg(tr("Recovering"), QString::asprintf("%.0f", *row.recoveryProgress * 100.0));
}

QColor ZVZorvalinCell::connectionColor(const ZVZorvalinRow &row) {
    return row.connected ? ZVStyleManager::getZorvalinList_ConnectedColor()
                         : ZVStyleManager::getZorvalinList_DisconnectedColor();
}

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
    return QStringLiteral("%1/%2").arg(row.syncedCount).arg(row.sessionCount);
}

ZVZorvalinRow::SyncState ZVZorvalinCell::syncState(int syncedCount, int sessionCount, bool storing, bool synching) {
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

QRect ZVZorvalinCell::buttonRect(const QRect &cell) { return cell.adjusted(6, 8, -6, -8); }

void ZVZorvalinCell::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const {
    if (index.column() == ZVZorvalinListModel::ColumnSync) {
        QStyleOptionViewItem plain = option;
        initStyleOption(&plain, index);
        plain.text.clear();
        QApplication::style()->drawControl(QStyle::CE_ItemViewItem, &plain, painter, plain.widget);
        const auto state = ZVZorvalinRow::SyncState(index.data(ZVZorvalinListModel::SyncStateRole).toInt());
        const QString image = syncImageName(state);
        if (image.isEmpty())
            return;
        const QRect mark(option.rect.center().x() - kMarkSide / 2, option.rect.center().y() - kMarkSide / 2,
                         kMarkSide, kMarkSide);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, true);
        QPainterPath ground;
        ground.addRoundedRect(QRectF(mark.adjusted(-6, -4, 6, 4)), 6, 6);
        painter->fillPath(ground, syncBackground(state));
        painter->drawPixmap(mark, ZVArtwork::pixmap(image, mark.size(), painter->device()->devicePixelRatioF()));
        painter->restore();
        return;
    }
    if (index.column() == ZVZorvalinListModel::ColumnIdentify) {
        QStyleOptionViewItem plain = option;
        initStyleOption(&plain, index);
        plain.text.clear();
        QApplication::style()->drawControl(QStyle::CE_ItemViewItem, &plain, painter, plain.widget);
        QStyleOptionButton button;
        button.rect = buttonRect(option.rect);
        button.text = index.data(Qt::DisplayRole).toString();
        button.state = QStyle::State_Raised;
        if (index.data(ZVZorvalinListModel::IdentifyEnabledRole).toBool()) {
            button.state |= QStyle::State_Enabled;
            if (pressed_ == index)
                button.state |= QStyle::State_Sunken;
        }
        QApplication::style()->drawControl(QStyle::CE_PushButton, &button, painter, option.widget);
        return;
    }
    QStyledItemDelegate::paint(painter, option, index);
}

QSize ZVZorvalinCell::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(qMax(size.height(), kRowHeight));
    if (index.column() == ZVZorvalinListModel::ColumnIdentify)
        size.setWidth(qMax(size.width(), option.fontMetrics.horizontalAdvance(identifyText()) + 40));
    return size;
}

bool ZVZorvalinCell::editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                                 const QModelIndex &index) {
    if (index.column() != ZVZorvalinListModel::ColumnIdentify)
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonRelease &&
        event->type() != QEvent::MouseButtonDblClick)
        return false;
    const auto *mouse = static_cast<QMouseEvent *>(event);
    const bool onButton = mouse->button() == Qt::LeftButton && buttonRect(option.rect).contains(mouse->position().toPoint());
    const bool enabled = index.data(ZVZorvalinListModel::IdentifyEnabledRole).toBool();
    if (event->type() == QEvent::MouseButtonRelease) {
        const bool click = onButton && enabled && pressed_ == index;
        pressed_ = QPersistentModelIndex();
        if (click)
            emit identifyClicked(index.data(ZVZorvalinListModel::SerialRole).toString());
        return onButton;
    }
    if (onButton && enabled)
        pressed_ = index;
    // A press on the button belongs to it: the row is not selected (and its detail not opened).
    return onButton;
}

} // namespace zvservices
