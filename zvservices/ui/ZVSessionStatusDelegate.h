#pragma once
// Paints the status column of the session table: the status text in white on its coloured cell,
// with the error mark at the right end when the state has one (its tool tip is the model's tool
// tip of the cell). Everything comes from the model's roles (ZVSessionTableModel).

#include <QStyledItemDelegate>

namespace zvservices {

class ZVSessionStatusDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit ZVSessionStatusDelegate(QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    /// The error mark's place in a cell.
    static QRect errorIconRect(const QRect &cell);
    /// Draws the error mark (a round amber sign with an exclamation mark) into rect.
    static void drawErrorIcon(QPainter *painter, const QRectF &rect);
};

}  // namespace zvservices
