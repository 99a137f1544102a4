/*
 * Paints the background and, while the focus came by Tab, a focus ring. It routes a left press, or
 * Space, Return and Enter, to runClick. runClick runs the stored action only while the QPointer
 * target is still alive.
 */
#include "zvservices/ui/ZVView.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace zvservices {

ZVView::ZVView(QWidget *parent) : QWidget(parent) {}

void ZVView::setBackgroundColor(const QBrush &background) {
    backgroundColor_ = background;
    update();
}

void ZVView::onClick(ClickAction action, QObject *target) {
    clickAction_ = std::move(action);
    clickTarget_ = target;
    // Without an action the view drops out of the Tab chain, so no ring can show on a view that
    // does nothing.
    setFocusPolicy(clickAction_ ? Qt::TabFocus : Qt::NoFocus);
}

bool ZVView::runClick() {
    // A destroyed target clears the QPointer, so the action stops running without onClick being
    // called again.
    if (!clickAction_ || !clickTarget_)
        return false;
    // The action may replace this view's click action; run a copy.
    const ClickAction action = clickAction_;
    action(this);
    return true;
}

void ZVView::paintEvent(QPaintEvent *) {
    if (backgroundColor_.style() == Qt::NoBrush)
        backgroundColor_ = QColor(255, 255, 255, 0);
    QPainter p(this);
    p.fillRect(rect(), backgroundColor_);
    if (keyboardFocus_ && hasFocus()) {
        // A 2-pixel pen on a rectangle inset by 1 keeps the whole ring inside the widget's bounds.
        p.setPen(QPen(palette().color(QPalette::Highlight), 2));
        p.drawRect(rect().adjusted(1, 1, -1, -1));
    }
}

void ZVView::mousePressEvent(QMouseEvent *event) {
    // The inherited handling does not run: a press either runs the action or is dropped.
    if (event->button() == Qt::LeftButton)
        runClick();
    event->accept();
}

void ZVView::focusInEvent(QFocusEvent *event) {
    // A focus gained by mouse or by code sets this false, so no ring is drawn.
    keyboardFocus_ = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    update();
    QWidget::focusInEvent(event);
}

void ZVView::focusOutEvent(QFocusEvent *event) {
    keyboardFocus_ = false;
    update();
    QWidget::focusOutEvent(event);
}

void ZVView::keyPressEvent(QKeyEvent *event) {
    const int key = event->key();
    if ((key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) && runClick()) {
        event->accept();
        return;
    }
    // Other keys, and these keys when no action ran, go on to QWidget, which passes them to the
    // parent.
    QWidget::keyPressEvent(event);
}

}  // namespace zvservices
