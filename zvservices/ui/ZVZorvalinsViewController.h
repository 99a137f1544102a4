#pragma once
// The device detail screen: one module's identity panel (serial, model, hardware and firmware
// revisions, connection state, battery level with its bar and charge state, default user), the
// module actions (Update, Restore, Erase, Identify), SYNC / CANCEL, the count of synced sessions
// and the table of the module's sessions with each one's user, start, duration with size, and
// sync status. Its context menu forces the upload of one session ("Sync Now") or shows the
// session's folder ("Show in Folder").
//
// The device list owns one instance and shows it for a record:
//     detail->setDeviceInfo(record);
//     detail->unsubscribeToNotifications();
//     detail->subscribeToNotifications();
//     (add the screen to the container)
//     detail->initializeView();
//     detail->scrollToTop();
// and takes it down with uninitializeView() before removing it. While haveToWaitToReconnect()
// holds (a firmware update or a Restore waits for its module), the list keeps the screen up for
// the disconnected module; the next initializeView with the module back shows the completion.
//
// Firmware updates: offered by themselves when a newer package is on disk (askForFirmwareUpdate)
// or on the Update button; a module below firmware 1.1.0 is updated through TI's boot loader and
// needs TI's RAM boot loader file, so without that file its update is locked and explained.
// Messages of the actions appear in the screen's overlay box (mbCtrl); questions that are not
// about a running action (the firmware lock, assigning the signed-in user) are window-modal
// alerts opened without waiting.
//
// Threads: main thread only. The engine's notifications arrive there; the device manager's
// command results are taken by a small subscriber that hands each one to the main thread holding
// the screen weakly, so a result that comes after the screen has gone does nothing.

#include "zvservices/cloud/ZVServiceProtocol.h"
#include "zvservices/engine/ZVDeviceManagerProtocol.h"
#include "zvservices/engine/ZVFirmwareUpdater.h"
#include "zvservices/foundation/ZVCredentialManagerProtocol.h"
#include "zvservices/foundation/ZVNotificationCenter.h"
#include "zvservices/ui/ZVBaseViewController.h"
#include "zvservices/ui/ZVSessionTableModel.h"

#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QMenu;
class QPushButton;
class QTableView;

namespace zvservices {

class MessageBoxViewController;
class ZVDataLookup;
class ZVSessionStatusDelegate;
class ZVView;

class ZVZorvalinsViewController : public ZVBaseViewController {
    Q_OBJECT
public:
    using DeviceRecord = ZVDeviceManagerProtocol::DeviceRecord;
    using Block = std::function<void()>;

    /// The default user id that means no user is assigned to the module.
    static constexpr uint64_t kNoDefaultUser = 0xFFFFFFFFull;
    /// The largest user id a module can keep (it stores 32 bits, and all of them set means none).
    static constexpr uint64_t kLargestAssignableUserId = 0xFFFFFFFEull;

    explicit ZVZorvalinsViewController(QWidget *parent = nullptr);
    ~ZVZorvalinsViewController() override;

    // --- Configuration (by the device list) -------------------------------------------------

    /// The device manager (held weakly); also handed to the firmware policy.
    void setDeviceMgr(std::weak_ptr<ZVDeviceManagerProtocol> deviceMgr);
    void setService(std::weak_ptr<ZVServiceProtocol> service) { service_ = std::move(service); }
    void setCredentialMgr(std::weak_ptr<ZVCredentialManagerProtocol> credentialMgr) {
        credentialMgr_ = std::move(credentialMgr);
    }
    /// The module shown from the next initializeView on. Another module than before starts a new
    /// showing: its default user is looked up afresh.
    void setDeviceInfo(DeviceRecord deviceInfo);
    const DeviceRecord &deviceInfo() const { return deviceInfo_; }

    /// The users cache that names users (ZVDataLookup::sharedInstance() unless set; not owned).
    void setDataLookup(ZVDataLookup *lookup) { dataLookup_ = lookup; }
    /// Where downloaded firmware packages are (ZVHelper::firmwareFolderPath() unless set).
    void setFirmwareFolder(const QString &folder);
    /// Where TI's RAM boot loader file is looked for (the firmware layer's path unless set).
    void setRamBslPath(const QString &path) { ramBslPath_ = path; }

    // --- Showing and taking down -------------------------------------------------------------

