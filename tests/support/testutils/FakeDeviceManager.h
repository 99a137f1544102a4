#pragma once
// The device manager the screens' tests (and the detail screen's benchmark) drive in place of the
// engine: it lists the module records the test sets, takes a command only for a module the test
// has plugged in, records every request of the screens in order, and hands command results to
// the subscribers when the test delivers them. Also the module and session records a test shows.
// It is built on the engine's headers: for tests that link the engine (the screens' tests do).

#include "zvservices/engine/ZVDeviceManagerProtocol.h"
#include "zvservices/engine/ZVEngineErrors.h"
#include "zvservices/foundation/ZVNotificationCenter.h"
#include "zvservices/foundation/ZVSession.h"

#include "zvapiusb/firmware/ZorvalinHIDDevice.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace zvtest {

// A session of module `serial` starting `startSeconds` after 1970 and lasting `seconds`.
inline std::shared_ptr<zvservices::ZVSession> makeSession(const QString &serial, uint64_t startSeconds,
                                                          zvservices::ZVSessionSyncStatus status, qint64 userId = 7,
                                                          uint64_t seconds = 600) {
    auto s = std::make_shared<zvservices::ZVSession>();
    s->setDeviceSerial(serial);
    s->setStart(zvapiusb::ZorvalinTime(startSeconds * 256));
    s->setEnd(zvapiusb::ZorvalinTime((startSeconds + seconds) * 256));
    s->setPageCount(2048);
    s->setUserId(userId);
    s->setSyncStatus(status);
    return s;
}

// A connected module record.
inline std::shared_ptr<zvservices::ZVDeviceInfo> makeDevice(const QString &serial, const QString &firmware = "1.2.0") {
    auto d = std::make_shared<zvservices::ZVDeviceInfo>();
    d->setSerial(serial);
    d->setName(zvservices::ZVDeviceInfo::nameForSerial(serial));
    d->setModelNumber(QStringLiteral("ZV-M2"));
    d->setHardwareRevision(QStringLiteral("3.1"));
    d->setFirmwareRevision(firmware);
    d->setIsConnected(true);
    d->setBatteryLevel(80);
    d->setLocationId(0x14200000);
    return d;
}

// A module in its boot loader at that USB location, as the recovery results name it.
inline std::shared_ptr<zvapiusb::ZorvalinHIDDevice> bootLoaderModule(int32_t location) {
    auto hid = std::make_shared<zvapiusb::hidDevice>(
        nullptr, zvapiusb::HidIdentity{uint32_t(location), 0x2047, 0x0200, "", "", "", ""});
    return zvapiusb::ZorvalinHIDDevice::ZorvalinHIDWithHIDDevice(hid);
}

class FakeDeviceManager : public zvservices::ZVDeviceManagerProtocol {
public:
    // --- What the test sets --------------------------------------------------------------------
    std::vector<DeviceRecord> devices;    // the list getDevices() answers
    std::set<QString> plugged;            // normal-mode modules a command reaches, by serial
    std::set<int32_t> bootLoaders;        // boot-loader modules a recovery reaches, by location id
    std::map<QString, QString> firmware;  // what a plugged module reports (else its listed record's)
    std::set<QString> synching, storing, recovering;
    std::set<QString> actionRunning;  // modules whose update, restore, recovery or erase the engine still runs
    std::shared_ptr<zvservices::ZVSessionRepositoryProtocol> store;  // the local store localStore() answers
    QString usersProblem;                                            // what accountUsersProblem() answers

