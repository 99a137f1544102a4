#pragma once
// What the screens, the application delegate and the firmware update policy ask of the device
// manager: the list of module records, the module commands, storing and uploading, and the three
// managers it works with.
//
// Records: every record is a std::shared_ptr<ZVDeviceInfo> owned by the device manager and kept
// after its module is unplugged (marked disconnected). A record argument is matched by its
// serial (normal-mode operations) or by its USB location id (recovery); passing a copy made
// elsewhere is fine. Records and their session lists are read and written on the main thread only.
//
// Threads: every operation is called on the main thread and returns at once without blocking it.
// Every result arrives later on the main thread: the completion of updateDeviceList, the
// callbacks of the command subscribers (ZVDeviceCommandDelegate), and the notifications
// "OnDeviceListChanged", "OnDeviceSessionFetchStatusChanged", "OnSessionListChangedForDevice",
// "OnSessionSyncStatusChanged", "OnDeviceSyncStart" and "OnDeviceSyncDone" (the last two with the
// module's ZVDeviceSyncher as object, a std::shared_ptr).
//
// Module commands succeed once the command has been sent; its result then comes through the
// subscribers' callbacks. They fail with "Device %@ not found" (domain
// "com.drelmontlabs.deviceManager", code 1) when the record's module is not plugged in (in
// boot-loader mode, for a recovery), and send nothing.

#include "zvservices/cloud/ZVServiceProtocol.h"
#include "zvservices/engine/ZVDeviceCommandDelegate.h"
#include "zvservices/engine/ZVDeviceInfo.h"
#include "zvservices/engine/ZVSessionRepositoryProtocol.h"
#include "zvservices/foundation/ZVCredentialManagerProtocol.h"
#include "zvservices/foundation/ZVPreferencesManagerProtocol.h"
#include "zvservices/foundation/ZVSession.h"

#include "zvapiusb/protocol/ZvError.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace zvservices {

/// Code of "Device %@ not found" in kZVDeviceManagerErrorDomain.
inline constexpr int32_t ZVDeviceManagerErrorDeviceNotFound = 1;
/// The domain's other codes are in ZVEngineErrors.h.

/// A module on the bus as the device library lists it now, whoever is signed in.
struct ZVPluggedModule {
    enum class Mode { Normal, BootLoader };
    Mode mode = Mode::Normal;
    /// Normal mode: the serial and the firmware revision the module reports; empty otherwise.
    QString serial;
    QString firmwareRevision;
    int32_t locationId = 0;
};

class ZVDeviceManagerProtocol {
public:
    using DeviceRecord = std::shared_ptr<ZVDeviceInfo>;
    using SessionRecord = std::shared_ptr<ZVSession>;
    /// Called only with an error: the cloud refused the account (ZVIsUnauthorizedError) while the
    /// records of modules known from the local store were rebuilt. Runs on the main thread.
    using DeviceListCompletion = std::function<void(const zvapiusb::ZvError &error)>;
    /// A module command's outcome: sent, or the error that says why not.
    using CommandResult = zvapiusb::ZvResult<void>;

    virtual ~ZVDeviceManagerProtocol() = default;

    // --- The device list -------------------------------------------------------------------

    /// Brings the records in line with the plugged-in modules, only while a user is signed in
    /// (otherwise nothing happens and completion is never called). The first update after start
    /// or after a sign-in first rebuilds the records of modules known from the local store and
    /// asks the cloud for their sessions' status. A request made while an update is under way is
    /// dropped. "OnDeviceListChanged" follows each reconciliation.
    virtual void updateDeviceList(DeviceListCompletion completion) = 0;
    /// The same without a completion.
    virtual void updateDeviceList() = 0;
    /// Every record, connected or not, in no set order; empty before the first update and after
    /// a sign-out.
    virtual std::vector<DeviceRecord> getDevices() = 0;
    /// The modules on the bus now, in normal and in boot-loader mode, signed in or not (the
    /// records follow the bus only while someone is signed in). "OnPluggedModulesChanged"
    /// follows each change of the library's lists.
    virtual std::vector<ZVPluggedModule> pluggedModules() = 0;

    // --- Module commands (results through the subscribers) -----------------------------------

