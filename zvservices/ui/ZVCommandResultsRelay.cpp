/*
 * Each override copies its result into a closure and posts it through
 * ZVNotificationCenter::runOnMainThread. The closure calls the handler only if the screen, held by
 * a QPointer, still exists by then. Handlers are captured by value when posted, so replacing one
 * afterwards does not change results already queued. subscribe and unsubscribe pair the relay with
 * the device manager; unsubscribe also removes the screen's observers and resets the caller's
 * pointer.
 */
#include "zvservices/ui/ZVCommandResultsRelay.h"

#include "zvservices/foundation/ZVNotificationCenter.h"

#include "zvapiusb/firmware/ZorvalinHIDDevice.h"

namespace zvservices {

void ZVCommandResultsRelay::later(std::function<void()> fn) const {
    ZVNotificationCenter::runOnMainThread([screen = screen_, fn = std::move(fn)] {
        // The check runs when the closure runs, not when it is posted, so a screen deleted in
        // between drops the result.
        if (screen)
            fn();
    });
}

void ZVCommandResultsRelay::subscribe(const std::weak_ptr<ZVDeviceManagerProtocol> &deviceMgr,
                                      const std::shared_ptr<ZVCommandResultsRelay> &relay) {
    if (const auto mgr = deviceMgr.lock())
        mgr->subscribeToCommandNotification(relay);
}

void ZVCommandResultsRelay::unsubscribe(QObject *screen, const std::weak_ptr<ZVDeviceManagerProtocol> &deviceMgr,
                                        std::shared_ptr<ZVCommandResultsRelay> &relay) {
    ZVNotificationCenter::defaultCenter().removeObserver(screen);
    // Unsubscribing needs both a live manager and a relay; the relay pointer is reset either way.
    if (const auto mgr = deviceMgr.lock(); mgr && relay)
        mgr->unSubscribeToCommandNotification(relay);
    relay.reset();
}

void ZVCommandResultsRelay::onGetBatteryLevelCompleted(const ZVDeviceInfo &device, int32_t level) {
    // Without a handler, the result is dropped here and nothing is posted.
    if (batteryLevel)
        later([handler = batteryLevel, device, level] { handler(device, level); });
}

void ZVCommandResultsRelay::onAssignDefaultUser(const ZVDeviceInfo &device, bool success, uint64_t userId) {
    if (assignedDefaultUser)
        later([handler = assignedDefaultUser, device, success, userId] { handler(device, success, userId); });
}

void ZVCommandResultsRelay::onGetDefaultUser(const ZVDeviceInfo &device, bool success, uint64_t userId) {
    if (defaultUser)
        later([handler = defaultUser, device, success, userId] { handler(device, success, userId); });
}

void ZVCommandResultsRelay::onRecoverDeviceInProgress(const std::shared_ptr<zvapiusb::ZorvalinHIDDevice> &device,
                                                      float percentage) {
    if (recoverInProgress && device)
        later([handler = recoverInProgress, locationId = device->locationID(), percentage] {
            handler(locationId, percentage);
        });
}

void ZVCommandResultsRelay::onEraseDeviceCompleted(const ZVDeviceInfo &device, bool success) {
    if (eraseCompleted)
        later([handler = eraseCompleted, device, success] { handler(device, success); });
}

void ZVCommandResultsRelay::onResetDeviceCompleted(const ZVDeviceInfo &device, bool success) {
    if (resetCompleted)
        later([handler = resetCompleted, device, success] { handler(device, success); });
}

void ZVCommandResultsRelay::onUpdateDeviceCompleted(const ZVDeviceInfo &device, bool success) {
    if (updateCompleted)
        later([handler = updateCompleted, device, success] { handler(device, success); });
}

void ZVCommandResultsRelay::onRecoverDeviceCompleted(const std::shared_ptr<zvapiusb::ZorvalinHIDDevice> &device,
                                                     bool success) {
    if (recoverCompleted && device)
        later(
            [handler = recoverCompleted, locationId = device->locationID(), success] { handler(locationId, success); });
}

}  // namespace zvservices
