#pragma once
// An in-window message box: a dimming veil over its owner screen with a framed box holding a
// message, "OK" and "Cancel" buttons, a progress bar and a busy indicator. The owner makes one
// and reuses it for every message; the two blocks run when their button is pressed.
//
// While it shows, the keyboard stays in the box: Tab goes between its buttons (the box itself
// holds the focus when it has none), and a widget of the covered screen that gets the focus
// hands it back to the box. Widgets outside the owner (the window's menu, say) are not covered.
// A box shown over a screen that is itself hidden (another tab shows) leaves the keyboard where
// it is until its screen is shown.
// The box shows the whole message on as many lines as it takes; only a message too long for the
// owner's height scrolls.

#include "zvservices/ui/ZVBaseViewController.h"

#include <QPointer>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;

namespace zvservices {

class ZVBusyIndicator;
class ZVView;

class MessageBoxViewController : public ZVBaseViewController {
    Q_OBJECT
public:
    using Block = std::function<void()>;

    explicit MessageBoxViewController(QWidget *parent = nullptr);

    void initializeView() override {}

    /// Runs onOkBlock, respectively onCancelBlock, when it is set.
    void onOkClick();
    void onCancelClick();

    /// Shows the box over owner (covering it and following its size): the message, the chosen
    /// buttons, the two blocks and, for long work, the running busy indicator.
    void showOver(QWidget *owner, const QString &message, bool showOk, bool showCancel, Block okBlock = {},
                  Block cancelBlock = {}, bool busy = false);
    /// Takes the box down: clears both blocks, stops and hides the busy indicator, removes the veil.
    void hideBox();
    bool isShown() const;

    ZVView *messageView = nullptr;
    QLabel *labelMessage = nullptr;
    QProgressBar *progressIndicator = nullptr;
    ZVBusyIndicator *circularProgressIndicator = nullptr;
    QPushButton *okButton = nullptr;
    QPushButton *cancelButton = nullptr;
    Block onOkBlock;
    Block onCancelBlock;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool focusNextPrevChild(bool next) override;
    /// Shown again with its screen (the screen was taken down and put back): the box takes the
    /// keyboard again.
    void showEvent(QShowEvent *event) override;

private:
    void fitTo(const QRect &ownerRect);
    /// The focus to OK, else Cancel, else the box itself.
    void focusInBox();
    void onFocusChanged(QWidget *now);

    QPointer<QWidget> owner_;
    QScrollArea *messageScroll_ = nullptr;  // holds labelMessage
};

}  // namespace zvservices
