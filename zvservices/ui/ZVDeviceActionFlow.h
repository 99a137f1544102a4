#pragma once
// One module's long action: a firmware update, a Restore (factory reset) or an Erase, as a state
// machine that lives outside every screen. Its owner (ZVDeviceActionFlows) hands it the device
// manager's results for the module and what is on the bus (the device library's lists, whoever is
// signed in: the flow follows its module also while nobody is); a screen reads its state and
// forwards the user's choices (start, and OK on the outcome). The outcome stays until the user
// has seen it, whether or not a screen showed the module meanwhile.
//
//   Idle --start erase----> Erasing ---ok------------------------------------------> Succeeded
//    |                         `--failed, refused------------------------------------> Failed
//    |--start update---> Updating ---ok---> Restarting --seen gone, then back:
//    |                     |  |               |  |          with the package's revision --> Succeeded
//    |                     |  |               |  |          with another revision -------> Failed
//    |                     |  |               |  `--seen in its boot loader--> Recovering
//    |                     |  |               `--in its boot loader again after a recovery--> Failed
//    |                     |  `--refused---------------------------------------------> Failed
//    |                     `--failed--> Recovering ---ok---> Restarting
//    |                                     `--failed, refused------------------------> Failed
//    `--start restore--> Restoring ---ok---> Restarting (as above; back: Succeeded)
//                          `--failed, refused----------------------------------------> Failed
//   Erasing, Updating, Recovering, Restoring, Restarting --waited longer than the bound--> Failed
//   Succeeded, Failed --OK--> Idle
//
// A start the device manager refuses (the module is not there) fails at once; a failed update
// starts a recovery through the module's boot loader with the newest package, and so does a
// module that comes back in its boot loader at the flow's USB location while the flow waits for
// it (a Restore's flow is an update's from then on). The module may leave the bus at any time
// while the action runs (TI's boot loader road leaves at once, the module's own boot loader road
// only when it restarts): Restarting ends once the module has been seen away and is back in
// normal mode, never before the action reported success. Success after firmware was written is
// what the module then reports: the package's revision, or the flow fails with the update's
// failure (the module's boot loader keeps the old firmware when the written images do not pass
// its check). Every wait is bounded (kDefaultWaitBound unless set): a result or a module that
// does not come in time ends the flow failed. That ends the screen's wait only: the module's
// actions are free again once the device manager no longer runs the action either
// (ZVDeviceActionFlows::actionsHeld).
//
// Main thread only; no lock.

#include "zvservices/engine/ZVDeviceManagerProtocol.h"
#include "zvservices/engine/ZVFirmwareUpdater.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class QTimer;

namespace zvservices {

class ZVDeviceActionFlow {
public:
    using DeviceRecord = ZVDeviceManagerProtocol::DeviceRecord;
    using FirmwareUpdater = ZVFirmwareUpdater<ZVDeviceManagerProtocol>;

    /// How long a flow waits for a result or for its module, per wait. The box tells the user an
    /// update takes around a minute.
    static constexpr std::chrono::milliseconds kDefaultWaitBound = std::chrono::minutes(5);

    enum class Action { None, Update, Restore, Erase };
    enum class State {
        Idle,        ///< nothing runs; the module's actions are free
        Erasing,     ///< the erase was sent; waiting for its result
        Updating,    ///< the firmware is being written; waiting for the update's result
        Recovering,  ///< the recovery through the boot loader runs; waiting for its result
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
        ModuleGone,          ///< not on the bus
        ModuleBack,          ///< in normal mode, after it was seen away
        ModuleInBootLoader,  ///< newly seen in its boot loader at the flow's USB location
        TimedOut,            ///< the wait bound ran out
        Acknowledged,
    };

    /// deviceMgr: where the commands go (held weakly). changed: the owner's callback, called once
    /// after each change of state.
    ZVDeviceActionFlow(std::weak_ptr<ZVDeviceManagerProtocol> deviceMgr, std::function<void()> changed,
                       std::chrono::milliseconds waitBound = kDefaultWaitBound);
    ~ZVDeviceActionFlow();
    ZVDeviceActionFlow(const ZVDeviceActionFlow &) = delete;
    ZVDeviceActionFlow &operator=(const ZVDeviceActionFlow &) = delete;

    /// The bound of every wait from the next one on.
    void setWaitBound(std::chrono::milliseconds bound) { waitBound_ = bound; }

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
    /// updater: the firmware policy whose newest package recovers a module that comes back in its
    /// boot loader (the default folder's, through this flow's device manager, when it has none).
    void startRestore(const DeviceRecord &record, const FirmwareUpdater &updater = FirmwareUpdater());
    /// updater: the firmware policy whose newest package is written (and used for a recovery).
    void startUpdate(const DeviceRecord &record, const FirmwareUpdater &updater);
    /// The user saw the outcome.
    void acknowledge() { handle(Event::Acknowledged); }

    /// The device manager's result of the module's erase, reset, update or recovery; results the
    /// flow does not wait for change nothing.
    void handle(Event event);
    /// The modules on the bus now: the flow finds its own (in normal mode by serial, in its boot
    /// loader by the record's USB location) and goes on from what it sees.
    void modulesSeen(const std::vector<ZVPluggedModule> &modules);

    static const char *nameOf(State state);

private:
    enum class Where { Gone, NormalMode, BootLoader };

    /// Goes into state, sending what that state waits for; a refusal goes on into Failed.
    void enter(State state);
    bool send(State state);
    /// The module is back in normal mode: Succeeded, unless firmware was written and the module
    /// reports another revision than the package's.
    State backState() const;
    /// Starts the wait bound while the flow runs, stops it otherwise.
    void armDeadline();
    QString serial() const;

    std::weak_ptr<ZVDeviceManagerProtocol> deviceMgr_;
    std::function<void()> changed_;
    std::chrono::milliseconds waitBound_;
    std::unique_ptr<QTimer> deadline_;
    DeviceRecord record_;
    FirmwareUpdater updater_;
    State state_ = State::Idle;
    Action action_ = Action::None;
    Where where_ = Where::NormalMode;  // where the module was seen last
    QString revision_;                 // what it reported there, in normal mode
    bool seenGone_ = false;            // the module was seen away from normal mode since the start
    bool recovered_ = false;           // a recovery was started since the start
    QString expectedRevision_;         // the package written, once firmware was written
};

}  // namespace zvservices
