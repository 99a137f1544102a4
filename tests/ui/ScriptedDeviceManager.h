#pragma once
// A device manager for the device list and assignment tests that need no module: records the
// test builds, the storing / upload / recovery flags it sets, every command it receives, and
// command results it hands to the subscribers when the test says so.

#include "zvservices/engine/ZVDeviceManagerProtocol.h"
#include "zvservices/foundation/ZVNotificationCenter.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace zvtest {

class ScriptedDeviceManager : public zvservices::ZVDeviceManagerProtocol {
public:
    using ZVDeviceInfo = zvservices::ZVDeviceInfo;

    // --- What the test sets --------------------------------------------------------------------
    std::vector<DeviceRecord> records;
    // Status queries look up serials in these sets; they do not have to match any record.
    std::set<QString> storing, synching, recovering;

    // A disconnected record gets battery -1 and no default user, whatever `user` says. A serial
    // already present is appended again, but find() then returns the older one.
    DeviceRecord add(const QString &serial, bool connected = true, std::optional<uint64_t> user = std::nullopt) {
        auto record = std::make_shared<ZVDeviceInfo>();
        record->setSerial(serial);
        record->setIsConnected(connected);
        record->setBatteryLevel(connected ? 80 : -1);
        record->setDefaultUserId(connected ? user : std::nullopt);
        records.push_back(record);
        return record;
    }
    // It is a linear scan that returns the first match, or null.
    DeviceRecord find(const QString &serial) const {
        for (const DeviceRecord &r : records)
            if (r->serial() == serial)
                return r;
        return nullptr;
    }
    // Posts "OnDeviceListChanged" as the real manager does after a reconciliation.
    static void postListChanged() {
        // It is static: it touches no fake state and only goes through the default notification
        // centre.
        zvservices::ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(
            QString::fromLatin1(zvservices::kOnDeviceListChanged));
    }
    // Hands a result to every subscriber (as the executor does, on the main thread).
    template <class Fn>
    void deliver(Fn fn) {
        // It copies the set first, so fn may change the subscriptions. Calls follow the set's
        // pointer order, not subscription order.
        for (const auto &d : std::vector(subscribers.begin(), subscribers.end()))
            fn(*d);
    }

    // --- What the screens did ------------------------------------------------------------------
    std::vector<QString> identified;
    // The pairs are kept in call order, one per successful assignment.
    std::vector<std::pair<QString, uint64_t>> assigned;
    // Counts accepted requests per serial; a serial never asked has no entry.
    std::map<QString, int> defaultUserAsks;
    // These count calls only; refused calls do not exist here, because none of these can fail.
    int syncAllCalls = 0, cancelAllCalls = 0, updateCalls = 0;
    // A set, so a repeated subscription is kept once.
    std::set<std::shared_ptr<zvservices::ZVDeviceCommandDelegate>> subscribers;

    // --- The protocol --------------------------------------------------------------------------
    void updateDeviceList(DeviceListCompletion) override { ++updateCalls; }
    // Both overloads bump the same counter; the completion is not invoked.
    void updateDeviceList() override { ++updateCalls; }
    // It returns a copy of `records`, so the screen cannot change the test's list.
    std::vector<DeviceRecord> getDevices() override { return records; }

    bool identifyDevice(const DeviceRecord &d, zvapiusb::ZvError *e) override {
        if (!plugged(d, e))
            return false;
        identified.push_back(d->serial());
        return true;
    }
    // These check the module and record nothing else. Unlike the detail fake, recovery also
    // requires a connected record.
    bool eraseDevice(const DeviceRecord &d, zvapiusb::ZvError *e) override { return plugged(d, e); }
    bool resetDevice(const DeviceRecord &d, zvapiusb::ZvError *e) override { return plugged(d, e); }
    bool updateDevice(const DeviceRecord &d, const QString &, zvapiusb::ZvError *e) override { return plugged(d, e); }
    bool recoverDevice(const DeviceRecord &d, const QString &, zvapiusb::ZvError *e) override { return plugged(d, e); }
    bool assignDefaultUserToDevice(const DeviceRecord &d, uint64_t userId, zvapiusb::ZvError *e) override {
        if (!plugged(d, e))
            return false;
        assigned.emplace_back(d->serial(), userId);
        return true;
    }
    bool getDefaultUserForDevice(const DeviceRecord &d, zvapiusb::ZvError *e) override {
        if (!plugged(d, e))
            return false;
        // The map starts a new serial at zero, so the first ask stores 1.
        ++defaultUserAsks[d->serial()];
        return true;
    }
    void subscribeToCommandNotification(const std::shared_ptr<zvservices::ZVDeviceCommandDelegate> &d) override {
        subscribers.insert(d);
    }
    void unSubscribeToCommandNotification(const std::shared_ptr<zvservices::ZVDeviceCommandDelegate> &d) override {
        subscribers.erase(d);
    }

    void syncAllDevices() override { ++syncAllCalls; }
    void cancelAll() override { ++cancelAllCalls; }
    void sync(const DeviceRecord &) override {}
    void cancelSync(const DeviceRecord &) override {}
    void cancelStoring(const DeviceRecord &) override {}
    bool isDeviceSynching(const DeviceRecord &d) override { return synching.count(d->serial()) != 0; }
    bool isSynching() override { return !synching.empty(); }
    bool isStoringSessionsForDevice(const DeviceRecord &d) override { return storing.count(d->serial()) != 0; }
    bool isStoringSessions() override { return !storing.empty(); }
    // Recovery state comes only from the test's `recovering` set.
    bool isDeviceRecovering(const DeviceRecord &d) override { return recovering.count(d->serial()) != 0; }
    void syncSession(const SessionRecord &, const DeviceRecord &) override {}
    void forceSyncSession(const SessionRecord &, const DeviceRecord &) override {}

    // Service, credential and preference managers are not kept: the getters return null and the
    // setters ignore their argument.
    std::shared_ptr<zvservices::ZVServiceProtocol> service() const override { return nullptr; }
    void setService(const std::shared_ptr<zvservices::ZVServiceProtocol> &) override {}
    std::shared_ptr<zvservices::ZVCredentialManagerProtocol> credMgr() const override { return nullptr; }
    void setCredMgr(const std::shared_ptr<zvservices::ZVCredentialManagerProtocol> &) override {}
    std::shared_ptr<zvservices::ZVPreferencesManagerProtocol> prefMgr() const override { return nullptr; }
    void setPrefMgr(const std::shared_ptr<zvservices::ZVPreferencesManagerProtocol> &) override {}

private:
    // The module of a connected record is plugged in; otherwise "Device %@ not found".
    bool plugged(const DeviceRecord &d, zvapiusb::ZvError *e) const {
        // A null record is refused. Otherwise the stored record with that serial decides, not the
        // connection flag of the object passed in.
        const DeviceRecord mine = d ? find(d->serial()) : nullptr;
        if (mine && mine->isConnected())
            return true;
        // The error is written only when the caller passed a place for it, and the result stays
        // false.
        if (e)
            *e = zvapiusb::ZvError("com.drelmontlabs.deviceManager", zvservices::ZVDeviceManagerErrorDeviceNotFound,
                                   "Device not found");
        return false;
    }
};

} // namespace zvtest
