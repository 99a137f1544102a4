#include "zvservices/ui/ZVDeviceActionFlow.h"

#include "zvservices/foundation/ZVLogger.h"

#include <algorithm>
#include <iterator>

namespace zvservices {

ZVDeviceActionFlow::ZVDeviceActionFlow(std::weak_ptr<ZVDeviceManagerProtocol> deviceMgr, std::function<void()> changed)
    : deviceMgr_(std::move(deviceMgr)), changed_(std::move(changed)) {}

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

void ZVDeviceActionFlow::startErase(const DeviceRecord &record) {
    if (state_ != State::Idle || !record)
        return;
    record_ = record;
    handle(Event::StartErase);
}

void ZVDeviceActionFlow::startRestore(const DeviceRecord &record) {
    if (state_ != State::Idle || !record)
        return;
    record_ = record;
    handle(Event::StartRestore);
}

void ZVDeviceActionFlow::startUpdate(const DeviceRecord &record, const FirmwareUpdater &updater) {
    if (state_ != State::Idle || !record)
        return;
    record_ = record;
    updater_ = updater;
    handle(Event::StartUpdate);
}

void ZVDeviceActionFlow::moduleSeen(const DeviceRecord &record) {
    if (!record)
        return;
    if (state_ == State::Idle) {
        record_ = record;
        return;
    }
    // The device manager may hand a fresh record object for the same module.
    record_ = record;
    handle(record->isConnected() ? Event::ModuleBack : Event::ModuleGone);
}

namespace {

using State = ZVDeviceActionFlow::State;
using Event = ZVDeviceActionFlow::Event;

// Every transition of the flow: from a state, on an event, to a state. Entering a state that
// sends a command goes on into Failed when the device manager refuses it (ZVDeviceActionFlow::enter).
struct Transition {
    State from;
    Event on;
    State to;
};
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
    {State::Restarting, Event::ModuleBack, State::Succeeded},  // only once it was seen gone
    {State::Succeeded, Event::Acknowledged, State::Idle},
    {State::Failed, Event::Acknowledged, State::Idle},
};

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
    if (isRunning() && event == Event::ModuleGone)
        seenGone_ = true;
    const auto transition = std::find_if(std::begin(kTransitions), std::end(kTransitions),
                                         [&](const Transition &t) { return t.from == state_ && t.on == event; });
    if (transition == std::end(kTransitions) || (event == Event::ModuleBack && !seenGone_))
        return;
    const State before = state_;
    if (before == State::Idle) {
        action_ = actionStartedBy(event);
        seenGone_ = false;
    }
    enter(transition->to);
    if (state_ == before)
        return;
    ZVLOG("(%s)-Device action: %s -> %s", qPrintable(record_ ? record_->serial() : QString()), nameOf(before),
          nameOf(state_));
    if (changed_)
        changed_();
}

void ZVDeviceActionFlow::enter(State state) {
    state_ = state;
    if (state == State::Restarting && seenGone_ && record_ && record_->isConnected()) {
        // Gone and back already while the action ran (TI's boot loader road).
        state_ = State::Succeeded;
        return;
    }
    if (!send(state))
        state_ = State::Failed;
}

// Sends what the state waits for; false when the device manager refused it (nothing will come).
bool ZVDeviceActionFlow::send(State state) {
    const auto mgr = deviceMgr_.lock();
    const zvapiusb::ZvResult<void> noManager = zvapiusb::ZvError{}.withContext("no device manager");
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
        sent = updater_.updateDevice(record_);
        break;
    case State::Recovering:
        what = "recovery";
        sent = updater_.recoverDevice(record_);
        break;
    default:
        break;
    }
    if (!sent) {
        const std::string &message = sent.error().message;
        ZVLOG("(%s)-The %s did not start: %s", qPrintable(record_ ? record_->serial() : QString()), what,
              message.empty() ? "no device manager or no firmware package" : message.c_str());
    }
    return sent.ok();
}

}  // namespace zvservices
