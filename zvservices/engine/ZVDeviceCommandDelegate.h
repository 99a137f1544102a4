#pragma once
// The results of the device manager's module commands, as the command executor's subscribers
// receive them. Every callback is optional (the default does nothing) and arrives on the main
// thread. Callbacks 1 to 10 carry a fresh record built from the module for this one result (find
// your own record by its serial); the two recovery callbacks carry the boot-loader module itself
// (match it by its USB location id).

#include "zvservices/engine/ZVCommand.h"
#include "zvservices/engine/ZVDeviceInfo.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace zvapiusb {
class ZorvalinHIDDevice;
}

namespace zvservices {

class ZVDeviceCommandDelegate {
public:
    virtual ~ZVDeviceCommandDelegate() = default;

    /// 1: the level, -1 when the read failed (the record's batteryLevel holds the same).
    virtual void onGetBatteryLevelCompleted(const ZVDeviceInfo &device, int32_t batteryLevel) {
        (void)device, (void)batteryLevel;
    }
    /// 2
    virtual void onSetClockForDeviceCompleted(const ZVDeviceInfo &device, bool success) { (void)device, (void)success; }
    /// 3
    virtual void onIdentifyDeviceCompleted(const ZVDeviceInfo &device, bool success) { (void)device, (void)success; }
    /// 4
    virtual void onEraseDeviceCompleted(const ZVDeviceInfo &device, bool success) { (void)device, (void)success; }
    /// 5
    virtual void onResetDeviceCompleted(const ZVDeviceInfo &device, bool success) { (void)device, (void)success; }
    /// 6
    virtual void onUpdateDeviceCompleted(const ZVDeviceInfo &device, bool success) { (void)device, (void)success; }
    /// 7: the firmware update's progress number, unchanged.
    virtual void onUpdateDeviceInProgress(const ZVDeviceInfo &device, float percentage) {
        (void)device, (void)percentage;
    }
    /// 8: the sessions; nothing on failure.
    virtual void onGetSessionListForDeviceCompleted(const ZVDeviceInfo &device, bool success,
                                                    const std::optional<ZVSessionList> &sessions) {
        (void)device, (void)success, (void)sessions;
    }
    /// 9: the assigned id; all bits set on failure.
    virtual void onAssignDefaultUser(const ZVDeviceInfo &device, bool success, uint64_t userId) {
        (void)device, (void)success, (void)userId;
    }
    /// 10: the module's default user; all bits set on failure.
    virtual void onGetDefaultUser(const ZVDeviceInfo &device, bool success, uint64_t userId) {
        (void)device, (void)success, (void)userId;
    }
    /// 11
    virtual void onRecoverDeviceCompleted(const std::shared_ptr<zvapiusb::ZorvalinHIDDevice> &device, bool success) {
        (void)device, (void)success;
    }
    /// 12: the firmware update's progress number, unchanged.
    virtual void onRecoverDeviceInProgress(const std::shared_ptr<zvapiusb::ZorvalinHIDDevice> &device,
                                           float percentage) {
        (void)device, (void)percentage;
    }
};

/// The user id that a failed assign or read reports: all 64 bits set.
inline constexpr uint64_t kZVNoUserId = ~uint64_t{0};

}  // namespace zvservices
