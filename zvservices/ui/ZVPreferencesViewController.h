#pragma once
// The Preferences tab: start at login, automatic sync and storing, automatic update checks, and
// the server address, the firmware file address and the API version with a button that puts
// the built-in values back. Automatic sync implies automatic storing.

#include "zvservices/ui/ZVBaseViewController.h"

#include "zvservices/foundation/ZVPreferencesManagerProtocol.h"

#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace zvservices {

class ZVView;

class ZVPreferencesViewController : public ZVBaseViewController {
    Q_OBJECT
public:
    explicit ZVPreferencesViewController(QWidget *parent = nullptr);
    ~ZVPreferencesViewController() override;

    void setPreferences(std::weak_ptr<ZVPreferencesManagerProtocol> preferences) {
        preferences_ = std::move(preferences);
    }

    /// Shows the stored settings.
    void initializeView() override;

    // A check box's action stores "on" only when the box is checked.
    void onAutoStartClick();
    void onAutoSyncClick();
    void onAutoStoreClick();
    void onAutoUpdateClick();
    /// Stores an address or the version as typed (an empty text included) when editing ends,
    /// by Return or by leaving the field. A server address that is not allowed (https, plain
    /// http only to this machine) is not stored: the field shows the address in use again and
    /// labelServerUrlRefused, under it, says why.
    void controlTextDidEndEditing(QLineEdit *field);
    /// Stores what a field shows when it was edited and not left yet, as leaving it would (the
    /// program is about to quit).
    void commitEditing();
    /// Removes the two addresses and the version and shows the built-in values again; the check
    /// boxes keep their states.
    void buttonResetClick();

    ZVView *viewContainerBackground = nullptr;
    QCheckBox *checkAutoStart = nullptr;
    QCheckBox *checkAutoSync = nullptr;
    QCheckBox *checkAutoStore = nullptr;
    QCheckBox *checkAutoUpdate = nullptr;
    QWidget *viewForDevOnly = nullptr;
    QLineEdit *textFieldServerUrl = nullptr;
    QLabel *labelServerUrlRefused = nullptr;  ///< shown while the last address typed was refused
    QLineEdit *textFieldServerFileUrl = nullptr;
    QLineEdit *textFieldApiVersion = nullptr;
    QPushButton *buttonReset = nullptr;

private:
    void storeServerUrl(ZVPreferencesManagerProtocol &prefs);

    std::weak_ptr<ZVPreferencesManagerProtocol> preferences_;
};

}  // namespace zvservices
