#pragma once
// The long actions of the modules (firmware update, Restore, Erase): one ZVDeviceActionFlow per
// module serial, made on its first start and kept for the life of this object. The device list
// owns one and hands it every list of records it reads; the detail screen starts the flows, reads
// their states and forwards the OK on an outcome. This object hears the device manager's results
// itself, for as long as it lives, so a flow goes on to its outcome (and starts its recovery)
// whatever screen is shown.
//
// flowChanged(serial) follows each change of a flow's state. Main thread only.

#include "zvservices/engine/ZVDeviceManagerProtocol.h"
#include "zvservices/ui/ZVDeviceActionFlow.h"

#include <QObject>
#include <QString>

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

    /// The device manager (held weakly) whose results the flows hear from now on.
    void setDeviceMgr(std::weak_ptr<ZVDeviceManagerProtocol> deviceMgr);
    /// The records as the device list has just read them: a flow waiting for its module to come
    /// back learns here that it left and that it is back.
    void devicesChanged(const std::vector<DeviceRecord> &records);

    /// The module's flow; nullptr while none was ever started for it (as good as idle).
    const ZVDeviceActionFlow *flow(const QString &serial) const;
    State state(const QString &serial) const;
    Action action(const QString &serial) const;
    /// From the start of an action until its outcome: the module's actions are held.
    bool isRunning(const QString &serial) const;
    /// An update or a Restore running: the module may be away for a while.
    bool waitsForModule(const QString &serial) const;

    // The user's choices (nothing while the module's flow is not idle).
    void startErase(const DeviceRecord &record);
    void startRestore(const DeviceRecord &record);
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
};

}  // namespace zvservices