    // Lists a module's record; a connected one is plugged in.
    DeviceRecord add(const QString &serial, bool connected = true, std::optional<uint64_t> user = std::nullopt) {
        auto record = std::make_shared<zvservices::ZVDeviceInfo>();
        record->setSerial(serial);
        record->setIsConnected(connected);
        record->setBatteryLevel(connected ? 80 : -1);
        record->setDefaultUserId(connected ? user : std::nullopt);
        devices.push_back(record);
        if (connected)
            plugged.insert(serial);
        return record;
    }
    // Plugs a listed module in or out: its record and `plugged` follow.
    void setConnected(const DeviceRecord &record, bool connected) {
        record->setIsConnected(connected);
        if (connected)
            plugged.insert(record->serial());
        else
            plugged.erase(record->serial());
    }
    DeviceRecord find(const QString &serial) const {
        for (const DeviceRecord &r : devices)
            if (r->serial() == serial)
                return r;
        return nullptr;
    }
    // Puts the record's module on the bus or takes it off, as the record says (with the record's
    // firmware revision), and posts "OnPluggedModulesChanged" as the library's lists changing do.
    void showOnTheBus(const DeviceRecord &record) {
        if (record->isConnected()) {
            plugged.insert(record->serial());
            firmware[record->serial()] = record->firmwareRevision();
        } else {
            plugged.erase(record->serial());
        }
        postPluggedModulesChanged();
    }
    // Posts "OnPluggedModulesChanged" as the real manager does: with the modules as they are now.
    void postPluggedModulesChanged() {
        zvservices::ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(
            QString::fromLatin1(zvservices::kOnPluggedModulesChanged),
            std::make_shared<zvservices::ZVPluggedModules>(pluggedModules()));
    }
    // Posts "OnDeviceListChanged" as the real manager does after a reconciliation.
    static void postListChanged() {
        zvservices::ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(
            QString::fromLatin1(zvservices::kOnDeviceListChanged));
    }
    // Runs fn on every subscriber, as the executor's fan-out does (on the main thread).
    void deliver(const std::function<void(zvservices::ZVDeviceCommandDelegate &)> &fn) {
        const auto list = subscribers;
        for (const auto &s : list)
            fn(*s);
    }

    // --- What the screens asked, in order: "identify ZV-1", "assign 12 ZV-1", "getuser ZV-1",
    // "update <file name> ZV-1", "recover <file name> ZV-1", "erase ZV-1", "reset ZV-1",
    // "syncAll", "cancelAll", "sync ZV-1", "cancelSync ZV-1", "cancelStoring ZV-1",
    // "forceSync ZV-1". A command refused for a module not plugged in is not recorded.
    QStringList calls;
    std::vector<std::shared_ptr<zvservices::ZVSession>> forced;
    std::vector<std::shared_ptr<zvservices::ZVDeviceCommandDelegate>> subscribers;

    // --- The protocol --------------------------------------------------------------------------
    void updateDeviceList(DeviceListCompletion) override {}
    void updateDeviceList() override {}
    std::vector<DeviceRecord> getDevices() override { return devices; }
    // `plugged` in normal mode (location and revision from `firmware` or the listed record), then
    // `bootLoaders`.
    std::vector<zvservices::ZVPluggedModule> pluggedModules() override {
        std::vector<zvservices::ZVPluggedModule> modules;
        for (const QString &serial : plugged) {
            zvservices::ZVPluggedModule module;
            module.serial = serial;
            const DeviceRecord record = find(serial);
            const auto reported = firmware.find(serial);
            module.firmwareRevision = reported != firmware.end() ? reported->second
                                      : record                   ? record->firmwareRevision()
                                                                 : QString();
            module.locationId = record ? record->locationId() : 0;
            modules.push_back(module);
        }
        for (const int32_t location : bootLoaders) {
            zvservices::ZVPluggedModule module;
            module.mode = zvservices::ZVPluggedModule::Mode::BootLoader;
            module.locationId = location;
            modules.push_back(module);
        }
        return modules;
    }

