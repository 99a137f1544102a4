/*
 * Draws twelve spokes 30 degrees apart in a 20-unit box scaled to the widget's smaller side. While
 * its timer runs, the brightest spoke moves on every 80 ms, so the fade travels round the circle.
 */
#include "zvservices/ui/ZVBusyIndicator.h"

#include <QPainter>

namespace zvservices {

namespace {
constexpr int kSpokes = 12;
}

ZVBusyIndicator::ZVBusyIndicator(QWidget *parent) : QWidget(parent), color_(95, 105, 117) {
    timer_.setInterval(80);
    connect(&timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % kSpokes;
        update();
    });
    setAttribute(Qt::WA_TranslucentBackground);
}

void ZVBusyIndicator::startAnimation() {
    if (!timer_.isActive())
        timer_.start();
    update();
}

void ZVBusyIndicator::stopAnimation() {
    timer_.stop();
    update();
}

void ZVBusyIndicator::setColor(const QColor &color) {
    color_ = color;
    update();
}

void ZVBusyIndicator::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const qreal side = qMin(width(), height());
    p.translate(width() / 2.0, height() / 2.0);
    p.scale(side / 20.0, side / 20.0);
    for (int i = 0; i < kSpokes; ++i) {
        // The newest spoke is opaque; the ones behind it fade out.
        const int age = (step_ - i + kSpokes) % kSpokes;
        QColor c = color_;
        c.setAlphaF(float(isAnimating() ? 1.0 - age / double(kSpokes) * 0.85 : 0.25));
        p.setPen(QPen(c, 2, Qt::SolidLine, Qt::RoundCap));
        p.save();
        p.rotate(i * 360.0 / kSpokes);
        p.drawLine(QPointF(0, -5), QPointF(0, -8.5));
        p.restore();
    }
}

}  // namespace zvservices
