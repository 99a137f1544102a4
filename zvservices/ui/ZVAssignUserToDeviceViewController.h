#pragma once
// The assignment screen: the signed-in account's teams in a chooser ("All" first), the athletes
// of the chosen team narrowed by a search field, and the connected modules with their default
// user. Dragging an athlete onto a module row writes the athlete's user id into the module; the
// row shows a spinner until the module answers.
//
// The drag carries the user id, not a row, so lists that change during the drag cannot change
// whom the drop assigns. Drops land on module rows only, and an id that a module cannot keep
// (above 32 bits, or all 32 bits set) is refused before anything is sent. A module that leaves
// the list loses its spinner.
//
// The teams come from the users-and-teams cache; "Refresh" forgets them and loads them again.
// A load error shows an alert ("There seems to be no internet connection" without network, the
// error's text otherwise); only the cloud refusing the account (Unauthorized) signs the user out.
//
// Main thread only; the team answers and the module's answers arrive later on the main thread,
// holding the screen weakly.

#include "zvservices/ui/ZVBaseViewController.h"

#include "zvservices/cloud/ZVServiceErrors.h"
#include "zvservices/cloud/ZVServiceProtocol.h"
#include "zvservices/engine/ZVDeviceManagerProtocol.h"
#include "zvservices/foundation/ZVTeam.h"

#include <QList>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QComboBox;
class QLineEdit;
class QPushButton;
class QTableView;

namespace zvservices {

class ZVAssignDeviceTableModel;
class ZVAthleteTableModel;
class ZVBusyIndicator;
class ZVCommandResultsRelay;
class ZVDataLookup;
class ZVView;

class ZVAssignUserToDeviceViewController : public ZVBaseViewController {
    Q_OBJECT
public:
    using DeviceRecord = ZVDeviceManagerProtocol::DeviceRecord;

    /// lookup: where the teams come from (the process's users-and-teams cache when null).
    explicit ZVAssignUserToDeviceViewController(ZVDataLookup *lookup = nullptr, QWidget *parent = nullptr);
    ~ZVAssignUserToDeviceViewController() override;

    void setDeviceMgr(std::weak_ptr<ZVDeviceManagerProtocol> deviceMgr) { deviceMgr_ = std::move(deviceMgr); }
    void setService(std::weak_ptr<ZVServiceProtocol> service) { service_ = std::move(service); }
    /// What signs the user out; the application delegate's logout when not set.
    void setLogoutHandler(std::function<void()> handler) { logoutHandler_ = std::move(handler); }

    /// Each time the screen is shown: loadTeams, then updateDeviceList.
    void initializeView() override;
    /// Observes "OnDeviceListChanged" and the module's answers while the screen shows.
    void subscribeToNotifications();
    void unsubscribeToNotifications();

    /// The connected modules by serial; each is asked for its default user. Spinners of modules
    /// no longer listed are dropped.
    void updateDeviceList();
    /// Loads the teams (controls disabled and the spinner turning until the answer).
    void loadTeams();
    /// Forgets the cached teams and loads them again.
    void onRefresh();
    /// Shows the chosen team's members that match the search text.
    void applyFilter();
    void onDoSearch() { applyFilter(); }
    /// The chosen team, if any.
    std::optional<ZVTeam> getCurrentSelectedTeam() const;

    /// Starts writing userId into the listed module with that serial: false (nothing sent) for
    /// an id the module cannot keep or a module not listed; the spinner shows until the answer,
    /// or is removed at once when the module cannot be reached.
    bool onAssignDefaultUserStart(const QString &serial, qint64 userId);
    /// The first member of the "All" team with that id.
    std::optional<ZVUser> findUserById(uint64_t userId) const;
    /// Keeps the id as the listed module's default user and shows its name.
    void setUserId(uint64_t userId, const QString &serial);

    /// True for the answers that mean the machine has no network: the cloud client's "no
    /// internet", an offline network or a server name that cannot be looked up.
    static bool isNoInternetError(const zvapiusb::ZvError &error);

    const QList<ZVTeam> &teams() const { return teams_; }
    bool isLoadingTeams() const { return loadingTeams_; }
    const std::set<QString> &assigningSerials() const { return assignDic_; }
    const std::vector<DeviceRecord> &devices() const { return devices_; }
    ZVAthleteTableModel *athleteModel() const { return athleteModel_; }
    ZVAssignDeviceTableModel *deviceModel() const { return deviceModel_; }

    ZVView *viewContainerAssign = nullptr;
    QComboBox *comboTeam = nullptr;
    QLineEdit *searchField = nullptr;
    QPushButton *buttonRefresh = nullptr;
    ZVBusyIndicator *progressBar = nullptr;
    QTableView *athleteTable = nullptr;
    QTableView *deviceTable = nullptr;

private:
    void finishTeamLoad(const std::optional<QList<ZVTeam>> &teams, const ZVServiceError &error);
    void onAssignDefaultUser(const QString &serial, bool success, uint64_t userId);
    void onGetDefaultUser(const QString &serial, bool success, uint64_t userId);
    void setTeamControlsEnabled(bool enabled);
    void reloadDeviceTable();
    void updateSpinners();
    DeviceRecord findDeviceBySerial(const QString &serial) const;

    std::weak_ptr<ZVDeviceManagerProtocol> deviceMgr_;
    std::weak_ptr<ZVServiceProtocol> service_;
    std::function<void()> logoutHandler_;
    ZVDataLookup *lookup_;
    QList<ZVTeam> teams_;
    std::vector<DeviceRecord> devices_;
    std::set<QString> assignDic_;
    ZVAthleteTableModel *athleteModel_ = nullptr;
    ZVAssignDeviceTableModel *deviceModel_ = nullptr;
    std::shared_ptr<ZVCommandResultsRelay> commandResults_;
    bool subscribed_ = false;
    bool loadingTeams_ = false;
    uint64_t teamLoadGeneration_ = 0;
};

}  // namespace zvservices