    CommandResult identifyDevice(const DeviceRecord &d) override { return command("identify", d); }
    CommandResult eraseDevice(const DeviceRecord &d) override { return command("erase", d); }
    CommandResult resetDevice(const DeviceRecord &d) override { return command("reset", d); }
    CommandResult updateDevice(const DeviceRecord &d, const QString &file) override {
        return command("update " + file.section('/', -1), d);
    }
    CommandResult recoverDevice(const DeviceRecord &d, const QString &file) override {
        if (!bootLoaders.count(d->locationId()))
            return refuse(d);
        calls << "recover " + file.section('/', -1) + " " + d->serial();
        return CommandResult::success();
    }
    CommandResult assignDefaultUserToDevice(const DeviceRecord &d, uint64_t userId) override {
        return command("assign " + QString::number(userId), d);
    }
    CommandResult getDefaultUserForDevice(const DeviceRecord &d) override { return command("getuser", d); }

    void subscribeToCommandNotification(const std::shared_ptr<zvservices::ZVDeviceCommandDelegate> &s) override {
        if (std::find(subscribers.begin(), subscribers.end(), s) == subscribers.end())
            subscribers.push_back(s);
    }
    void unSubscribeToCommandNotification(const std::shared_ptr<zvservices::ZVDeviceCommandDelegate> &s) override {
        subscribers.erase(std::remove(subscribers.begin(), subscribers.end(), s), subscribers.end());
    }

    void syncAllDevices() override { calls << "syncAll"; }
    void cancelAll() override { calls << "cancelAll"; }
    void sync(const DeviceRecord &d) override { calls << "sync " + d->serial(); }
    void cancelSync(const DeviceRecord &d) override { calls << "cancelSync " + d->serial(); }
    void cancelStoring(const DeviceRecord &d) override { calls << "cancelStoring " + d->serial(); }
    bool isDeviceSynching(const DeviceRecord &d) override { return synching.count(d->serial()) != 0; }
    bool isSynching() override { return !synching.empty(); }
    bool isStoringSessionsForDevice(const DeviceRecord &d) override { return storing.count(d->serial()) != 0; }
    bool isStoringSessions() override { return !storing.empty(); }
    bool isDeviceRecovering(const DeviceRecord &d) override { return recovering.count(d->serial()) != 0; }
    bool isDeviceActionRunning(const DeviceRecord &d) override { return actionRunning.count(d->serial()) != 0; }
    void syncSession(const SessionRecord &, const DeviceRecord &) override {}
    void forceSyncSession(const SessionRecord &s, const DeviceRecord &d) override {
        forced.push_back(s);
        calls << "forceSync " + d->serial();
    }

    std::shared_ptr<zvservices::ZVServiceProtocol> service() const override { return nullptr; }
    void setService(const std::shared_ptr<zvservices::ZVServiceProtocol> &) override {}
    std::shared_ptr<zvservices::ZVCredentialManagerProtocol> credMgr() const override { return nullptr; }
    void setCredMgr(const std::shared_ptr<zvservices::ZVCredentialManagerProtocol> &) override {}
    std::shared_ptr<zvservices::ZVPreferencesManagerProtocol> prefMgr() const override { return nullptr; }
    void setPrefMgr(const std::shared_ptr<zvservices::ZVPreferencesManagerProtocol> &) override {}
    std::shared_ptr<zvservices::ZVSessionRepositoryProtocol> localStore() const override { return store; }
    QString accountUsersProblem() const override { return usersProblem; }

private:
    // A command reaches a module plugged in; otherwise "Device <serial> not found".
    CommandResult command(const QString &what, const DeviceRecord &d) {
        if (!d || !plugged.count(d->serial()))
            return refuse(d);
        calls << what + " " + d->serial();
        return CommandResult::success();
    }
    static CommandResult refuse(const DeviceRecord &d) {
        return zvservices::ZVMakeError(zvservices::kZVDeviceManagerErrorDomain,
                                       zvservices::ZVDeviceManagerErrorDeviceNotFound,
                                       QStringLiteral("Device %1 not found").arg(d ? d->serial() : QString()));
    }
};

}  // namespace zvtest