    /// Observes the engine's notifications and the command results; a second call does nothing.
    void subscribeToNotifications();
    void unsubscribeToNotifications();
    /// Fills the screen from the shown record: after a firmware update or a Restore whose module
    /// is back, the waiting box turns into the completion message; then the panel, the counts,
    /// the table, the default user and the firmware offer.
    void initializeView() override;
    /// Puts "N/A" in the value fields, clears the action buttons' tool tips and stops observing.
    void uninitializeView() override;
    /// True while a firmware update or a Restore waits for its module to come back.
    bool haveToWaitToReconnect() const { return isResetting || isFirmwareUpdate; }
    /// Scrolls the session table to its first row.
    void scrollToTop();

    // --- Panel and buttons ---------------------------------------------------------------------

    /// Shows a battery level (-1: no reading) and stores it in the shown record.
    void setBatteryLevel(int level);
    /// The counts of synced sessions, the action buttons' state and the SYNC button.
    void setSessionsInfo();
    /// Sets SYNC / CANCEL from what the device manager reports, a moment later on the main thread.
    void toggleSyncButton();
    /// Disables the four action buttons and clears their tool tips.
    void disable();
    /// Enables them with their tool tips when the module is connected and neither uploads nor
    /// stores; otherwise leaves them as they are.
    void enable();
    /// 1 while the button reads "CANCEL", 0 while it reads "SYNC".
    int buttonSyncTag() const { return buttonSyncTag_; }

    // --- Session table ---------------------------------------------------------------------------

    /// Copies the shown record's sessions into the table.
    void reloadSessionTableView();
    /// Refreshes the one row of that session (nothing when the table has no row for it).
    void reloadSyncStatusForSession(const ZVSession &session);
    /// The live session of the shown record with that key; nullptr when there is none.
    std::shared_ptr<ZVSession> findSession(const ZVSessionKey &key) const;
    ZVSessionTableModel *sessionModel() const { return sessionModel_; }

    // --- Actions ------------------------------------------------------------------------------

    void onSyncClick();
    /// The context menu of a table position (nothing outside the rows), shown without waiting.
    QMenu *showSessionMenu(const QPoint &viewportPos);
    /// "Sync Now": forces the upload of the session with that key, if the module still lists it.
    void onSyncMenuClick(const ZVSessionKey &key);
    /// "Show in Folder": shows the folder of the session with that key.
    void onRevealClick(const ZVSessionKey &key);

    void onUpdateClick();
    void onRestoreClick();
    void onEraseClick();
    void onIdentifyClick();
    /// Offers a newer firmware package for the shown module when nothing stands in the way.
    void askForFirmwareUpdate();
    /// Shows the module's default user, or offers to assign the signed-in user to a module
    /// without one; once per showing.
    void loadDefaultUser();
    /// True when the shown module can only be updated through TI's boot loader (firmware below
    /// 1.1.0) and TI's RAM boot loader file is not installed.
    bool checkIsFwLocked() const;

    // --- The overlay box -----------------------------------------------------------------------

    using ZVBaseViewController::showMessage;
    /// Shows the box over the screen with the text and the chosen buttons; the blocks and the
    /// busy indicator stay as they are.
    void showMessage(const QString &text, bool showOk, bool showCancel);
    /// Takes the box down (blocks cleared, busy indicator stopped).
    void hideMessage();
    /// True while the box shows.
    bool isMessageShown() const;

    // --- State -------------------------------------------------------------------------------

    bool isResetting = false;
    bool isFirmwareUpdate = false;
    /// The default user of the shown module was looked up (or offered) during this showing.
    bool userLoaded = false;
    /// Serials whose firmware offer the user declined, until the module is shown disconnected.
    QSet<QString> ignoreFwUpdateDic;

    // --- Views ---------------------------------------------------------------------------------

    MessageBoxViewController *mbCtrl = nullptr;
    ZVView *viewZorvalinDetail = nullptr;
    ZVView *viewZorvalin = nullptr;
    ZVView *viewButtonBackground = nullptr;
    ZVView *viewSynchronization = nullptr;
    QLabel *labelModel = nullptr;
    QLabel *labelHardware = nullptr;
    QLabel *labelFirmware = nullptr;
    QLabel *labelConnected = nullptr;
    QLabel *labelBattery = nullptr;
    QLabel *labelDefaultUser = nullptr;
    QLabel *textFieldSerialNumber = nullptr;
    QLabel *textFieldModelNumber = nullptr;
    QLabel *textFieldHardwareRevision = nullptr;
    QLabel *textFieldFirmwareRevision = nullptr;
    QLabel *textFieldBattery = nullptr;
    QLabel *textFieldBattery2 = nullptr;
    QLabel *textFieldDefaultUser = nullptr;
    ZVView *batteryLevelView = nullptr;
    QPushButton *buttonUpdate = nullptr;
    QPushButton *buttonRestore = nullptr;
    QPushButton *buttonErase = nullptr;
    QPushButton *buttonIdentify = nullptr;
    QPushButton *buttonSync = nullptr;
    QLabel *labelSessionCounts = nullptr;
    QTableView *tableViewSessions = nullptr;

