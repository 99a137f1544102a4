/*
 * actions_ maps a record serial to its running action, and waiting_ keeps deferred work in arrival
 * order. hold, ended and recoveryEnded change actions_. Each ending calls resume, which pulls out
 * the work that running() no longer blocks, calls freed_ first, then runs that work.
 */
#include "zvservices/engine/ZVModuleActionHold.h"

#include "zvservices/foundation/ZVLogger.h"

#include "zvapiusb/transport/ZvQueuedCall.h"

#include <algorithm>
#include <utility>

namespace zvservices {

const char *ZVModuleActionHold::nameOf(Action action) {
    switch (action) {
    case Action::Erase:
        return "erase";
    case Action::Reset:
        return "restore";
    case Action::Update:
        return "firmware update";
    case Action::Recover:
        return "recovery";
    }
    // Reached only for a value outside the four enumerators.
    return "action";
}

ZVModuleActionHold::ZVModuleActionHold(std::function<void()> freed) : freed_(std::move(freed)) {}

const ZVModuleActionHold::Running *ZVModuleActionHold::running(const QString &serial, int32_t locationId) const {
    for (const auto &[held, running] : actions_)
        if ((!serial.isEmpty() && held == serial) || (locationId != 0 && running.locationId == locationId))
            return &running;
    return nullptr;
}

bool ZVModuleActionHold::isRecovering(const QString &serial) const {
    const auto mark = actions_.find(serial);
    return mark != actions_.end() && mark->second.kind == Action::Recover;
}

void ZVModuleActionHold::hold(const QString &serial, Action kind, int32_t locationId) {
    // Replaces any action already held under that serial.
    actions_[serial] = Running{kind, locationId};
}

void ZVModuleActionHold::ended(const QString &serial, Action kind) {
    const auto held = actions_.find(serial);
    // The kind must match, so an update's ended never releases a recovery held under the same
    // serial.
    if (held == actions_.end() || held->second.kind != kind)
        return;  // not an action held here (or already ended)
    actions_.erase(held);
    resume();
}

void ZVModuleActionHold::recoveryEnded(int32_t locationId) {
    // Removes every recovery at that location, whatever serial held it; other kinds of action at
    // that location stay.
    const auto ended = std::erase_if(actions_, [locationId](const auto &mark) {
        return mark.second.kind == Action::Recover && mark.second.locationId == locationId;
    });
    if (ended)
        resume();
}

void ZVModuleActionHold::whenFree(const QString &serial, int32_t locationId, const char *what,
                                  std::function<void()> work) {
    const Running *action = running(serial, locationId);
    if (!action) {
        zvapiusb::zvRunLogged(what, work);
        return;
    }
    // Duplicates are found by serial and kind only, not by location.
    const bool waits = std::any_of(waiting_.begin(), waiting_.end(),
                                   [&](const WaitingWork &w) { return w.serial == serial && w.what == what; });
    if (waits)
        return;
    ZVLOG("(%s)-The module's %s is running: %s waits for its end", qPrintable(serial), nameOf(action->kind), what);
    waiting_.push_back(WaitingWork{serial, locationId, what, std::move(work)});
}

void ZVModuleActionHold::resume() {
    std::vector<WaitingWork> ready, still;
    for (auto &w : waiting_)
        (running(w.serial, w.locationId) ? still : ready).push_back(std::move(w));
    // waiting_ is replaced before anything runs, so work that calls whenFree again appends to the
    // new list.
    waiting_ = std::move(still);
    if (freed_)
        freed_();
    for (auto &w : ready)
        zvapiusb::zvRunLogged(w.what.c_str(), w.work);
}

}  // namespace zvservices
