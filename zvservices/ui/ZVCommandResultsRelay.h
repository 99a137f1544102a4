#pragma once
// Hands the device manager's command results to a screen (or to another object of the screens,
// such as the device action flows): each result is copied and handed on later, on the main
// thread, and only while the receiver still lives (it is held weakly). The receiver sets the
// handlers it cares for; the others are dropped.

#include "zvservices/engine/ZVDeviceCommandDelegate.h"
#include "zvservices/engine/ZVDeviceManagerProtocol.h"

#include <QObject>
#include <QPointer>

#include <functional>

namespace zvservices {

class ZVCommandResultsRelay : public ZVDeviceCommandDelegate {
public:
    /// screen: the receiver; a result arriving after it is gone is dropped.
    explicit ZVCommandResultsRelay(QObject *screen) : screen_(screen) {}

    std::function<void(const ZVDeviceInfo &device, int32_t level)> batteryLevel;
    std::function<void(const ZVDeviceInfo &device, bool success, uint64_t userId)> assignedDefaultUser;
    std::function<void(const ZVDeviceInfo &device, bool success, uint64_t userId)> defaultUser;
    /// The boot-loader module's USB location and the progress number.
    std::function<void(int32_t locationId, float percentage)> recoverInProgress;
    std::function<void(const ZVDeviceInfo &device, bool success)> eraseCompleted;
    std::function<void(const ZVDeviceInfo &device, bool success)> resetCompleted;
    std::function<void(const ZVDeviceInfo &device, bool success)> updateCompleted;
    /// The boot-loader module's USB location and whether the recovery succeeded.
    std::function<void(int32_t locationId, bool success)> recoverCompleted;

    /// Subscribes the relay to the device manager's results (nothing without a manager).
    static void subscribe(const std::weak_ptr<ZVDeviceManagerProtocol> &deviceMgr,
                          const std::shared_ptr<ZVCommandResultsRelay> &relay);
    /// Ends what a screen observes: its notifications and the relay's subscription (the relay is
    /// dropped).
    static void unsubscribe(QObject *screen, const std::weak_ptr<ZVDeviceManagerProtocol> &deviceMgr,
                            std::shared_ptr<ZVCommandResultsRelay> &relay);

    void onGetBatteryLevelCompleted(const ZVDeviceInfo &device, int32_t level) override;
    void onAssignDefaultUser(const ZVDeviceInfo &device, bool success, uint64_t userId) override;
    void onGetDefaultUser(const ZVDeviceInfo &device, bool success, uint64_t userId) override;
    void onRecoverDeviceInProgress(const std::shared_ptr<zvapiusb::ZorvalinHIDDevice> &device,
                                   float percentage) override;
    void onEraseDeviceCompleted(const ZVDeviceInfo &device, bool success) override;
    void onResetDeviceCompleted(const ZVDeviceInfo &device, bool success) override;
    void onUpdateDeviceCompleted(const ZVDeviceInfo &device, bool success) override;
    void onRecoverDeviceCompleted(const std::shared_ptr<zvapiusb::ZorvalinHIDDevice> &device, bool success) override;

private:
    /// Runs fn later on the main thread while the screen lives.
    void later(std::function<void()> fn) const;

    QPointer<QObject> screen_;
};

}  // namespace zvservices
