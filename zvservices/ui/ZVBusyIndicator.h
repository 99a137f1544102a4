#pragma once
// A small spinning busy indicator (twelve spokes fading round a circle).

#include <QColor>
#include <QTimer>
#include <QWidget>

namespace zvservices {

class ZVBusyIndicator : public QWidget {
    Q_OBJECT
public:
    explicit ZVBusyIndicator(QWidget *parent = nullptr);

    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return timer_.isActive(); }

    void setColor(const QColor &color);
    QSize sizeHint() const override { return QSize(20, 20); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QTimer timer_;
    int step_ = 0;
    QColor color_;
};

}  // namespace zvservices
