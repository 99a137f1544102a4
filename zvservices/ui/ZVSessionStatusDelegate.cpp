/*
 * Paints the status column. paint fills the row's selection colour, draws a rounded cell in the
 * StatusColorRole colour and adds the error mark when ErrorIconRole is true. It then draws the
 * DisplayRole text clipped to the space that is left. errorIconRect and drawErrorIcon are static
 * and need no delegate instance.
 */
#include "zvservices/ui/ZVSessionStatusDelegate.h"

#include "zvservices/ui/ZVSessionTableModel.h"

#include <QPainter>
#include <QPainterPath>
#include <QTextOption>

namespace zvservices {

namespace {

constexpr int kCellMargin = 3;
constexpr int kIconSize = 16;

}  // namespace

ZVSessionStatusDelegate::ZVSessionStatusDelegate(QObject *parent) : QStyledItemDelegate(parent) {}

// With the margins trimmed, the mark is at most 16 pixels and 2 less than the inner height, placed
// 4 pixels from the inner right edge. Example: a cell at (0,0), 100 wide and 24 high, gives inner
// (3,3) 94 by 18, size 16, and the rect (76,4) 16 by 16.
QRect ZVSessionStatusDelegate::errorIconRect(const QRect &cell) {
    const QRect inner = cell.adjusted(kCellMargin, kCellMargin, -kCellMargin, -kCellMargin);
    const int size = std::min(kIconSize, inner.height() - 2);
    return QRect(inner.right() - 4 - size, inner.center().y() - size / 2 + 1, size, size);
}

void ZVSessionStatusDelegate::drawErrorIcon(QPainter *painter, const QRectF &rect) {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setPen(QPen(Qt::white, 1.2));
    painter->setBrush(QColor(214, 69, 65));
    painter->drawEllipse(rect.adjusted(0.6, 0.6, -0.6, -0.6));
    const double cx = rect.center().x();
    const double w = rect.width();
    painter->setPen(Qt::NoPen);
    painter->setBrush(Qt::white);
    painter->drawRoundedRect(QRectF(cx - w * 0.07, rect.top() + w * 0.2, w * 0.14, w * 0.38), w * 0.05, w * 0.05);
    painter->drawEllipse(QPointF(cx, rect.top() + w * 0.74), w * 0.085, w * 0.085);
    painter->restore();
}

void ZVSessionStatusDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                    const QModelIndex &index) const {
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    painter->save();
    // The row's selection colour under the coloured cell, as the other cells have it.
    if (opt.state & QStyle::State_Selected)
        painter->fillRect(opt.rect, opt.palette.brush(QPalette::Highlight));
    const QRect cell = opt.rect.adjusted(kCellMargin, kCellMargin, -kCellMargin, -kCellMargin);
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setPen(Qt::NoPen);
    painter->setBrush(index.data(ZVSessionTableModel::StatusColorRole).value<QColor>());
    painter->drawRoundedRect(QRectF(cell), 3, 3);

    const bool icon = index.data(ZVSessionTableModel::ErrorIconRole).toBool();
    QRect textRect = cell.adjusted(8, 0, -6, 0);
    if (icon) {
        // Computed from the full option rect, as errorIconRect expects; the text then stops 4
        // pixels before the mark.
        const QRect iconRect = errorIconRect(opt.rect);
        drawErrorIcon(painter, QRectF(iconRect));
        textRect.setRight(iconRect.left() - 4);
    }
    painter->setPen(Qt::white);
    painter->setFont(opt.font);
    // Tab stops four digits apart, so that "Syncing", its two tabs and the percent fit the cell.
    QTextOption text(Qt::AlignLeft | Qt::AlignVCenter);
    text.setWrapMode(QTextOption::NoWrap);
    text.setTabStopDistance(opt.fontMetrics.horizontalAdvance(QStringLiteral("0000")));
    // The clip keeps long text off the mark and out of neighbouring cells; save and restore undo
    // it.
    painter->setClipRect(textRect, Qt::IntersectClip);
    painter->drawText(QRectF(textRect), index.data(Qt::DisplayRole).toString(), text);
    painter->restore();
}

QSize ZVSessionStatusDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // At least one text line plus both margins and 8 pixels, so the rounded cell keeps room around
    // the text.
    size.setHeight(std::max(size.height(), option.fontMetrics.height() + 2 * kCellMargin + 8));
    return size;
}

}  // namespace zvservices