    [[nodiscard]] virtual CommandResult identifyDevice(const DeviceRecord &device) = 0;
    /// Erases the SD card, then sets the clock; a successful erase reads the session list again.
    [[nodiscard]] virtual CommandResult eraseDevice(const DeviceRecord &device) = 0;
    [[nodiscard]] virtual CommandResult resetDevice(const DeviceRecord &device) = 0;
    /// Flashes the package at firmwareFile onto the module in normal mode.
    [[nodiscard]] virtual CommandResult updateDevice(const DeviceRecord &device, const QString &firmwareFile) = 0;
    /// Flashes the package onto the module in boot-loader mode at the record's USB location; the
    /// record counts as recovering until the recovery's completion.
    [[nodiscard]] virtual CommandResult recoverDevice(const DeviceRecord &device, const QString &firmwareFile) = 0;
    [[nodiscard]] virtual CommandResult assignDefaultUserToDevice(const DeviceRecord &device, uint64_t userId) = 0;
    [[nodiscard]] virtual CommandResult getDefaultUserForDevice(const DeviceRecord &device) = 0;

    /// Adds a subscriber to every command result (listed once, held until it unsubscribes).
    virtual void subscribeToCommandNotification(const std::shared_ptr<ZVDeviceCommandDelegate> &delegate) = 0;
    virtual void unSubscribeToCommandNotification(const std::shared_ptr<ZVDeviceCommandDelegate> &delegate) = 0;

    // --- Storing and uploading ---------------------------------------------------------------

    /// The manual sync of every record, connected or not.
    virtual void syncAllDevices() = 0;
    /// Cancels every upload, then every session storing.
    virtual void cancelAll() = 0;
    /// The manual sync of one module: stores missing session data first when the module is
    /// plugged in, else uploads what may be uploaded.
    virtual void sync(const DeviceRecord &device) = 0;
    /// Cancels the module's uploads.
    virtual void cancelSync(const DeviceRecord &device) = 0;
    /// Cancels the module's session storing.
    virtual void cancelStoring(const DeviceRecord &device) = 0;
    /// True while the module's device syncher runs an upload.
    virtual bool isDeviceSynching(const DeviceRecord &device) = 0;
    /// True while any module's device syncher runs an upload.
    virtual bool isSynching() = 0;
    /// True while a session storer of the module runs (or waits to run).
    virtual bool isStoringSessionsForDevice(const DeviceRecord &device) = 0;
    /// True while any session storer runs (or waits to run).
    virtual bool isStoringSessions() = 0;
    /// True from recoverDevice until the recovery's completion.
    virtual bool isDeviceRecovering(const DeviceRecord &device) = 0;
    /// Uploads the session when it may be uploaded (ready, failed or cancelled, not synced yet).
    virtual void syncSession(const SessionRecord &session, const DeviceRecord &device) = 0;
    /// Uploads the session whatever its state; stores its data first when it has none and the
    /// module is plugged in.
    virtual void forceSyncSession(const SessionRecord &session, const DeviceRecord &device) = 0;

    // --- The managers it works with (held weakly; their owner keeps them) ---------------------

    virtual std::shared_ptr<ZVServiceProtocol> service() const = 0;
    virtual void setService(const std::shared_ptr<ZVServiceProtocol> &service) = 0;
    virtual std::shared_ptr<ZVCredentialManagerProtocol> credMgr() const = 0;
    virtual void setCredMgr(const std::shared_ptr<ZVCredentialManagerProtocol> &credMgr) = 0;
    virtual std::shared_ptr<ZVPreferencesManagerProtocol> prefMgr() const = 0;
    virtual void setPrefMgr(const std::shared_ptr<ZVPreferencesManagerProtocol> &prefMgr) = 0;
    /// The local session store the engine works with (a screen reads a session's folder from it).
    virtual std::shared_ptr<ZVSessionRepositoryProtocol> localStore() const = 0;

    // --- The signed-in account's users -----------------------------------------------------------

    /// Why the signed-in account's users (its athletes) could not be loaded while uploads wait for
    /// them (the cloud's words); empty otherwise. "OnAccountUsersChanged" follows each change.
    virtual QString accountUsersProblem() const { return QString(); }
};

}  // namespace zvservices
