#pragma once
// A push button drawn flat from three optional properties: a vertical background gradient, a
// border colour and a title colour. With none of them set it draws nothing.

#include <QColor>
#include <QGradientStops>
#include <QPushButton>

#include <optional>

namespace zvservices {

class ZVButton : public QPushButton {
    Q_OBJECT
public:
    explicit ZVButton(QWidget *parent = nullptr);
    explicit ZVButton(const QString &text, QWidget *parent = nullptr);

    QColor borderColor() const { return borderColor_; }
    std::optional<QGradientStops> backgroundGradient() const { return backgroundGradient_; }
    QColor textColor() const { return textColor_; }

    /// Each stores its value and repaints (an invalid colour: none).
    void setBorderColor(const QColor &color);
    /// The gradient runs from its first stop at the bottom to its last at the top.
    void setGradient(const QGradientStops &stops);
    void setTextColor(const QColor &color);
    /// Stores the gradient without repainting.
    void setBackgroundGradient(std::optional<QGradientStops> stops) { backgroundGradient_ = std::move(stops); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor borderColor_;
    std::optional<QGradientStops> backgroundGradient_;
    QColor textColor_;
};

}  // namespace zvservices
