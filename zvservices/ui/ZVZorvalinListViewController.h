#pragma once
// The device tab. It shows the table of the modules the device manager knows (one row per
// module: serial, connection, battery, default user, synced sessions over all, sync mark and an
// "Identify" button), with "SYNC"/"CANCEL" for all modules and "Assign"; or, in the same space,
// one sub-screen: the detail of one module, the user-to-module assignment screen, or the
// placeholder asking to sign in. A "Back" bar over the detail and the assignment screen returns
// to the table.
//
// Which of these shows (updateDeviceList, each time the tab is shown and on each
// "OnDeviceListChanged" while someone is signed in):
//   1. the rows are read again from the device manager;
//   2. nobody signed in: the placeholder;
//   3. the detail showing: it is shown again with the module's current record, unless it waits
//      for its module to come back (a factory reset or a firmware update) and that module is not
//      connected yet;
//   4. the assignment screen showing: it refreshes itself;
//   5. exactly one module known: its detail, unless the device manager is recovering it (then
//      the table);
//   6. otherwise the table.
//
// The rows follow the engine: battery and default-user results, recovery progress, storing and
// upload start and end, session status changes. A session upload that the cloud refused as
// Unauthorized signs the user out, once, through the application delegate; any other failure
// only refreshes the module's row.
//
// The modules' long actions (firmware update, Restore, Erase) run as flows that this screen owns
// (actionFlows()) and the detail shows: they go on whatever is shown, and follow their modules
// themselves. A module whose flow runs shows it in its row ("Updating…" in place of its
// connection state). A module whose actions are held (its flow runs, or the device manager still
// runs its action after the flow gave up waiting; ZVDeviceActionFlows::actionsHeld, as the detail
// asks it) is neither identified from its row (its Identify looks disabled) nor synced with all.
//
// Main thread only. Engine callbacks and notifications reach the screen later on the main
// thread, holding it weakly.

#include "zvservices/ui/ZVBaseViewController.h"

#include "zvservices/cloud/ZVServiceProtocol.h"
#include "zvservices/engine/ZVDeviceManagerProtocol.h"
#include "zvservices/foundation/ZVCredentialManagerProtocol.h"
#include "zvservices/foundation/ZVPreferencesManagerProtocol.h"
#include "zvservices/ui/ZVProgressPacer.h"
#include "zvservices/ui/ZVZorvalinCell.h"

#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QPushButton;
class QStackedLayout;
class QTableView;

namespace zvservices {

class ZVAssignUserToDeviceViewController;
class ZVCommandResultsRelay;
class ZVDataLookup;
class ZVDeviceActionFlows;
class ZVNoZorvalinViewController;
class ZVUserNameCache;
class ZVView;
class ZVZorvalinListModel;
struct ZVNotification;

class ZVZorvalinListViewController : public ZVBaseViewController {
    Q_OBJECT
public:
    using DeviceRecord = ZVDeviceManagerProtocol::DeviceRecord;

    /// The device detail screen as the list drives it.
    struct DetailScreen {
        /// The screen; the list takes it into its detail container (and owns it from then on).
        ZVBaseViewController *view = nullptr;
        /// Gives the screen its module (possibly none) and restarts its observations; the list
        /// then calls initializeView.
        std::function<void(const DeviceRecord &record)> setDeviceInfo;
        /// The serial of the module shown.
        std::function<QString()> shownSerial;
        /// True while a factory reset or a firmware update waits for the module to come back.
        std::function<bool()> haveToWaitToReconnect;
        /// Scrolls the screen to its top.
        std::function<void()> scrollToTop;
    };
    /// Makes the detail screen, once, on first use (given the device manager, the cloud client
    /// and the account store).
    using DetailFactory = std::function<DetailScreen(const std::weak_ptr<ZVDeviceManagerProtocol> &deviceMgr,
                                                     const std::weak_ptr<ZVServiceProtocol> &service,
                                                     const std::weak_ptr<ZVCredentialManagerProtocol> &credentialMgr)>;

    /// lookup: where user names come from (the process's users-and-teams cache when null).
    explicit ZVZorvalinListViewController(ZVDataLookup *lookup = nullptr, QWidget *parent = nullptr);
    ~ZVZorvalinListViewController() override;

    /// The managers, held weakly. Setting the device manager starts the observations.
    void setDeviceMgr(std::weak_ptr<ZVDeviceManagerProtocol> deviceMgr);
    void setService(std::weak_ptr<ZVServiceProtocol> service) { service_ = std::move(service); }
    void setCredentialMgr(std::weak_ptr<ZVCredentialManagerProtocol> credentialMgr);
    void setPrefMgr(std::weak_ptr<ZVPreferencesManagerProtocol> prefMgr) { prefMgr_ = std::move(prefMgr); }
    /// How the detail screen is made (before it is first shown); the device detail screen
    /// (ZVZorvalinsViewController) unless set.
    void setDetailFactory(DetailFactory factory) { detailFactory_ = std::move(factory); }
    /// Makes the device detail screen ZVZorvalinsViewController with the three managers.
    static DetailFactory zorvalinsDetailFactory();
    /// What signs the user out; the application delegate's logout when not set.
    void setLogoutHandler(std::function<void()> handler) { logoutHandler_ = std::move(handler); }

