/*
 * A push button that paints only the properties that are set. Each setter stores its value and
 * repaints, and paintEvent layers the gradient, border, title and focus ring in that order.
 */
#include "zvservices/ui/ZVButton.h"

#include <QLinearGradient>
#include <QPainter>

namespace zvservices {

ZVButton::ZVButton(QWidget *parent) : QPushButton(parent) {}
ZVButton::ZVButton(const QString &text, QWidget *parent) : QPushButton(text, parent) {}

void ZVButton::setBorderColor(const QColor &color) {
    borderColor_ = color;
    update();
}

void ZVButton::setGradient(const QGradientStops &stops) {
    backgroundGradient_ = stops;
    update();
}

void ZVButton::setTextColor(const QColor &color) {
    textColor_ = color;
    update();
}

void ZVButton::paintEvent(QPaintEvent *) {
    // The inherited button drawing does not run: only what is set is drawn.
    QPainter p(this);
    if (backgroundGradient_) {
        // The gradient line runs from the bottom (y = height) to the top (0), so stop 0 lands at
        // the bottom.
        QLinearGradient g(0, height(), 0, 0);
        g.setStops(*backgroundGradient_);
        p.fillRect(rect(), g);
    }
    if (borderColor_.isValid()) {
        p.setPen(QPen(borderColor_, 1));
        // The half-pixel inset keeps the 1-pixel border on whole pixels inside the widget.
        p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }
    if (textColor_.isValid()) {
        // A disabled button keeps the title colour but at alpha 110 of 255.
        p.setPen(isEnabled() ? textColor_ : QColor(textColor_.red(), textColor_.green(), textColor_.blue(), 110));
        p.drawText(rect(), Qt::AlignCenter | Qt::TextShowMnemonic, text());
    }
    if (hasFocus() && (backgroundGradient_ || borderColor_.isValid() || textColor_.isValid())) {
        p.setPen(QPen(palette().color(QPalette::Highlight), 1, Qt::DotLine));
        p.drawRect(rect().adjusted(2, 2, -3, -3));
    }
}

}  // namespace zvservices
