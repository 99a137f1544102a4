#pragma once
// The long actions of the modules (firmware update, Restore, Erase): one ZVDeviceActionFlow per
// module serial, made on its first start and kept for the life of this object. The device list
// owns one; the detail screen starts the flows, reads their states and forwards the OK on an
// outcome. This object hears the device manager's results and follows the modules on the bus
// ("OnPluggedModulesChanged", each change with the modules as it left them, so a module that
// restarted before the main thread looked is still seen away, then back) itself, for as long as
// it lives and whether or not anyone is signed in, so a flow goes on to its outcome (and starts
// its recovery) whatever screen is shown.
//
// A flow's wait bound ends the screen's wait, not the device manager's hold on the module: the
// module's actions stay held (actionsHeld) while the device manager still runs the action, also
// after the flow has failed on its bound and the user has seen it. The device list and the detail
// screen both ask here whether a module's actions are free (actionsHeld, actionsFree).
//
// flowChanged(serial) follows each change of a flow's state and each result of an action on the
// module (which may free its actions). Main thread only.

#include "zvservices/engine/ZVDeviceManagerProtocol.h"
#include "zvservices/ui/ZVDeviceActionFlow.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

namespace zvservices {

class ZVCommandResultsRelay;

class ZVDeviceActionFlows : public QObject {
    Q_OBJECT
public:
    using DeviceRecord = ZVDeviceManagerProtocol::DeviceRecord;
    using State = ZVDeviceActionFlow::State;
    using Action = ZVDeviceActionFlow::Action;

    explicit ZVDeviceActionFlows(QObject *parent = nullptr);
    ~ZVDeviceActionFlows() override;

    /// The device manager (held weakly) whose results and modules the flows follow from now on.
    void setDeviceMgr(std::weak_ptr<ZVDeviceManagerProtocol> deviceMgr);
    /// The bound of each wait of every flow (ZVDeviceActionFlow::kDefaultWaitBound unless set).
    void setWaitBound(std::chrono::milliseconds bound);
    /// Hands every flow the modules on the bus as one change left them.
    void pluggedModulesChanged(const std::vector<ZVPluggedModule> &modules);

    /// The module's flow; nullptr while none was ever started for it (as good as idle).
    const ZVDeviceActionFlow *flow(const QString &serial) const;
    State state(const QString &serial) const;
    Action action(const QString &serial) const;
    /// From the start of an action until its outcome.
    bool isRunning(const QString &serial) const;
    // Whether a module's actions are free, for every screen that offers them.
    /// The module's actions are held: its flow runs, or the device manager still runs an action
    /// on it (the flow may have given up waiting). Nothing is sent to it, SYNC and Identify
    /// included.
    bool actionsHeld(const DeviceRecord &record) const;
    /// Update, Restore, Erase and Identify can be offered for the module: it is connected, its
    /// actions are not held, no success of its flow waits for the user's OK (a failure gives
    /// the actions back with its message), and nothing of it is stored or uploaded.
    bool actionsFree(const DeviceRecord &record) const;
    /// An update or a Restore running: the module may be away for a while.
    bool waitsForModule(const QString &serial) const;

    // The user's choices (nothing while the module's flow is not idle).
    void startErase(const DeviceRecord &record);
    void startRestore(const DeviceRecord &record,
                      const ZVDeviceActionFlow::FirmwareUpdater &updater = ZVDeviceActionFlow::FirmwareUpdater());
    void startUpdate(const DeviceRecord &record, const ZVDeviceActionFlow::FirmwareUpdater &updater);
    /// The user saw the outcome: the flow becomes idle.
    void acknowledge(const QString &serial);

signals:
    void flowChanged(const QString &serial);

private:
    ZVDeviceActionFlow *find(const QString &serial) const;
    ZVDeviceActionFlow &flowFor(const DeviceRecord &record);
    void resultFor(const QString &serial, ZVDeviceActionFlow::Event event);

    std::weak_ptr<ZVDeviceManagerProtocol> deviceMgr_;
    std::shared_ptr<ZVCommandResultsRelay> results_;
    std::map<QString, std::unique_ptr<ZVDeviceActionFlow>> flows_;
    std::chrono::milliseconds waitBound_ = ZVDeviceActionFlow::kDefaultWaitBound;
};

}  // namespace zvservices