    /// Each time the tab is shown: updateDeviceList.
    void initializeView() override;
    /// The switching rule told above.
    void updateDeviceList();

    // The visibility family: exactly one of the table, the detail, the assignment screen and
    // the placeholder shows.
    void showList();
    void showDetail(const DeviceRecord &record);
    void showAssign();
    void showNoZorvalin();
    bool isCurrentlyShowingDetail() const;
    bool isCurrentlyShowingAssign() const;
    bool isCurrentlyShowingNoZorvalin() const;
    bool isCurrentlyShowingList() const;

    /// Re-reads every row from the device manager's records, sorted by serial.
    void reloadTable();
    /// Refreshes the one row of that module, if listed.
    void reloadRow(const QString &serial);
    /// "SYNC" (tag 0) or, while anything stores or uploads, "CANCEL" (tag 1); disabled with no
    /// module.
    void toggleSyncButton();
    int syncButtonTag() const { return syncButtonTag_; }

    // The buttons' actions.
    void onCancelSync();
    void onAssignClick();
    void onPingClick(const QString &serial);
    void onBackClick();
    /// A row was clicked: its detail opens unless the module is in recovery.
    void onRowClick(int row);

    /// The record listed under that serial, or none.
    DeviceRecord findDeviceBySerial(const QString &serial) const;
    const std::vector<DeviceRecord> &devices() const { return devices_; }
    ZVZorvalinListModel *model() const { return model_; }
    ZVUserNameCache *userNames() const { return names_; }

    // The sub-screens, made on first use.
    ZVNoZorvalinViewController *noZorvalinsCtrl();
    ZVAssignUserToDeviceViewController *assignDeviceUserCtrl();
    /// The detail screen (nullptr without a factory).
    ZVBaseViewController *detailCtrl();
    /// The modules' long actions, which outlive the detail screen.
    ZVDeviceActionFlows *actionFlows() const { return flows_; }

    QTableView *tableViewDevices = nullptr;
    ZVView *tableViewContainer = nullptr;
    ZVView *viewDetailContainer = nullptr;
    ZVView *backButtonView = nullptr;
    ZVView *backButtonContainerView = nullptr;
    QPushButton *buttonCancelSync = nullptr;
    QPushButton *buttonAssign = nullptr;
    ZVZorvalinCell *cellDelegate = nullptr;
    /// Shown while the account's users cannot be loaded and uploads wait for them.
    QLabel *labelUsersProblem = nullptr;

private:
    void subscribeToNotifications();
    void unsubscribeToNotifications();
    void onDeviceInfoListChanged();
    void onSignOut();
    void onSignIn();
    void onDeviceSyncStartOrDone();
    void onDeviceSessionFetchStatusChanged(const ZVNotification &notification);
    void onSessionSyncStatusChanged(const ZVNotification &notification);
    void onSessionListChangedForDevice(const ZVNotification &notification);
    void reachabilityChanged();
    /// Shows or hides labelUsersProblem as the device manager says.
    void showUsersProblem();
    void onGetBatteryLevelCompleted(const QString &serial, int32_t level);
    void onGetDefaultUser(const QString &serial);
    void onRecoverDeviceInProgress(int32_t locationId, float percentage);
    void logout();

    /// Moves the keyboard to this tab when it is inside leaving, which is about to be hidden.
    void keepFocusFrom(QWidget *leaving);
    void hideList();
    void hideDetail();
    void hideAssign();
    void hideNoZorvalin();
    void putInContainer(QWidget *screen);
    void takeFromContainer(QWidget *screen);
    bool containerShows(const QWidget *screen) const;
    ZVZorvalinRow rowFor(const ZVDeviceInfo &record) const;
    bool isUserSignedIn() const;
    void syncAllModules(ZVDeviceManagerProtocol &mgr);

    std::weak_ptr<ZVDeviceManagerProtocol> deviceMgr_;
    std::weak_ptr<ZVServiceProtocol> service_;
    std::weak_ptr<ZVCredentialManagerProtocol> credentialMgr_;
    std::weak_ptr<ZVPreferencesManagerProtocol> prefMgr_;
    DetailFactory detailFactory_;
    std::function<void()> logoutHandler_;
    ZVDataLookup *lookup_;
    ZVUserNameCache *names_ = nullptr;
    ZVDeviceActionFlows *flows_ = nullptr;
    ZVZorvalinListModel *model_ = nullptr;
    ZVProgressPacer *progressPacer_ = nullptr;  // a child: its repaints never outlive the screen
    std::vector<DeviceRecord> devices_;
    QStackedLayout *detailStack_ = nullptr;
    ZVNoZorvalinViewController *noZorvalinsCtrl_ = nullptr;
    ZVAssignUserToDeviceViewController *assignDeviceUserCtrl_ = nullptr;
    DetailScreen detail_;
    bool detailMade_ = false;
    std::shared_ptr<ZVCommandResultsRelay> commandResults_;
    bool subscribed_ = false;
    bool signOutRequested_ = false;
    int syncButtonTag_ = 0;
};

}  // namespace zvservices
