/*
 * Keeps one ZVDeviceActionFlow per module serial, made by flowFor on the first start, and routes
 * to them what the device manager reports: erase, reset and update results by the module's serial,
 * recovery results by USB location, and each bus change to every flow. A serial that never had a
 * flow reads as idle and not running. A flow's own state changes and any result no running flow
 * takes both come out as flowChanged(serial), so screens ask actionsHeld and actionsFree again.
 */
#include "zvservices/ui/ZVDeviceActionFlows.h"

#include "zvservices/foundation/ZVNotificationCenter.h"
#include "zvservices/ui/ZVCommandResultsRelay.h"

namespace zvservices {

using Event = ZVDeviceActionFlow::Event;

ZVDeviceActionFlows::ZVDeviceActionFlows(QObject *parent) : QObject(parent) {}

ZVDeviceActionFlows::~ZVDeviceActionFlows() {
    // The relay's callbacks capture this; it is unsubscribed from the manager it was subscribed to
    // before this object goes.
    if (results_)
        ZVCommandResultsRelay::unsubscribe(this, deviceMgr_, results_);
}

void ZVDeviceActionFlows::setDeviceMgr(std::weak_ptr<ZVDeviceManagerProtocol> deviceMgr) {
    // Unsubscribed while deviceMgr_ still names the old manager; after the assignment below it
    // would name the new one.
    if (results_)
        ZVCommandResultsRelay::unsubscribe(this, deviceMgr_, results_);
    deviceMgr_ = std::move(deviceMgr);
    // A new relay for each manager; each callback turns the success flag into the event, e.g. an
    // erase of serial S with success false becomes EraseFailed for S.
    results_ = std::make_shared<ZVCommandResultsRelay>(this);
    results_->eraseCompleted = [this](const ZVDeviceInfo &device, bool success) {
        resultFor(device.serial(), success ? Event::EraseSucceeded : Event::EraseFailed);
    };
    results_->resetCompleted = [this](const ZVDeviceInfo &device, bool success) {
        resultFor(device.serial(), success ? Event::RestoreSucceeded : Event::RestoreFailed);
    };
    results_->updateCompleted = [this](const ZVDeviceInfo &device, bool success) {
        resultFor(device.serial(), success ? Event::UpdateSucceeded : Event::UpdateFailed);
    };
    // A recovery names the boot-loader module by its USB location: the flow recovering there.
    // The flows of that place that no longer run are told too: the module is free again.
    results_->recoverCompleted = [this](int32_t locationId, bool success) {
        for (const auto &[serial, flow] : flows_) {
            // Only the first flow in serial order that is recovering at the location gets the
            // result; the return keeps the second loop from running.
            if (flow->state() == State::Recovering && flow->record() && flow->record()->locationId() == locationId) {
                flow->handle(success ? Event::RecoverySucceeded : Event::RecoveryFailed);
                return;
            }
        }
        // Reached only when no flow at the location was recovering.
        for (const auto &[serial, flow] : flows_)
            if (!flow->isRunning() && flow->record() && flow->record()->locationId() == locationId)
                emit flowChanged(serial);
    };
    ZVCommandResultsRelay::subscribe(deviceMgr_, results_);
    // (After the relay's unsubscribe above, which ends this object's observations.) Each change
    // with the modules as it left the bus.
    const auto busChanged = [this](const ZVNotification &n) {
        // A notification whose object is not a module list changes nothing.
        if (const auto modules = n.objectAs<ZVPluggedModules>())
            pluggedModulesChanged(*modules);
    };
    ZVNotificationCenter::defaultCenter().addObserver(QString::fromLatin1(kOnPluggedModulesChanged), this, busChanged);
    // Flows of another device manager would wait for results that never come here.
    flows_.clear();
}

void ZVDeviceActionFlows::setWaitBound(std::chrono::milliseconds bound) {
    // Kept for the flows flowFor makes later; existing flows use it from their next wait on.
    waitBound_ = bound;
    for (const auto &[serial, flow] : flows_)
        flow->setWaitBound(bound);
}

void ZVDeviceActionFlows::pluggedModulesChanged(const std::vector<ZVPluggedModule> &modules) {
    for (const auto &[serial, flow] : flows_)
        flow->modulesSeen(modules);
}

ZVDeviceActionFlow *ZVDeviceActionFlows::find(const QString &serial) const {
    const auto it = flows_.find(serial);
    return it == flows_.end() ? nullptr : it->second.get();
}

ZVDeviceActionFlow &ZVDeviceActionFlows::flowFor(const DeviceRecord &record) {
    // A new serial gets an empty entry, filled below; a later start for the same serial reuses the
    // flow, which ignores the start unless it is idle.
    auto &flow = flows_[record->serial()];
    if (!flow)
        flow = std::make_unique<ZVDeviceActionFlow>(
            deviceMgr_, [this, serial = record->serial()] { emit flowChanged(serial); }, waitBound_);
    return *flow;
}

// A result that no running flow waits for (the flow gave up on its bound, or there is none) still
// ends the device manager's action: whoever holds the module's buttons looks again.
void ZVDeviceActionFlows::resultFor(const QString &serial, Event event) {
    ZVDeviceActionFlow *flow = find(serial);
    // A flow that has reached its outcome (Failed on its bound, for instance) does not take the
    // result.
    if (flow && flow->isRunning()) {
        flow->handle(event);
        return;
    }
    emit flowChanged(serial);
}

const ZVDeviceActionFlow *ZVDeviceActionFlows::flow(const QString &serial) const { return find(serial); }

ZVDeviceActionFlows::State ZVDeviceActionFlows::state(const QString &serial) const {
    const ZVDeviceActionFlow *flow = find(serial);
    return flow ? flow->state() : State::Idle;
}

ZVDeviceActionFlows::Action ZVDeviceActionFlows::action(const QString &serial) const {
    const ZVDeviceActionFlow *flow = find(serial);
    return flow ? flow->action() : Action::None;
}

bool ZVDeviceActionFlows::isRunning(const QString &serial) const {
    const ZVDeviceActionFlow *flow = find(serial);
    return flow && flow->isRunning();
}

bool ZVDeviceActionFlows::actionsHeld(const DeviceRecord &record) const {
    if (!record)
        return false;
    if (isRunning(record->serial()))
        return true;
    // The device manager may still run the action after the flow failed on its bound; with no
    // manager left, nothing is held by it.
    const auto mgr = deviceMgr_.lock();
    return mgr && mgr->isDeviceActionRunning(record);
}

bool ZVDeviceActionFlows::actionsFree(const DeviceRecord &record) const {
    const auto mgr = deviceMgr_.lock();
    if (!mgr || !record || !record->isConnected() || actionsHeld(record))
        return false;
    // A Succeeded flow keeps the actions back until the user's OK, a Failed one does not; a sync
    // or stored sessions keep them back too.
    return state(record->serial()) != State::Succeeded && !mgr->isDeviceSynching(record) &&
           !mgr->isStoringSessionsForDevice(record);
}

bool ZVDeviceActionFlows::waitsForModule(const QString &serial) const {
    const ZVDeviceActionFlow *flow = find(serial);
    return flow && flow->waitsForModule();
}

void ZVDeviceActionFlows::startErase(const DeviceRecord &record) {
    // A null record starts nothing and makes no flow.
    if (record)
        flowFor(record).startErase(record);
}

void ZVDeviceActionFlows::startRestore(const DeviceRecord &record, const ZVDeviceActionFlow::FirmwareUpdater &updater) {
    if (record)
        flowFor(record).startRestore(record, updater);
}

void ZVDeviceActionFlows::startUpdate(const DeviceRecord &record, const ZVDeviceActionFlow::FirmwareUpdater &updater) {
    if (record)
        flowFor(record).startUpdate(record, updater);
}

void ZVDeviceActionFlows::acknowledge(const QString &serial) {
    // An unknown serial changes nothing.
    if (ZVDeviceActionFlow *flow = find(serial))
        flow->acknowledge();
}

}  // namespace zvservices
