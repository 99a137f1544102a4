#pragma once
// One module's long action: a firmware update, a Restore (factory reset) or an Erase, as a state
// machine that lives outside every screen. Its owner (ZVDeviceActionFlows) hands it the device
// manager's results for the module and what the device list sees of the module; a screen reads
// its state and forwards the user's choices (start, and OK on the outcome). The outcome stays
// until the user has seen it, whether or not a screen showed the module meanwhile.
//
//   Idle --start erase----> Erasing ---ok------------------------------------> Succeeded
//    |                         `--failed, refused------------------------------> Failed
//    |--start update---> Updating ---ok---> Restarting --seen gone, then back--> Succeeded
//    |                     |  `--refused---------------------------------------> Failed
//    |                     `--failed--> Recovering ---ok---> Restarting
//    |                                     `--failed, refused------------------> Failed
//    `--start restore--> Restoring ---ok---> Restarting
//                          `--failed, refused----------------------------------> Failed
//   Succeeded, Failed --OK--> Idle
//
// A start the device manager refuses (the module is not there) fails at once; a failed update
// starts a recovery through the module's boot loader with the newest package. The module may
// leave the bus at any time while the action runs (TI's boot loader road leaves at once, the
// module's own boot loader road only when it restarts): Restarting ends once the module has been
// seen disconnected and is connected again, never before the action reported success.
//
// Main thread only; no lock.

#include "zvservices/engine/ZVDeviceManagerProtocol.h"
#include "zvservices/engine/ZVFirmwareUpdater.h"

#include <QString>

#include <functional>
#include <memory>

namespace zvservices {

class ZVDeviceActionFlow {
public:
    using DeviceRecord = ZVDeviceManagerProtocol::DeviceRecord;
    using FirmwareUpdater = ZVFirmwareUpdater<ZVDeviceManagerProtocol>;

    enum class Action { None, Update, Restore, Erase };
    enum class State {
        Idle,        ///< nothing runs; the module's actions are free
        Erasing,     ///< the erase was sent; waiting for its result
        Updating,    ///< the firmware is being written; waiting for the update's result
        Recovering,  ///< the update failed; the recovery through the boot loader runs
        Restoring,   ///< the factory reset was sent; waiting for its result
        Restarting,  ///< the update, recovery or reset succeeded; waiting for the module to come back
        Succeeded,   ///< done; waiting for the user's OK
        Failed,      ///< failed; waiting for the user's OK
    };
    enum class Event {
        StartErase,
        StartUpdate,
        StartRestore,
        EraseSucceeded,
        EraseFailed,
        UpdateSucceeded,
        UpdateFailed,
        RecoverySucceeded,
        RecoveryFailed,
        RestoreSucceeded,
        RestoreFailed,
        ModuleGone,
        ModuleBack,
        Acknowledged,
    };

    /// deviceMgr: where the commands go (held weakly). changed: the owner's callback, called once
    /// after each change of state.
    ZVDeviceActionFlow(std::weak_ptr<ZVDeviceManagerProtocol> deviceMgr, std::function<void()> changed);

    State state() const { return state_; }
    /// The action of the flow (the last one once it is idle again).
    Action action() const { return action_; }
    /// From the start until the outcome: the module's actions are held.
    bool isRunning() const;
    /// An update or a Restore running: the module may be away for a while.
    bool waitsForModule() const { return isRunning() && action_ != Action::Erase; }
    const DeviceRecord &record() const { return record_; }

    // The user's choices; a start while the flow is not idle does nothing.
    void startErase(const DeviceRecord &record);
    void startRestore(const DeviceRecord &record);
    /// updater: the firmware policy whose newest package is written (and used for a recovery).
    void startUpdate(const DeviceRecord &record, const FirmwareUpdater &updater);
    /// The user saw the outcome.
    void acknowledge() { handle(Event::Acknowledged); }

    /// The device manager's result of the module's erase, reset, update or recovery; results the
    /// flow does not wait for change nothing.
    void handle(Event event);
    /// What the device list sees of the module (the record it holds now).
    void moduleSeen(const DeviceRecord &record);

    static const char *nameOf(State state);

private:
    /// Goes into state, sending what that state waits for; a refusal goes on into Failed.
    void enter(State state);
    bool send(State state);

    std::weak_ptr<ZVDeviceManagerProtocol> deviceMgr_;
    std::function<void()> changed_;
    DeviceRecord record_;
    FirmwareUpdater updater_;
    State state_ = State::Idle;
    Action action_ = Action::None;
    bool seenGone_ = false;  // the module was seen disconnected since the start
};

}  // namespace zvservices