    /// The firmware texts, with the package version filled in.
    static QString eraseFirstOfferText(const QString &version);
    static QString updateOfferText(const QString &version);
    static QString eraseFirstButtonText(const QString &version);
    static QString updateConfirmText(const QString &version);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    class CommandSubscriber;
    friend class CommandSubscriber;

    // Reactions to the engine (main thread).
    void onDeviceSessionFetchStatusChanged(const ZVNotification &notification);
    void onSessionSyncStatusChanged(const ZVNotification &notification);
    void onDeviceSyncStart(const ZVNotification &notification);
    void onDeviceSyncDone(const ZVNotification &notification);
    void reachabilityChanged();
    // Command results, already on the main thread.
    void onGetBatteryLevelCompleted(const QString &serial, int level);
    void onUpdateDeviceCompleted(const QString &serial, bool success);
    void onRecoverDeviceCompleted(int32_t locationId, bool success);
    void onResetDeviceCompleted(const QString &serial, bool success);
    void onEraseDeviceCompleted(const QString &serial, bool success);
    void onAssignDefaultUser(const QString &serial, bool success, uint64_t userId);
    void onGetDefaultUser(const QString &serial, bool success);

    bool isShown(const QString &serial) const;
    void showBox(const QString &text, bool showOk, bool showCancel, Block okBlock = {}, Block cancelBlock = {},
                 bool busy = false);
    /// A box with only "OK", which takes it down.
    void showNotice(const QString &text);
    /// A box with "OK" running onOk and "Cancel" running onCancel (taking the box down unless given).
    void confirm(const QString &text, void (ZVZorvalinsViewController::*onOk)(), Block onCancel = {});
    /// A block that runs the method while the screen lives.
    Block weakly(void (ZVZorvalinsViewController::*method)());
    void enableAndHideMessage();
    void setButtonToolTips();
    void resetButtonToolTips();
    void setValueFields(const QString &text);
    /// Column widths for the table's width.
    void layoutSessionColumns();

    // Firmware and module actions.
    void beforeFirmwareUpdateStart();
    bool updateToLatestFirmware();
    bool recoverDevice();
    bool startFlash(bool recovery);
    void startUpdate();
    void finishRestore();
    void updateFailed();
    void resetFailed();
    void eraseFailed();
    void startReset();
    void startErase();
    void offerAssignDefaultUser(const DeviceRecord &device);
    void assignSignedInUser(const DeviceRecord &device);
    void assignFailed();

    /// The user's "first last" name (nothing when unknown or the look-up failed, which `failed`
    /// tells), now when the users are loaded, else later on the main thread; the handler runs
    /// only while the screen lives.
    using UserNameHandler = std::function<void(const std::optional<QString> &name, bool failed)>;
    void lookUpUserName(uint64_t userId, UserNameHandler handler);
    ZVDataLookup &dataLookup() const;
    std::shared_ptr<ZVDeviceManagerProtocol> deviceMgr() const { return deviceMgr_.lock(); }

    std::weak_ptr<ZVDeviceManagerProtocol> deviceMgr_;
    std::weak_ptr<ZVServiceProtocol> service_;
    std::weak_ptr<ZVCredentialManagerProtocol> credentialMgr_;
    DeviceRecord deviceInfo_;
    ZVFirmwareUpdater<ZVDeviceManagerProtocol> fwUpdater_;
    QString ramBslPath_;
    ZVDataLookup *dataLookup_ = nullptr;

    ZVSessionTableModel *sessionModel_ = nullptr;
    ZVSessionStatusDelegate *statusDelegate_ = nullptr;
    int buttonSyncTag_ = 0;
    bool toggleQueued_ = false;

    std::shared_ptr<CommandSubscriber> commandSubscriber_;
    std::weak_ptr<ZVDeviceManagerProtocol> subscribedMgr_;
    std::vector<ZVNotificationCenter::Token> observations_;
};

} // namespace zvservices
