#pragma once
// The device detail screen: one module's identity panel (serial, model, hardware and firmware
// revisions, connection state, battery level with its bar and charge state, default user), the
// module actions (Update, Restore, Erase, Identify), SYNC / CANCEL, the count of synced sessions
// and the table of the module's sessions with each one's user, start, duration with size, and
// sync status. Its context menu forces the upload of one session ("Sync Now") or shows the
// session's folder ("Show in Folder"). The widgets are built by ZVZorvalinsViewUi.
//
// The device list owns one instance and shows it for a record:
//     detail->setDeviceInfo(record);
//     detail->unsubscribeToNotifications();
//     detail->subscribeToNotifications();
//     (add the screen to the container)
//     detail->initializeView();
//     detail->scrollToTop();
// and takes it down with uninitializeView() before removing it.
//
// Update, Restore and Erase run as the module's flow in the device action flows
// (ZVDeviceActionFlows, owned by the device list), which outlive this screen: the screen starts
// a flow when the user confirms, shows the state the flow is in (the waiting box, then the
// outcome with its OK) each time it is shown and each time the flow changes, and hands the OK
// back to the flow. While the flow runs, none of the module's actions can be started. The box
// takes the keyboard only while the screen is shown, and an outcome is answered only by an OK
// on the shown screen. Once the flow has ended, the panel shows the record as it is then (the
// device list does not show the screen again while the flow waits for its module).
//
// Firmware updates: offered by themselves when a newer package is on disk (askForFirmwareUpdate)
// or on the Update button; a module below firmware 1.1.0 is updated through TI's boot loader and
// needs TI's RAM boot loader file, so without that file its update is locked and explained.
// Messages of the actions appear in the screen's overlay box; questions that are not about a
// running action (the firmware lock, assigning the signed-in user) are window-modal alerts opened
// without waiting.
//
// Threads: main thread only. The engine's notifications arrive there; the device manager's
// command results come through the shared command relay (ZVCommandResultsRelay), which holds the
// screen weakly, so a result that comes after the screen has gone does nothing.

#include "zvservices/cloud/ZVServiceProtocol.h"
#include "zvservices/engine/ZVDeviceManagerProtocol.h"
#include "zvservices/engine/ZVFirmwareUpdater.h"
#include "zvservices/foundation/ZVCredentialManagerProtocol.h"
#include "zvservices/ui/ZVBaseViewController.h"
#include "zvservices/ui/ZVProgressPacer.h"
#include "zvservices/ui/ZVSessionTableModel.h"
#include "zvservices/ui/ZVZorvalinsViewUi.h"

#include <QPointer>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QMenu;

namespace zvservices {

class ZVCommandResultsRelay;
class ZVDataLookup;
class ZVDeviceActionFlows;
struct ZVNotification;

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
    /// The modules' long actions (not owned; they outlive the screen). Without them Update,
    /// Restore and Erase stay disabled.
    void setActionFlows(ZVDeviceActionFlows *flows);
    /// The module shown from the next initializeView on. Another module than before starts a new
    /// showing: its default user is looked up afresh and a box left from the other module goes.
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
    /// Fills the screen from the shown record: the panel, the counts, the table, the default
    /// user, the state of the module's flow, and the firmware offer.
    void initializeView() override;
    /// Puts "N/A" in the value fields, clears the action buttons' tool tips and stops observing.
    void uninitializeView() override;
    /// True while an update or a Restore of the shown module waits for it to come back.
    bool haveToWaitToReconnect() const;
    /// Scrolls the session table to its first row.
    void scrollToTop();

    /// 1 while SYNC reads "CANCEL", 0 while it reads "SYNC".
    int buttonSyncTag() const { return buttonSyncTag_; }
    ZVSessionTableModel *sessionModel() const { return sessionModel_; }
    /// The live session of the shown record with that key; nullptr when there is none.
    std::shared_ptr<ZVSession> findSession(const ZVSessionKey &key) const;
    /// The context menu of a table position (nothing outside the rows), shown without waiting.
    QMenu *showSessionMenu(const QPoint &viewportPos);
    /// True when the shown module can only be updated through TI's boot loader (firmware below
    /// 1.1.0) and TI's RAM boot loader file is not installed.
    bool checkIsFwLocked() const;
    /// True while the overlay box shows.
    bool isMessageShown() const;

