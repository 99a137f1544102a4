#pragma once
// The fan-out of command results to the subscribers of the command executor.
//
// Subscribers are listed once each (by identity) and held strongly until they are removed; a
// subscriber that lists an object owning the executor makes a cycle, so such an owner subscribes
// a small forwarding object and removes it when it goes.
//
// Delivery: every notify operation returns at once and the callbacks run later on the main thread,
// also when it is called on the main thread, so results keep the order in which they were made.
// Each delivery walks a copy of the list taken under the lock that subscribing and removing take,
// and calls the subscribers outside it, in the order of subscription. A subscriber that throws is
// logged and the next one is called. Deliveries still queued when the notifier is destroyed are
// dropped.

#include "zvservices/engine/ZVDeviceCommandDelegate.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zvservices {

class ZVDeviceCommandNotifyer : public std::enable_shared_from_this<ZVDeviceCommandNotifyer> {
public:
    static std::shared_ptr<ZVDeviceCommandNotifyer> create();
    ~ZVDeviceCommandNotifyer();
    ZVDeviceCommandNotifyer(const ZVDeviceCommandNotifyer &) = delete;
    ZVDeviceCommandNotifyer &operator=(const ZVDeviceCommandNotifyer &) = delete;

    /// Appends the subscriber unless it is already listed (null is ignored).
    void addDeviceCommandDelegate(const std::shared_ptr<ZVDeviceCommandDelegate> &delegate);
    /// Removes the subscriber when it is listed; otherwise nothing.
    void removeDeviceCommandDelegate(const std::shared_ptr<ZVDeviceCommandDelegate> &delegate);
    /// A copy of the list, in subscription order.
    std::vector<std::shared_ptr<ZVDeviceCommandDelegate>> commandNotificationDelegates() const;

    void notifyGotBatteryLevelForDevice(ZVDeviceInfo device, int32_t batteryLevel);
    void notifySetClockForDeviceCompleted(ZVDeviceInfo device, bool sucess);
    void notifyIdentifyDeviceCompleted(ZVDeviceInfo device, bool sucess);
    void notifyEraseDeviceCompleted(ZVDeviceInfo device, bool success);
    void notifyResetDeviceCompleted(ZVDeviceInfo device, bool success);
    void notifyUpdateDeviceCompleted(ZVDeviceInfo device, bool success);
    void notifyUpdateDeviceInProgress(ZVDeviceInfo device, float percentage);
    void notifyGetSessionListForDeviceCompleted(ZVDeviceInfo device, bool success,
                                                std::optional<ZVSessionList> sessions);
    void notifyAssignDefaultUser(ZVDeviceInfo device, bool success, uint64_t userId);
    void notifyGetDefaultUser(ZVDeviceInfo device, bool sucess, uint64_t userId);
    void notifyRecoverDeviceCompleted(std::shared_ptr<zvapiusb::ZorvalinHIDDevice> device, bool success);
    void notifyRecoverDeviceInProgress(std::shared_ptr<zvapiusb::ZorvalinHIDDevice> device, float percentage);

private:
    ZVDeviceCommandNotifyer() = default;
    using Call = std::function<void(ZVDeviceCommandDelegate &)>;
    /// Queues one delivery of `call` to every subscriber on the main thread.
    void fanOut(const char *callbackName, Call call);
    void deliver(const char *callbackName, const Call &call) const;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<ZVDeviceCommandDelegate>> commandNotificationDelegates_;
};

}  // namespace zvservices
