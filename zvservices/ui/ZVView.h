#pragma once
// A flat, coloured, clickable area. It fills itself with its background (a colour or a pattern)
// and, when given an action and a target, runs the action on a mouse press (or on Space or
// Return while it has the keyboard focus).

#include <QBrush>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace zvservices {

class ZVView : public QWidget {
    Q_OBJECT
public:
    using ClickAction = std::function<void(ZVView *sender)>;

    explicit ZVView(QWidget *parent = nullptr);

    /// The background; the empty brush when none was set and the view was never painted.
    /// Painting a view without a background sets it to transparent white, which it keeps.
    QBrush backgroundColor() const { return backgroundColor_; }
    /// Stores the background (an empty brush: none) and repaints.
    void setBackgroundColor(const QBrush &background);

    /// The click's action and its target: the action runs only while both are set and the
    /// target is alive. A view with a click action takes the keyboard focus by Tab.
    void onClick(ClickAction action, QObject *target);
    /// The focus ring shows: the view has the keyboard focus, reached by Tab or Backtab.
    bool showsFocusRing() const { return keyboardFocus_ && hasFocus(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    bool runClick();

    QBrush backgroundColor_;
    ClickAction clickAction_;
    QPointer<QObject> clickTarget_;
    bool keyboardFocus_ = false;  // focus reached by Tab: the ring shows
};

}  // namespace zvservices
