#pragma once
// The base of every screen. A screen builds its layout in its constructor; the owner calls
// initializeView each time the screen is shown and uninitializeView when a screen that observes
// something is taken down.
//
// Alerts are window-modal message boxes over the screen's window, opened without waiting: the
// caller returns at once and a handler (if any) runs when a button is pressed.

#include <QBrush>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <exception>
#include <functional>

class QLabel;
class QVBoxLayout;

namespace zvservices {

class ZVView;

class ZVBaseViewController : public QWidget {
    Q_OBJECT
public:
    /// Gets the index of the pressed button in the list given to showAlert (-1: none).
    using AlertHandler = std::function<void(int buttonIndex)>;

    explicit ZVBaseViewController(QWidget *parent = nullptr);

    /// Fills the screen each time it is shown. Nothing here.
    virtual void initializeView() {}
    /// Stops what the screen observes when it is taken down. Nothing here.
    virtual void uninitializeView() {}

    /// An alert with the message, the informative text and one "OK" button.
    QMessageBox *showMessage(const QString &message, const QString &informativeText,
                             QMessageBox::Icon icon = QMessageBox::Information);
    /// An alert with the given buttons, the first one the default; a button whose role is to
    /// cancel (the last of two or more) also answers Escape. handler gets the pressed button.
    QMessageBox *showAlert(QMessageBox::Icon icon, const QString &message, const QString &informativeText,
                           const QStringList &buttons, AlertHandler handler = {});

    /// Logs "An exception occurred during <context>. Exception: <what>" through the shared logger.
    static void logException(const std::exception &exception, const QString &context);

protected:
    /// Fills this screen with a panel of the given background and returns the panel's layout
    /// (the usual margins of a tab).
    QVBoxLayout *makePanel(const QBrush &background, ZVView **panel);
    /// The title of a tab (larger, bold) and a secondary note (wrapped, muted).
    static QLabel *makeTitle(const QString &text, QWidget *parent);
    static QLabel *makeNote(const QString &text, QWidget *parent);
};

}  // namespace zvservices
