/*
 * Keeps a mutex-guarded subscriber list and turns each notify call into a Call that wraps one
 * delegate method. fanOut posts that Call to the application object through zvPostQueued, and
 * deliver later runs it against a snapshot of the list. The notify methods differ only in the
 * callback they wrap and the values they capture; the record or HID device is moved into the
 * lambda so it lives until delivery.
 */
#include "zvservices/engine/ZVDeviceCommandNotifyer.h"

#include "zvapiusb/transport/ZvQueuedCall.h"
#include "zvservices/foundation/ZVLogger.h"

#include <QCoreApplication>

#include <algorithm>
#include <exception>

namespace zvservices {

// Construction goes through here so the notifier is owned by a shared_ptr; otherwise
// weak_from_this in fanOut would be empty and every posted delivery would be skipped.
std::shared_ptr<ZVDeviceCommandNotifyer> ZVDeviceCommandNotifyer::create() {
    return std::shared_ptr<ZVDeviceCommandNotifyer>(new ZVDeviceCommandNotifyer());
}

ZVDeviceCommandNotifyer::~ZVDeviceCommandNotifyer() = default;

void ZVDeviceCommandNotifyer::addDeviceCommandDelegate(const std::shared_ptr<ZVDeviceCommandDelegate> &delegate) {
    // Null is refused so delivery never dereferences an empty pointer.
    if (!delegate)
        return;
    std::lock_guard lock(mutex_);
    // Identity is pointer equality, so adding the same subscriber twice still gives one call per
    // result.
    if (std::find(commandNotificationDelegates_.begin(), commandNotificationDelegates_.end(), delegate) ==
        commandNotificationDelegates_.end())
        commandNotificationDelegates_.push_back(delegate);
}

void ZVDeviceCommandNotifyer::removeDeviceCommandDelegate(const std::shared_ptr<ZVDeviceCommandDelegate> &delegate) {
    // Declared before the guard, so it is destroyed after the mutex is released; if this was the
    // last reference, the destructor then runs unlocked and may add or remove subscribers without
    // deadlock.
    std::shared_ptr<ZVDeviceCommandDelegate> removed;  // released outside the lock
    std::lock_guard lock(mutex_);
    auto it = std::find(commandNotificationDelegates_.begin(), commandNotificationDelegates_.end(), delegate);
    if (it == commandNotificationDelegates_.end())
        return;
    removed = std::move(*it);
    commandNotificationDelegates_.erase(it);
}

std::vector<std::shared_ptr<ZVDeviceCommandDelegate>> ZVDeviceCommandNotifyer::commandNotificationDelegates() const {
    std::lock_guard lock(mutex_);
    // Copying under the lock lets callers walk the list without holding it.
    return commandNotificationDelegates_;
}

void ZVDeviceCommandNotifyer::fanOut(const char *callbackName, Call call) {
    QCoreApplication *app = QCoreApplication::instance();
    // Here subscribers run synchronously on the calling thread before fanOut returns.
    if (!app) {
        deliver(callbackName, call);  // no main event loop to hand over to
        return;
    }
    // Only a weak reference is captured, so queued tasks do not keep the notifier alive;
    // callbackName is kept as a bare pointer and must outlive the task, as string literals do.
    zvapiusb::zvPostQueued(app, [weak = weak_from_this(), callbackName, call = std::move(call)] {
        if (auto self = weak.lock())
            self->deliver(callbackName, call);
    });
}

void ZVDeviceCommandNotifyer::deliver(const char *callbackName, const Call &call) const {
    // A subscriber added or removed during a callback affects only later deliveries, and the
    // snapshot's shared_ptrs keep each listed subscriber alive through its call.
    for (const auto &subscriber : commandNotificationDelegates()) {
        try {
            call(*subscriber);
        } catch (const std::exception &e) {
            ZVLOG("A subscriber raised an exception in %s: %s", callbackName, e.what());
        } catch (...) {
            // Exceptions not derived from std::exception carry no message, so only the callback
            // name is logged.
            ZVLOG("A subscriber raised an exception in %s", callbackName);
        }
    }
}

void ZVDeviceCommandNotifyer::notifyGotBatteryLevelForDevice(ZVDeviceInfo device, int32_t batteryLevel) {
    // The Call lives in the posted task, so every subscriber gets a const reference to one shared
    // record.
    fanOut("onGetBatteryLevelCompleted", [device = std::move(device), batteryLevel](ZVDeviceCommandDelegate &d) {
        d.onGetBatteryLevelCompleted(device, batteryLevel);
    });
}

void ZVDeviceCommandNotifyer::notifySetClockForDeviceCompleted(ZVDeviceInfo device, bool sucess) {
    fanOut("onSetClockForDeviceCompleted", [device = std::move(device), sucess](ZVDeviceCommandDelegate &d) {
        d.onSetClockForDeviceCompleted(device, sucess);
    });
}

void ZVDeviceCommandNotifyer::notifyIdentifyDeviceCompleted(ZVDeviceInfo device, bool sucess) {
    fanOut("onIdentifyDeviceCompleted", [device = std::move(device), sucess](ZVDeviceCommandDelegate &d) {
        d.onIdentifyDeviceCompleted(device, sucess);
    });
}

void ZVDeviceCommandNotifyer::notifyEraseDeviceCompleted(ZVDeviceInfo device, bool success) {
    fanOut("onEraseDeviceCompleted", [device = std::move(device), success](ZVDeviceCommandDelegate &d) {
        d.onEraseDeviceCompleted(device, success);
    });
}

void ZVDeviceCommandNotifyer::notifyResetDeviceCompleted(ZVDeviceInfo device, bool success) {
    fanOut("onResetDeviceCompleted", [device = std::move(device), success](ZVDeviceCommandDelegate &d) {
        d.onResetDeviceCompleted(device, success);
    });
}

void ZVDeviceCommandNotifyer::notifyUpdateDeviceCompleted(ZVDeviceInfo device, bool success) {
    fanOut("onUpdateDeviceCompleted", [device = std::move(device), success](ZVDeviceCommandDelegate &d) {
        d.onUpdateDeviceCompleted(device, success);
    });
}

void ZVDeviceCommandNotifyer::notifyUpdateDeviceInProgress(ZVDeviceInfo device, float percentage) {
    fanOut("onUpdateDeviceInProgress", [device = std::move(device), percentage](ZVDeviceCommandDelegate &d) {
        d.onUpdateDeviceInProgress(device, percentage);
    });
}

void ZVDeviceCommandNotifyer::notifyGetSessionListForDeviceCompleted(ZVDeviceInfo device, bool success,
                                                                     std::optional<ZVSessionList> sessions) {
    fanOut("onGetSessionListForDeviceCompleted",
           [device = std::move(device), success, sessions = std::move(sessions)](ZVDeviceCommandDelegate &d) {
               d.onGetSessionListForDeviceCompleted(device, success, sessions);
           });
}

void ZVDeviceCommandNotifyer::notifyAssignDefaultUser(ZVDeviceInfo device, bool success, uint64_t userId) {
    fanOut("onAssignDefaultUser", [device = std::move(device), success, userId](ZVDeviceCommandDelegate &d) {
        d.onAssignDefaultUser(device, success, userId);
    });
}

void ZVDeviceCommandNotifyer::notifyGetDefaultUser(ZVDeviceInfo device, bool sucess, uint64_t userId) {
    fanOut("onGetDefaultUser", [device = std::move(device), sucess, userId](ZVDeviceCommandDelegate &d) {
        d.onGetDefaultUser(device, sucess, userId);
    });
}

void ZVDeviceCommandNotifyer::notifyRecoverDeviceCompleted(std::shared_ptr<zvapiusb::ZorvalinHIDDevice> device,
                                                           bool success) {
    // Capturing the shared_ptr keeps the boot-loader module alive until every subscriber has been
    // called.
    fanOut("onRecoverDeviceCompleted", [device = std::move(device), success](ZVDeviceCommandDelegate &d) {
        d.onRecoverDeviceCompleted(device, success);
    });
}

void ZVDeviceCommandNotifyer::notifyRecoverDeviceInProgress(std::shared_ptr<zvapiusb::ZorvalinHIDDevice> device,
                                                            float percentage) {
    fanOut("onRecoverDeviceInProgress", [device = std::move(device), percentage](ZVDeviceCommandDelegate &d) {
        d.onRecoverDeviceInProgress(device, percentage);
    });
}

}  // namespace zvservices
