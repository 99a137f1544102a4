/*
 * Drives one erase, update or restore of a module as a table-driven state machine. Start methods
 * record the device and fire a start event; handle finds the transition; enter applies the version
 * check and sends the state's command; and a single-shot deadline fails a running state that waits
 * too long. modulesSeen feeds in where the module is and its firmware revision. A finished flow
 * stays in Succeeded or Failed until Acknowledged returns it to Idle.
 */
#include "zvservices/ui/ZVDeviceActionFlow.h"

#include "zvservices/engine/ZVEngineErrors.h"

#include "zvservices/foundation/ZVHelper.h"
#include "zvservices/foundation/ZVLogger.h"

#include <QTimer>

#include <algorithm>
#include <iterator>

namespace zvservices {

ZVDeviceActionFlow::ZVDeviceActionFlow(std::weak_ptr<ZVDeviceManagerProtocol> deviceMgr, std::function<void()> changed,
                                       std::chrono::milliseconds waitBound)
    : deviceMgr_(std::move(deviceMgr)), changed_(std::move(changed)), waitBound_(waitBound),
      deadline_(std::make_unique<QTimer>()) {
    deadline_->setSingleShot(true);
    QObject::connect(deadline_.get(), &QTimer::timeout, [this] { handle(Event::TimedOut); });
}

ZVDeviceActionFlow::~ZVDeviceActionFlow() = default;

bool ZVDeviceActionFlow::isRunning() const {
    return state_ != State::Idle && state_ != State::Succeeded && state_ != State::Failed;
}

const char *ZVDeviceActionFlow::nameOf(State state) {
    switch (state) {
    case State::Idle:
        return "idle";
    case State::Erasing:
        return "erasing";
    case State::Updating:
        return "updating";
    case State::Recovering:
        return "recovering";
    case State::Restoring:
        return "restoring";
    case State::Restarting:
        return "restarting";
    case State::Succeeded:
        return "succeeded";
    case State::Failed:
        return "failed";
    }
    return "?";
}

QString ZVDeviceActionFlow::serial() const { return record_ ? record_->serial() : QString(); }

void ZVDeviceActionFlow::startErase(const DeviceRecord &record) {
    // A start is ignored unless the flow is idle and has a device record, so a flow left in
    // Succeeded or Failed must be acknowledged first.
    if (state_ != State::Idle || !record)
        return;
    record_ = record;
    handle(Event::StartErase);
}

void ZVDeviceActionFlow::startRestore(const DeviceRecord &record, const FirmwareUpdater &updater) {
    if (state_ != State::Idle || !record)
        return;
    record_ = record;
    updater_ = updater;
    // An updater without a device manager borrows the flow's manager, if that still lives.
    if (!updater_.deviceMgr())
        updater_.setDeviceMgr(deviceMgr_.lock());
    handle(Event::StartRestore);
}

void ZVDeviceActionFlow::startUpdate(const DeviceRecord &record, const FirmwareUpdater &updater) {
    if (state_ != State::Idle || !record)
        return;
    record_ = record;
    updater_ = updater;
    if (!updater_.deviceMgr())
        updater_.setDeviceMgr(deviceMgr_.lock());
    handle(Event::StartUpdate);
}

void ZVDeviceActionFlow::modulesSeen(const std::vector<ZVPluggedModule> &modules) {
    if (!record_)
        return;
    Where now = Where::Gone;
    QString revision;
    for (const ZVPluggedModule &module : modules) {
        // A normal-mode module is matched by serial and ends the search. A boot-loader module is
        // matched by USB location, and a later normal-mode match still wins.
        if (module.mode == ZVPluggedModule::Mode::Normal && module.serial == record_->serial()) {
            now = Where::NormalMode;
            revision = module.firmwareRevision;
            break;
        }
        if (module.mode == ZVPluggedModule::Mode::BootLoader && module.locationId == record_->locationId())
            now = Where::BootLoader;
    }
    const Where before = where_;
    where_ = now;
    if (now == Where::NormalMode)
        revision_ = revision;
    // Position and revision are tracked even while idle, so a flow started later already knows
    // where the module is.
    if (!isRunning())
        return;
    // seenGone_ latches once the module is seen out of normal mode during the run. ModuleBack is
    // ignored until then, so a restart is believed only after the module has actually left.
    if (now != Where::NormalMode)
        seenGone_ = true;
    // ModuleGone matches no transition and is ignored. A repeated boot-loader report also becomes
    // ModuleGone, so recovery starts only on arrival in the boot loader.
    if (now == Where::NormalMode)
        handle(Event::ModuleBack);
    else if (now == Where::BootLoader && before != Where::BootLoader)
        handle(Event::ModuleInBootLoader);
    else
        handle(Event::ModuleGone);
}

namespace {

using State = ZVDeviceActionFlow::State;
using Event = ZVDeviceActionFlow::Event;

// Every transition of the flow: from a state, on an event, to a state. Entering a state that
// sends a command goes on into Failed when the device manager refuses it, and entering Succeeded
// goes into Failed when the module came back with another firmware than the one written
// (ZVDeviceActionFlow::enter). A running flow also fails when its wait bound runs out.
struct Transition {
    State from;
    Event on;
    State to;
};
// find_if takes the entry for the current state and event, and each from/event pair appears once,
// so the order of entries does not matter.
constexpr Transition kTransitions[] = {
    {State::Idle, Event::StartErase, State::Erasing},
    {State::Idle, Event::StartUpdate, State::Updating},
    {State::Idle, Event::StartRestore, State::Restoring},
    {State::Erasing, Event::EraseSucceeded, State::Succeeded},
    {State::Erasing, Event::EraseFailed, State::Failed},
    {State::Updating, Event::UpdateSucceeded, State::Restarting},
    {State::Updating, Event::UpdateFailed, State::Recovering},  // the module may be left in its boot loader
    {State::Recovering, Event::RecoverySucceeded, State::Restarting},
    {State::Recovering, Event::RecoveryFailed, State::Failed},
    {State::Restoring, Event::RestoreSucceeded, State::Restarting},
    {State::Restoring, Event::RestoreFailed, State::Failed},
    {State::Restarting, Event::ModuleBack, State::Succeeded},           // only once it was seen away
    {State::Restarting, Event::ModuleInBootLoader, State::Recovering},  // once per flow
    {State::Succeeded, Event::Acknowledged, State::Idle},
    {State::Failed, Event::Acknowledged, State::Idle},
};

// Only the three start events reach this from Idle; anything other than erase or update counts as
// restore.
ZVDeviceActionFlow::Action actionStartedBy(Event event) {
    switch (event) {
    case Event::StartErase:
        return ZVDeviceActionFlow::Action::Erase;
    case Event::StartUpdate:
        return ZVDeviceActionFlow::Action::Update;
    default:
        return ZVDeviceActionFlow::Action::Restore;
    }
}

}  // namespace

void ZVDeviceActionFlow::handle(Event event) {
    State to = State::Failed;
    // A timeout has no table entry and goes straight to Failed; it is dropped when the flow is no
    // longer running.
    if (event == Event::TimedOut) {
        if (!isRunning())
            return;
        ZVLOG("(%s)-Waited more than %lld s while %s: the action failed", qPrintable(serial()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(waitBound_).count()),
              nameOf(state_));
    } else {
        const auto transition = std::find_if(std::begin(kTransitions), std::end(kTransitions),
                                             [&](const Transition &t) { return t.from == state_ && t.on == event; });
        // An event with no transition from the current state is dropped with no log and no
        // callback.
        if (transition == std::end(kTransitions) || (event == Event::ModuleBack && !seenGone_))
            return;
        to = transition->to;
    }
    if (event == Event::ModuleInBootLoader) {
        // A second boot-loader arrival after a recovery was sent fails the flow instead of looping
        // between recovering and restarting.
        if (recovered_) {
            ZVLOG("(%s)-The module is in its boot loader again after a recovery", qPrintable(serial()));
            to = State::Failed;
        } else {
            ZVLOG("(%s)-The module came back in its boot loader: recovering it with the newest package",
                  qPrintable(serial()));
            action_ = Action::Update;  // what it goes through from now on
        }
    }
    const State before = state_;
    // Per-run bookkeeping is reset only when leaving Idle, so it spans the whole run; for example,
    // Restarting to Recovering keeps seenGone_.
    if (before == State::Idle) {
        action_ = actionStartedBy(event);
        seenGone_ = false;
        recovered_ = false;
        expectedRevision_.clear();
    }
    enter(to);
    // When enter lands back on the starting state, the deadline, log and callback are skipped.
    if (state_ == before)
        return;
    armDeadline();
    ZVLOG("(%s)-Device action: %s -> %s", qPrintable(serial()), nameOf(before), nameOf(state_));
    if (changed_)
        changed_();
}

void ZVDeviceActionFlow::enter(State state) {
    // Gone and back already while the action ran (TI's boot loader road).
    if (state == State::Restarting && seenGone_ && where_ == Where::NormalMode)
        state = State::Succeeded;
    // Every success passes through backState, so a run that wrote firmware still fails when the
    // module reports another version.
    if (state == State::Succeeded)
        state = backState();
    state_ = state;
    // A refused command means nothing will arrive, so the flow fails at once instead of waiting
    // for the deadline.
    if (!send(state))
        state_ = State::Failed;
}

ZVDeviceActionFlow::State ZVDeviceActionFlow::backState() const {
    // Erase and restore never set expectedRevision_, so they succeed without a version check.
    if (expectedRevision_.isEmpty())
        return State::Succeeded;  // no firmware was written
    const QString version = FirmwareUpdater::versionOfFirmwareRevision(revision_);
    if (!version.isEmpty() && ZVHelper::compareVersionText(version, expectedRevision_) == 0)
        return State::Succeeded;
    ZVLOG("(%s)-The module came back with firmware %s, not the package's %s: the update did not take",
          qPrintable(serial()), qPrintable(revision_), qPrintable(expectedRevision_));
    return State::Failed;
}

void ZVDeviceActionFlow::armDeadline() {
    // Each state change while running restarts the full wait bound, so the bound limits each
    // state, not the whole run.
    if (isRunning())
        deadline_->start(waitBound_);
    else
        deadline_->stop();
}

// Sends what the state waits for; false when the device manager refused it (nothing will come).
bool ZVDeviceActionFlow::send(State state) {
    const auto mgr = deviceMgr_.lock();
    // The refusal result is built up front and used for erase and restore when the manager is
    // gone; update and recovery go through the updater.
    const zvapiusb::ZvResult<void> noManager =
        ZVMakeError(kZVDeviceManagerErrorDomain, ZVDeviceManagerErrorNoDeviceManager,
                    QStringLiteral("There is no device manager to send the command."));
    zvapiusb::ZvResult<void> sent;
    const char *what = nullptr;
    switch (state) {
    case State::Erasing:
        what = "erase";
        sent = mgr ? mgr->eraseDevice(record_) : noManager;
        break;
    case State::Restoring:
        what = "restore";
        sent = mgr ? mgr->resetDevice(record_) : noManager;
        break;
    case State::Updating:
        what = "firmware update";
        expectedRevision_ = updater_.getFirmwareVersionIncludedInBundle();
        sent = updater_.updateDevice(record_);
        break;
    case State::Recovering:
        what = "recovery";
        // Marking the recovery here is what makes a later boot-loader arrival fail the flow in
        // handle.
        recovered_ = true;
        expectedRevision_ = updater_.getFirmwareVersionIncludedInBundle();
        sent = updater_.recoverDevice(record_);
        break;
    default:
        break;
    }
    if (!sent) {
        ZVLOG("(%s)-The %s did not start: %s", qPrintable(serial()), what, sent.error().description().c_str());
    }
    return sent.ok();
}

}  // namespace zvservices
