#pragma once
// A device manager for the device detail screen's tests and benchmark: it records what the screen
// asks and answers as the caller says; and module and session records to show.

#include "zvservices/engine/ZVDeviceManagerProtocol.h"
#include "zvservices/engine/ZVEngineErrors.h"
#include "zvservices/foundation/ZVSession.h"

#include "zvapiusb/firmware/ZorvalinHIDDevice.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace zvtest {

// A session of module `serial` starting `startSeconds` after 1970 and lasting `seconds`.
inline std::shared_ptr<zvservices::ZVSession> makeSession(const QString &serial, uint64_t startSeconds,
                                                          zvservices::ZVSessionSyncStatus status,
                                                          qint64 userId = 7, uint64_t seconds = 600) {
    // Start and end are scaled the same way, e.g. startSeconds 1000 and seconds 600 give start
    // 256000 and end 409600.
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
    // The display name comes from nameForSerial, so two records with the same serial show the same
    // name.
    d->setName(zvservices::ZVDeviceInfo::nameForSerial(serial));
    d->setModelNumber(QStringLiteral("ZV-M2"));
    d->setHardwareRevision(QStringLiteral("3.1"));
    d->setFirmwareRevision(firmware);
    d->setIsConnected(true);
    d->setBatteryLevel(80);
    // recoverDevice matches this location id against `bootLoaders`, so recovering a made device
    // needs this same value in that set.
    d->setLocationId(0x14200000);
    return d;
}

// A module in its boot loader at that USB location, as the recovery results name it.
inline std::shared_ptr<zvapiusb::ZorvalinHIDDevice> bootLoaderModule(int32_t location) {
    // The requested location becomes the identity's first field, as unsigned. The other identity
    // fields are fixed, and the HID handle is null.
    auto hid = std::make_shared<zvapiusb::hidDevice>(
        nullptr, zvapiusb::HidIdentity{uint32_t(location), 0x2047, 0x0200, "", "", "", ""});
    return zvapiusb::ZorvalinHIDDevice::ZorvalinHIDWithHIDDevice(hid);
}

// Records the screen's requests. Commands succeed for serials in `plugged`; results reach the
// subscribers when the test delivers them.
class FakeDeviceManager : public zvservices::ZVDeviceManagerProtocol {
public:
    std::vector<DeviceRecord> devices;
    std::set<QString> plugged;      // normal-mode modules
    std::set<int32_t> bootLoaders;  // boot-loader modules by location id
    std::set<QString> synching;
    std::set<QString> storing;
    QStringList calls;
    std::vector<std::shared_ptr<zvservices::ZVDeviceCommandDelegate>> subscribers;
    std::vector<std::shared_ptr<zvservices::ZVSession>> forced;

    // Runs fn on every subscriber, as the executor's fan-out does.
    void deliver(const std::function<void(zvservices::ZVDeviceCommandDelegate &)> &fn) {
        // It iterates a copy, so a callback that subscribes or unsubscribes cannot invalidate the
        // loop, and each called delegate stays alive for its call.
        const auto list = subscribers;
        for (const auto &s : list)
            fn(*s);
    }

    void updateDeviceList(DeviceListCompletion) override {}
    void updateDeviceList() override {}
    // It returns a copy, so the screen cannot change the test's `devices` list.
    std::vector<DeviceRecord> getDevices() override { return devices; }

    bool identifyDevice(const DeviceRecord &d, zvapiusb::ZvError *e) override { return command("identify", d, e); }
    bool eraseDevice(const DeviceRecord &d, zvapiusb::ZvError *e) override { return command("erase", d, e); }
    bool resetDevice(const DeviceRecord &d, zvapiusb::ZvError *e) override { return command("reset", d, e); }
    bool updateDevice(const DeviceRecord &d, const QString &file, zvapiusb::ZvError *e) override {
        // section('/', -1) keeps only the file name: "/fw/zv-1.3.bin" on SN1 records "update
        // zv-1.3.bin SN1".
        return command("update " + file.section('/', -1), d, e);
    }
    bool recoverDevice(const DeviceRecord &d, const QString &file, zvapiusb::ZvError *e) override {
        // Only the location decides here, so a boot-loader module needs no entry in `plugged`.
        if (!bootLoaders.count(d->locationId()))
            return refuse(d, e);
        calls << "recover " + file.section('/', -1) + " " + d->serial();
        return true;
    }
    bool assignDefaultUserToDevice(const DeviceRecord &d, uint64_t userId, zvapiusb::ZvError *e) override {
        // Assigning user 42 to SN1 records "assign 42 SN1".
        return command("assign " + QString::number(userId), d, e);
    }
    bool getDefaultUserForDevice(const DeviceRecord &d, zvapiusb::ZvError *e) override {
        return command("getuser", d, e);
    }

