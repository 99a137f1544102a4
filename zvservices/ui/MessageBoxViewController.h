#pragma once
// An in-window message box: a dimming veil over its owner screen with a framed box holding a
// message, "OK" and "Cancel" buttons, a progress bar and a busy indicator. The owner makes one
// and reuses it for every message; the two blocks run when their button is pressed.

#include "zvservices/ui/ZVBaseViewController.h"

#include <QPointer>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;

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

private:
    void fitTo(const QRect &ownerRect);

    QPointer<QWidget> owner_;
};

} // namespace zvservices