    /// The firmware texts, with the package version filled in.
    static QString eraseFirstOfferText(const QString &version);
    static QString updateOfferText(const QString &version);
    static QString eraseFirstButtonText(const QString &version);
    static QString updateConfirmText(const QString &version);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Reactions to the engine (main thread).
    void onDeviceSessionFetchStatusChanged(const ZVNotification &notification);
    void onSessionSyncStatusChanged(const ZVNotification &notification);
    void onDeviceSyncStart(const ZVNotification &notification);
    void onDeviceSyncDone(const ZVNotification &notification);
    void reachabilityChanged();
    void askAgainForUnknownNames();
    void onAssignDefaultUser(const QString &serial, bool success, uint64_t userId);
    void onFlowChanged(const QString &serial);

    // Panel, buttons, table.
    /// The identity panel and the connection state from the shown record (there is one).
    void showPanel();
    void setBatteryLevel(int level);
    void setSessionsInfo();
    void toggleSyncButton();
    /// The action buttons disabled; enabled only while the module's actions are free.
    void disable();
    void enable();
    void setValueFields(const QString &text);
    void reloadSessionTableView();
    void reloadSyncStatusForSession(const ZVSession &session);

    // Actions.
    void onSyncClick();
    void onSyncMenuClick(const ZVSessionKey &key);
    void onRevealClick(const ZVSessionKey &key);
    void onUpdateClick();
    void onRestoreClick();
    void onEraseClick();
    void onIdentifyClick();
    void askForFirmwareUpdate();
    void startUpdate();
    void startRestore();
    void startErase();

    // The module's flow in the overlay box.
    /// The module's flow runs, or the device manager still runs an action on it: its actions and
    /// SYNC are held.
    bool areActionsHeld() const;
    void showFlowState();
    void onFlowOutcomeOk();

    // The overlay box.
    void showBox(const QString &text, bool showOk, bool showCancel, Block okBlock = {}, Block cancelBlock = {},
                 bool busy = false);
    /// A box with only "OK", which takes it down.
    void showNotice(const QString &text);
    void hideMessage();
    /// A box with "OK" running onOk and "Cancel" running onCancel (taking the box down unless given).
    void confirm(const QString &text, void (ZVZorvalinsViewController::*onOk)(), Block onCancel = {});
    /// A block that runs the method while the screen lives.
    Block weakly(void (ZVZorvalinsViewController::*method)());

    // Default user.
    void loadDefaultUser();
    void offerAssignDefaultUser(const DeviceRecord &device);
    void assignSignedInUser(const DeviceRecord &device);
    void assignFailed();
    /// The user's "first last" name (nothing when unknown or the look-up failed, which `failed`
    /// tells), now when the users are loaded, else later on the main thread; the handler runs
    /// only while the screen lives.
    using UserNameHandler = std::function<void(const std::optional<QString> &name, bool failed)>;
    void lookUpUserName(uint64_t userId, UserNameHandler handler);
    ZVDataLookup &dataLookup() const;

    bool isShown(const QString &serial) const;
    std::shared_ptr<ZVDeviceManagerProtocol> deviceMgr() const { return deviceMgr_.lock(); }

    ZVZorvalinsViewUi ui_;
    std::weak_ptr<ZVDeviceManagerProtocol> deviceMgr_;
    std::weak_ptr<ZVServiceProtocol> service_;
    std::weak_ptr<ZVCredentialManagerProtocol> credentialMgr_;
    QPointer<ZVDeviceActionFlows> flows_;
    DeviceRecord deviceInfo_;
    ZVFirmwareUpdater<ZVDeviceManagerProtocol> fwUpdater_;
    QString ramBslPath_;
    ZVDataLookup *dataLookup_ = nullptr;
    ZVSessionTableModel *sessionModel_ = nullptr;
    ZVProgressPacer *progressPacer_ = nullptr;  // a child: its repaints never outlive the screen
    std::shared_ptr<ZVCommandResultsRelay> commandResults_;

    int buttonSyncTag_ = 0;
    bool toggleQueued_ = false;
    /// The box shows the module's flow (its waiting message or its outcome), not a question.
    bool boxShowsFlow_ = false;
    /// The default user of the shown module was looked up (or offered) during this showing.
    bool userLoaded_ = false;
    /// Serials whose firmware offer the user declined, until the module is shown disconnected.
    QSet<QString> ignoreFwUpdateDic_;
};

}  // namespace zvservices
