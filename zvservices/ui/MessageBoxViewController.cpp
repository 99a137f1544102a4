#include "zvservices/ui/MessageBoxViewController.h"

#include "zvservices/ui/ZVBusyIndicator.h"
#include "zvservices/ui/ZVView.h"

#include <QApplication>
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace zvservices {

namespace {

constexpr int kVeilMargin = 32;  // between the owner's edges and the box
constexpr int kFrameSide = 24;
constexpr int kFrameTop = 20;
constexpr int kFrameBottom = 18;
constexpr int kFrameSpacing = 14;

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

}  // namespace

MessageBoxViewController::MessageBoxViewController(QWidget *parent) : ZVBaseViewController(parent) {
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_NoMousePropagation);  // clicks on the veil stop here
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(kVeilMargin, kVeilMargin, kVeilMargin, kVeilMargin);

    messageView = new MessageFrame(this);
    messageView->setBackgroundColor(QColor::fromRgbF(0.0f, 154 / 255.0f, 216 / 255.0f, 0.7f));
    messageView->setFixedWidth(440);
    auto *shadow = new QGraphicsDropShadowEffect(messageView);
    shadow->setColor(Qt::black);
    shadow->setOffset(0, 0);
    shadow->setBlurRadius(10);
    messageView->setGraphicsEffect(shadow);

    auto *box = new QVBoxLayout(messageView);
    box->setContentsMargins(kFrameSide, kFrameTop, kFrameSide, kFrameBottom);
    box->setSpacing(kFrameSpacing);
    // The message scrolls only when the screen is too small for all of it.
    messageScroll_ = new QScrollArea(messageView);
    messageScroll_->setFrameShape(QFrame::NoFrame);
    messageScroll_->setWidgetResizable(true);
    messageScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    messageScroll_->viewport()->setAutoFillBackground(false);
    labelMessage = new QLabel;
    labelMessage->setWordWrap(true);
    labelMessage->setAlignment(Qt::AlignCenter);
    labelMessage->setTextFormat(Qt::PlainText);
    QPalette pal = labelMessage->palette();
    pal.setColor(QPalette::WindowText, Qt::white);
    labelMessage->setPalette(pal);
    QFont f = labelMessage->font();
    f.setPointSizeF(f.pointSizeF() * 1.1);
    labelMessage->setFont(f);
    messageScroll_->setWidget(labelMessage);
    labelMessage->setAutoFillBackground(false);
    box->addWidget(messageScroll_);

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
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) { onFocusChanged(now); });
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
    // Over a screen the user does not see (another tab), the keyboard stays where it is; the box
    // takes it when its screen is shown (showEvent).
    if (isVisible())
        focusInBox();
}

void MessageBoxViewController::focusInBox() {
    if (okButton->isVisibleTo(this))
        okButton->setFocus(Qt::OtherFocusReason);
    else if (cancelButton->isVisibleTo(this))
        cancelButton->setFocus(Qt::OtherFocusReason);
    else
        setFocus(Qt::OtherFocusReason);
}

bool MessageBoxViewController::focusNextPrevChild(bool next) {
    // Tab and Backtab go round the box's own buttons, never out of the box.
    QList<QWidget *> stops;
    for (QWidget *button : {static_cast<QWidget *>(cancelButton), static_cast<QWidget *>(okButton)})
        if (button->isVisibleTo(this) && button->isEnabled())
            stops << button;
    if (stops.isEmpty()) {
        setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    }
    const qsizetype at = stops.indexOf(focusWidget());
    const qsizetype to = at < 0 ? 0 : (at + (next ? 1 : stops.size() - 1)) % stops.size();
    stops[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

void MessageBoxViewController::showEvent(QShowEvent *event) {
    ZVBaseViewController::showEvent(event);
    focusInBox();
}

void MessageBoxViewController::onFocusChanged(QWidget *now) {
    // A widget under the veil took the focus (a click before the box came, a screen that moved
    // its focus on): the box takes it back.
    if (now && isVisible() && owner_ && owner_->isAncestorOf(now) && now != this && !isAncestorOf(now))
        focusInBox();
}

void MessageBoxViewController::hideBox() {
    onOkBlock = nullptr;
    onCancelBlock = nullptr;
    circularProgressIndicator->stopAnimation();
    circularProgressIndicator->hide();
    progressIndicator->hide();
    if (owner_) {
        owner_->removeEventFilter(this);
        // The keyboard goes back to the screen, not on to whatever follows the box in the window.
        QWidget *focus = window()->focusWidget();
        if (focus && (focus == this || isAncestorOf(focus)))
            owner_->setFocus(Qt::OtherFocusReason);
    }
    hide();
}

bool MessageBoxViewController::isShown() const { return isVisible(); }

void MessageBoxViewController::fitTo(const QRect &ownerRect) {
    // A fixed width lets the wrapped message take the height it needs: all of its lines, as far
    // as the owner leaves room for them after the box's other parts; what is left scrolls.
    const int width = qBound(200, ownerRect.width() - 2 * kVeilMargin, 440);
    messageView->setFixedWidth(width);
    int others = kFrameTop + kFrameBottom;
    for (QWidget *part : {static_cast<QWidget *>(progressIndicator), static_cast<QWidget *>(circularProgressIndicator)})
        if (!part->isHidden())
            others += kFrameSpacing + part->sizeHint().height();
    if (!okButton->isHidden() || !cancelButton->isHidden())
        others += kFrameSpacing + std::max(okButton->sizeHint().height(), cancelButton->sizeHint().height());
    const int room = std::max(ownerRect.height() - 2 * kVeilMargin - others, labelMessage->fontMetrics().lineSpacing());
    const int textWidth = width - 2 * kFrameSide;
    int textHeight = labelMessage->heightForWidth(textWidth);
    if (textHeight > room)
        textHeight = room;
    messageScroll_->setFixedHeight(textHeight);
    messageScroll_->verticalScrollBar()->setValue(0);
    setGeometry(ownerRect);
    layout()->activate();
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

}  // namespace zvservices
