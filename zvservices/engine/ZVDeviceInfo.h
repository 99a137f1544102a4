#pragma once
// The application's record of one module, keyed by the module's serial: its identity as the
// module reported it, its connection and recovery state, its last battery level and default
// user, its sessions and the state of reading its session list.
//
// A plain value holder without a lock: the records the engine keeps live on the main thread,
// and the command executor builds a fresh one for each command result that travels as a value.

#include "zvservices/foundation/ZVSession.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace zvapiusb {
class ZorvalinCDCDevice;
class ZorvalinHIDDevice;
}  // namespace zvapiusb

namespace zvservices {

/// The state of reading a module's session list and storing its sessions.
enum ZVDeviceFetchStatus : int32_t {
    ZVDeviceFetchStatusNone = 0,      ///< initial value; never set explicitly
    ZVDeviceFetchStatusFetching = 1,  ///< the session-list command has been sent
    ZVDeviceFetchStatusFetched = 2,   ///< the list was read and every page storer ended without failure
    ZVDeviceFetchStatusFailed = 3,    ///< the list or a page storer failed; fetchErrorInformation says why
};

class ZVDeviceInfo {
public:
    /// Everything empty, 0 or false.
    ZVDeviceInfo() = default;

    /// The record of a module in normal mode: serial and identity texts from its identity, the
    /// name "ZV" followed by the serial from its twelfth character on ("ZV" alone for a shorter
    /// serial), its location id. Not connected (without the side effects of setIsConnected),
    /// battery 0, no default user, no sessions.
    static ZVDeviceInfo buildDeviceInfoFromUSBDevice(const zvapiusb::ZorvalinCDCDevice &device);
    /// The record of a module in boot-loader mode: serial and name "0x%X" of its location id,
    /// its location id, and setIsConnected(false) (battery -1, identity texts "N/A").
    static ZVDeviceInfo buildDeviceInfoFromHIDDevice(const zvapiusb::ZorvalinHIDDevice &device);
    /// "ZV" + the serial from index 11 on; "ZV" for a serial of 11 characters or fewer.
    static QString nameForSerial(const QString &serial);

    /// Refreshes this record from another: setIsConnected(other.isConnected()) with its side
    /// effects, then serial, name, battery level, default user, the three identity texts and the
    /// location id. Sessions, the recovery flag, the fetch status and its error text stay.
    void copyFrom(const ZVDeviceInfo &other);

    bool isConnected() const { return isConnected_; }
    /// false also sets battery -1, no default user and "N/A" for model and both revisions;
    /// true changes nothing else.
    void setIsConnected(bool connected);
    bool isInRecovery() const { return isInRecovery_; }
    void setIsInRecovery(bool v) { isInRecovery_ = v; }
    int32_t batteryLevel() const { return batteryLevel_; }
    void setBatteryLevel(int32_t v) { batteryLevel_ = v; }
    int32_t locationId() const { return locationId_; }
    void setLocationId(int32_t v) { locationId_ = v; }
    ZVDeviceFetchStatus fetchStatus() const { return fetchStatus_; }
    void setFetchStatus(ZVDeviceFetchStatus v) { fetchStatus_ = v; }
    const QString &serial() const { return serial_; }
    void setSerial(const QString &v) { serial_ = v; }
    const QString &name() const { return name_; }
    void setName(const QString &v) { name_ = v; }
    const QString &modelNumber() const { return modelNumber_; }
    void setModelNumber(const QString &v) { modelNumber_ = v; }
    const QString &hardwareRevision() const { return hardwareRevision_; }
    void setHardwareRevision(const QString &v) { hardwareRevision_ = v; }
    const QString &firmwareRevision() const { return firmwareRevision_; }
    void setFirmwareRevision(const QString &v) { firmwareRevision_ = v; }
    /// Nothing until read and while disconnected.
    const std::optional<uint64_t> &defaultUserId() const { return defaultUserId_; }
    void setDefaultUserId(std::optional<uint64_t> v) { defaultUserId_ = v; }
    /// The module's sessions (kept newest first by the session storer).
    std::vector<std::shared_ptr<ZVSession>> &sessions() { return sessions_; }
    const std::vector<std::shared_ptr<ZVSession>> &sessions() const { return sessions_; }
    void setSessions(std::vector<std::shared_ptr<ZVSession>> v) { sessions_ = std::move(v); }
    const QString &fetchErrorInformation() const { return fetchErrorInformation_; }
    void setFetchErrorInformation(const QString &v) { fetchErrorInformation_ = v; }

    /// "name:%@, serial:%@, batt:%i".
    QString description() const;

private:
    bool isConnected_ = false;
    bool isInRecovery_ = false;
    int32_t batteryLevel_ = 0;
    int32_t locationId_ = 0;
    ZVDeviceFetchStatus fetchStatus_ = ZVDeviceFetchStatusNone;
    QString serial_;
    QString name_;
    QString modelNumber_;
    QString hardwareRevision_;
    QString firmwareRevision_;
    std::optional<uint64_t> defaultUserId_;
    std::vector<std::shared_ptr<ZVSession>> sessions_;
    QString fetchErrorInformation_;
};

}  // namespace zvservices
