/*
 * Builds and maintains the record of one module. Two factories fill a record from a module in
 * normal mode or in boot-loader mode. setIsConnected clears the values that only hold while a
 * module is plugged in. copyFrom refreshes a kept record from a newly built one.
 */
#include "zvservices/engine/ZVDeviceInfo.h"

#include "zvapiusb/device/ZorvalinCDCDevice.h"
#include "zvapiusb/firmware/ZorvalinHIDDevice.h"
#include "zvservices/foundation/ZVHelper.h"

#include <QCoreApplication>

namespace zvservices {

namespace {

// The marker shown for model and revisions while a module is not connected, translated in the
// "ZVDeviceInfo" context.
QString notAvailable() { return QCoreApplication::translate("ZVDeviceInfo", "N/A"); }

QString text(const std::string &s) { return QString::fromStdString(s); }

}  // namespace

QString ZVDeviceInfo::nameForSerial(const QString &serial) {
    // With a 16-character serial "ABCDEFGHIJK12345", mid(11) is "12345", so the name is "ZV12345".
    // A serial of 11 characters or fewer gives "ZV".
    return QStringLiteral("ZV") + (serial.size() > 11 ? serial.mid(11) : QString());
}

ZVDeviceInfo ZVDeviceInfo::buildDeviceInfoFromUSBDevice(const zvapiusb::ZorvalinCDCDevice &device) {
    ZVDeviceInfo info;
    // Without an identity, the serial and identity texts stay empty, so the name below is just
    // "ZV".
    if (const auto identity = device.deviceInformations()) {
        info.serial_ = text(identity->serial());
        info.modelNumber_ = text(identity->model());
        info.hardwareRevision_ = text(identity->hwRevision());
        info.firmwareRevision_ = text(identity->fwRevision());
    }
    // Set after the identity block so the name uses the serial just read.
    info.name_ = nameForSerial(info.serial_);
    info.locationId_ = device.locationID();
    return info;
}

ZVDeviceInfo ZVDeviceInfo::buildDeviceInfoFromHIDDevice(const zvapiusb::ZorvalinHIDDevice &device) {
    ZVDeviceInfo info;
    // A module in its boot loader reports no identity, so its location id in hex serves as both
    // serial and name.
    info.serial_ = ZVHelper::getSerialForHID(uint32_t(device.locationID()));
    info.name_ = info.serial_;
    info.setIsConnected(false);
    info.locationId_ = device.locationID();
    return info;
}

void ZVDeviceInfo::setIsConnected(bool connected) {
    isConnected_ = connected;
    // Connecting keeps the values already held; only a disconnect clears them.
    if (connected)
        return;
    batteryLevel_ = -1;
    defaultUserId_.reset();
    firmwareRevision_ = notAvailable();
    hardwareRevision_ = notAvailable();
    modelNumber_ = notAvailable();
}

void ZVDeviceInfo::copyFrom(const ZVDeviceInfo &other) {
    // Called before the field copies. When other is disconnected, its "N/A" texts and -1 battery
    // are copied over the cleared values anyway.
    setIsConnected(other.isConnected_);
    serial_ = other.serial_;
    name_ = other.name_;
    batteryLevel_ = other.batteryLevel_;
    defaultUserId_ = other.defaultUserId_;
    firmwareRevision_ = other.firmwareRevision_;
    hardwareRevision_ = other.hardwareRevision_;
    modelNumber_ = other.modelNumber_;
    locationId_ = other.locationId_;
}

QString ZVDeviceInfo::description() const {
    // The two-string arg fills %1 and %2 in one pass, so a name containing "%2" is not substituted
    // again.
    return QStringLiteral("name:%1, serial:%2, batt:%3").arg(name_, serial_).arg(batteryLevel_);
}

}  // namespace zvservices
