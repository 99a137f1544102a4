/*
 * Gives every screen shared helpers: window-modal alerts that do not block the caller and report
 * the pressed button's index to a handler, an exception logger, and builders for the standard tab
 * panel, title and note. Alerts delete themselves when they close, so a returned box lives only
 * until then.
 */
#include "zvservices/ui/ZVBaseViewController.h"

#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/ui/ZVStyleManager.h"
#include "zvservices/ui/ZVView.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace zvservices {

ZVBaseViewController::ZVBaseViewController(QWidget *parent) : QWidget(parent) {}

QMessageBox *ZVBaseViewController::showMessage(const QString &message, const QString &informativeText,
                                               QMessageBox::Icon icon) {
    return showAlert(icon, message, informativeText, {tr("OK")});
}

QMessageBox *ZVBaseViewController::showAlert(QMessageBox::Icon icon, const QString &message,
                                             const QString &informativeText, const QStringList &buttons,
                                             AlertHandler handler) {
    // The parent window, window modality and open() rather than exec() make the alert block only
    // that window, while the caller returns at once.
    auto *box = new QMessageBox(window());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(icon);
    box->setWindowTitle(window()->windowTitle());
    // No alert text is formatting: the informative text often carries outside text (a cloud's
    // reason) that Qt would otherwise take as HTML.
    box->setTextFormat(Qt::PlainText);
    box->setText(message);
    box->setInformativeText(informativeText);
    // The informative label is found by its object name; when no child has that name, the
    // plain-text and width settings are skipped.
    if (auto *informative = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"))) {
        informative->setTextFormat(Qt::PlainText);
        // A longer reason reads on a few wide lines, not in a narrow column under the title.
        informative->setMinimumWidth(std::min(360, informative->fontMetrics().horizontalAdvance(informativeText)));
    }
    QList<QAbstractButton *> added;
    for (int i = 0; i < buttons.size(); ++i) {
        // A single button accepts. With two or more, the last one rejects: for {Delete, Cancel},
        // Delete accepts and is the default, and Cancel rejects.
        const bool cancels = buttons.size() > 1 && i == buttons.size() - 1;
        added << box->addButton(buttons[i], cancels ? QMessageBox::RejectRole : QMessageBox::AcceptRole);
    }
    if (!added.isEmpty()) {
        box->setDefaultButton(qobject_cast<QPushButton *>(added.first()));
        // Escape goes to the last button, even when it is the only one.
        box->setEscapeButton(added.last());
    }
    if (handler) {
        connect(box, &QMessageBox::finished, box,
                [box, added, handler = std::move(handler)](int) { handler(int(added.indexOf(box->clickedButton()))); });
    }
    box->open();
    return box;
}

void ZVBaseViewController::logException(const std::exception &exception, const QString &context) {
    ZVLOG("An exception occurred during %s. Exception: %s", context.toUtf8().constData(), exception.what());
}

QVBoxLayout *ZVBaseViewController::makePanel(const QBrush &background, ZVView **panel) {
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *view = new ZVView(this);
    view->setBackgroundColor(background);
    outer->addWidget(view);
    auto *layout = new QVBoxLayout(view);
    layout->setContentsMargins(40, 36, 40, 28);
    layout->setSpacing(10);
    if (panel)
        *panel = view;
    return layout;
}

QLabel *ZVBaseViewController::makeTitle(const QString &text, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    QFont f = label->font();
    f.setPointSizeF(f.pointSizeF() * 1.5);
    f.setBold(true);
    label->setFont(f);
    return label;
}

QLabel *ZVBaseViewController::makeNote(const QString &text, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, ZVStyleManager::getZorvalin_DeviceDetailColor());
    label->setPalette(pal);
    return label;
}

}  // namespace zvservices