    void subscribeToCommandNotification(const std::shared_ptr<zvservices::ZVDeviceCommandDelegate> &s) override {
        // Delegates are compared by pointer, so subscribing the same one twice keeps a single
        // entry.
        if (std::find(subscribers.begin(), subscribers.end(), s) == subscribers.end())
            subscribers.push_back(s);
    }
    void unSubscribeToCommandNotification(const std::shared_ptr<zvservices::ZVDeviceCommandDelegate> &s) override {
        // Erase-remove drops every equal entry; an unknown delegate leaves the list as it is.
        subscribers.erase(std::remove(subscribers.begin(), subscribers.end(), s), subscribers.end());
    }

    // These only record the request; no state or subscriber changes.
    void syncAllDevices() override { calls << "syncAll"; }
    void cancelAll() override { calls << "cancelAll"; }
    void sync(const DeviceRecord &d) override { calls << "sync " + d->serial(); }
    void cancelSync(const DeviceRecord &d) override { calls << "cancelSync " + d->serial(); }
    void cancelStoring(const DeviceRecord &d) override { calls << "cancelStoring " + d->serial(); }
    bool isDeviceSynching(const DeviceRecord &d) override { return synching.count(d->serial()) != 0; }
    bool isSynching() override { return !synching.empty(); }
    bool isStoringSessionsForDevice(const DeviceRecord &d) override { return storing.count(d->serial()) != 0; }
    bool isStoringSessions() override { return !storing.empty(); }
    // No module ever reports recovering, whatever `bootLoaders` holds.
    bool isDeviceRecovering(const DeviceRecord &) override { return false; }
    void syncSession(const SessionRecord &, const DeviceRecord &) override {}
    // The session is kept in `forced` for inspection, while `calls` names only the module.
    void forceSyncSession(const SessionRecord &s, const DeviceRecord &d) override {
        forced.push_back(s);
        calls << "forceSync " + d->serial();
    }

    // Service, credential and preference managers are not kept: the getters return null and the
    // setters ignore their argument.
    std::shared_ptr<zvservices::ZVServiceProtocol> service() const override { return nullptr; }
    void setService(const std::shared_ptr<zvservices::ZVServiceProtocol> &) override {}
    std::shared_ptr<zvservices::ZVCredentialManagerProtocol> credMgr() const override { return nullptr; }
    void setCredMgr(const std::shared_ptr<zvservices::ZVCredentialManagerProtocol> &) override {}
    std::shared_ptr<zvservices::ZVPreferencesManagerProtocol> prefMgr() const override { return nullptr; }
    void setPrefMgr(const std::shared_ptr<zvservices::ZVPreferencesManagerProtocol> &) override {}

private:
    // It is shared by the serial-checked commands; a success line always has the form "<what>
    // <serial>".
    bool command(const QString &what, const DeviceRecord &d, zvapiusb::ZvError *e) {
        if (!plugged.count(d->serial()))
            return refuse(d, e);
        calls << what + " " + d->serial();
        return true;
    }
    // The error is written only when the caller passed a place for it, and the serial is part of
    // the message. The result is always false.
    bool refuse(const DeviceRecord &d, zvapiusb::ZvError *e) {
        if (e)
            *e = zvservices::ZVMakeError(zvservices::kZVDeviceManagerErrorDomain,
                                         zvservices::ZVDeviceManagerErrorDeviceNotFound,
                                         QStringLiteral("Device %1 not found").arg(d->serial()));
        return false;
    }
};

} // namespace zvtest
