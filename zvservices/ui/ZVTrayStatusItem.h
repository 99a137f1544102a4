#pragma once
// The status item in the desktop's system tray: the application's mark and the status menu
// "Open ZvServices", "Open Dashboard", "Quit". Made only when the desktop has a tray
// (isTrayAvailable); without one the main window offers Open Dashboard and Quit itself.
//
// The menu's items only say that they were chosen (itemClicked); the application delegate acts.
// Clicking the mark itself is the same as choosing "Open ZvServices".

#include "zvservices/ui/ZVStatusItem.h"

#include <QObject>

#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace zvservices {

class ZVTrayStatusItem : public QObject, public ZVStatusItem {
    Q_OBJECT
public:
    explicit ZVTrayStatusItem(QObject *parent = nullptr);
    ~ZVTrayStatusItem() override;

    /// True when the desktop shows tray items.
    static bool isTrayAvailable();

    void setImage(const QString &imageName) override;
    void setAlternateImage(const QString &imageName) override;

    /// Puts the item in the tray.
    void show();
    /// A short notice next to the item (where the desktop shows such notices).
    void showMessage(const QString &title, const QString &message);

    QMenu *menu() const { return menu_.get(); }
    QAction *menuItemOpen = nullptr;
    QAction *menuItemOpenDashboard = nullptr;
    QAction *menuItemQuit = nullptr;

signals:
    /// One of the three menu items was chosen (menuItemOpen also for a click on the mark).
    void itemClicked(QAction *item);

private:
    void updateIcon();

    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon *trayIcon_ = nullptr;
    QString image_;
    QString alternateImage_;
};

}  // namespace zvservices
