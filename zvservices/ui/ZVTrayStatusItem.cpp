/*
 * Builds the tray mark and its three-item menu, and turns a chosen item or a click on the mark
 * into itemClicked. It rebuilds the icon from the normal and alternate image names whenever either
 * changes. The menu is owned through menu_ while the tray icon is a Qt child, so the destructor
 * orders their teardown by hand.
 */
#include "zvservices/ui/ZVTrayStatusItem.h"

#include "zvservices/ui/ZVArtwork.h"

#include <QMenu>
#include <QSystemTrayIcon>

namespace zvservices {

ZVTrayStatusItem::ZVTrayStatusItem(QObject *parent) : QObject(parent), menu_(std::make_unique<QMenu>()) {
    menuItemOpen = menu_->addAction(tr("Open ZvServices"));
    menuItemOpenDashboard = menu_->addAction(tr("Open Dashboard"));
    menu_->addSeparator();
    menuItemQuit = menu_->addAction(tr("Quit"));
    // Each lambda captures its own action, so the single signal says which of the three was
    // chosen.
    for (QAction *item : {menuItemOpen, menuItemOpenDashboard, menuItemQuit})
        connect(item, &QAction::triggered, this, [this, item] { emit itemClicked(item); });

    trayIcon_ = new QSystemTrayIcon(this);
    trayIcon_->setToolTip(QStringLiteral("ZvServices"));
    trayIcon_->setContextMenu(menu_.get());
    connect(trayIcon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only a single or double click counts as choosing Open; a middle click does nothing.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            emit itemClicked(menuItemOpen);
    });
}

// The menu is not a child of this object (a QMenu needs a widget parent or none); it goes
// after the tray icon that shows it.
ZVTrayStatusItem::~ZVTrayStatusItem() {
    // Left as a child, the icon would be deleted only by ~QObject, which runs after menu_ has
    // destroyed the menu the icon still holds.
    delete trayIcon_;
    trayIcon_ = nullptr;
}

bool ZVTrayStatusItem::isTrayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void ZVTrayStatusItem::setImage(const QString &imageName) {
    if (image_ == imageName)
        return;
    image_ = imageName;
    updateIcon();
}

void ZVTrayStatusItem::setAlternateImage(const QString &imageName) {
    if (alternateImage_ == imageName)
        return;
    alternateImage_ = imageName;
    updateIcon();
}

void ZVTrayStatusItem::updateIcon() {
    QIcon icon = ZVArtwork::icon(image_);
    // The alternate's pixmaps join the icon as its Selected-mode variant, at each size the
    // alternate offers; an empty alternate name leaves only the normal image.
    if (!alternateImage_.isEmpty()) {
        const QIcon alternate = ZVArtwork::icon(alternateImage_);
        for (const QSize &size : alternate.availableSizes())
            icon.addPixmap(alternate.pixmap(size), QIcon::Selected);
    }
    trayIcon_->setIcon(icon);
}

void ZVTrayStatusItem::show() { trayIcon_->show(); }

void ZVTrayStatusItem::showMessage(const QString &title, const QString &message) {
    trayIcon_->showMessage(title, message, QSystemTrayIcon::Information);
}

}  // namespace zvservices
