#include "zvservices/ui/MessageBoxViewController.h"

#include "zvservices/ui/ZVBusyIndicator.h"
#include "zvservices/ui/ZVView.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace zvservices {

namespace {

// The framed box: translucent blue with a thin light border.
class MessageFrame : public ZVView {
public:
    using ZVView::ZVView;

protected:
    void paintEvent(QPaintEvent *event) override {
        ZVView::paintEvent(event);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(QPen(QColor(197, 197, 197), 0.3f));
        p.drawRect(QRectF(rect()).adjusted(0.15, 0.15, -0.15, -0.15));
    }
};

} // namespace

MessageBoxViewController::MessageBoxViewController(QWidget *parent) : ZVBaseViewController(parent) {
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_NoMousePropagation);  // clicks on the veil stop here
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(32, 32, 32, 32);

    messageView = new MessageFrame(this);
    messageView->setBackgroundColor(QColor::fromRgbF(0.0f, 154 / 255.0f, 216 / 255.0f, 0.7f));
    messageView->setFixedWidth(440);
    auto *shadow = new QGraphicsDropShadowEffect(messageView);
    shadow->setColor(Qt::black);
    shadow->setOffset(0, 0);
    shadow->setBlurRadius(10);
    messageView->setGraphicsEffect(shadow);

    auto *box = new QVBoxLayout(messageView);
    box->setContentsMargins(24, 20, 24, 18);
    box->setSpacing(14);
    labelMessage = new QLabel(messageView);
    labelMessage->setWordWrap(true);
    labelMessage->setAlignment(Qt::AlignCenter);
    labelMessage->setTextFormat(Qt::PlainText);
    QPalette pal = labelMessage->palette();
    pal.setColor(QPalette::WindowText, Qt::white);
    labelMessage->setPalette(pal);
    QFont f = labelMessage->font();
    f.setPointSizeF(f.pointSizeF() * 1.1);
    labelMessage->setFont(f);
    box->addWidget(labelMessage);

    progressIndicator = new QProgressBar(messageView);
    progressIndicator->setTextVisible(false);
    progressIndicator->hide();
    box->addWidget(progressIndicator);

    circularProgressIndicator = new ZVBusyIndicator(messageView);
    circularProgressIndicator->setColor(Qt::white);
    circularProgressIndicator->setFixedSize(28, 28);
    circularProgressIndicator->hide();
    box->addWidget(circularProgressIndicator, 0, Qt::AlignHCenter);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancelButton = new QPushButton(tr("Cancel"), messageView);
    okButton = new QPushButton(tr("OK"), messageView);
    okButton->setDefault(true);
    buttons->addWidget(cancelButton);
    buttons->addWidget(okButton);
    buttons->addStretch(1);
    box->addLayout(buttons);
    connect(okButton, &QPushButton::clicked, this, &MessageBoxViewController::onOkClick);
    connect(cancelButton, &QPushButton::clicked, this, &MessageBoxViewController::onCancelClick);

    outer->addStretch(1);
    outer->addWidget(messageView, 0, Qt::AlignHCenter);
    outer->addStretch(2);
    hide();
}

void MessageBoxViewController::onOkClick() {
    // The block may take the box down (clearing the blocks); run a copy.
    if (const Block block = onOkBlock)
        block();
}

void MessageBoxViewController::onCancelClick() {
    if (const Block block = onCancelBlock)
        block();
}

void MessageBoxViewController::showOver(QWidget *owner, const QString &message, bool showOk, bool showCancel,
                                        Block okBlock, Block cancelBlock, bool busy) {
    if (owner_ && owner_ != owner)
        owner_->removeEventFilter(this);
    owner_ = owner;
    setParent(owner);
    owner->installEventFilter(this);
    labelMessage->setText(message);
    okButton->setVisible(showOk);
    cancelButton->setVisible(showCancel);
    onOkBlock = std::move(okBlock);
    onCancelBlock = std::move(cancelBlock);
    circularProgressIndicator->setVisible(busy);
    if (busy)
        circularProgressIndicator->startAnimation();
    else
        circularProgressIndicator->stopAnimation();
    fitTo(owner->rect());
    show();
    raise();
    if (showOk)
        okButton->setFocus();
    else if (showCancel)
        cancelButton->setFocus();
}

void MessageBoxViewController::hideBox() {
    onOkBlock = nullptr;
    onCancelBlock = nullptr;
    circularProgressIndicator->stopAnimation();
    circularProgressIndicator->hide();
    progressIndicator->hide();
    if (owner_)
        owner_->removeEventFilter(this);
    hide();
}

bool MessageBoxViewController::isShown() const { return isVisible(); }

void MessageBoxViewController::fitTo(const QRect &ownerRect) {
    // A fixed width lets the wrapped message take the height it needs.
    const int width = qBound(200, ownerRect.width() - 64, 440);
    messageView->setFixedWidth(width);
    // The wrapped message takes as many lines as it needs.
    messageView->setMinimumHeight(messageView->heightForWidth(width));
    setGeometry(ownerRect);
}

void MessageBoxViewController::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.fillRect(rect(), QColor::fromRgbF(0, 0, 0, 0.7f));
}

bool MessageBoxViewController::eventFilter(QObject *watched, QEvent *event) {
    if (watched == owner_ && event->type() == QEvent::Resize)
        fitTo(owner_->rect());
    return ZVBaseViewController::eventFilter(watched, event);
}

} // namespace zvservices
