#pragma once
// Firmware update policy: which downloaded package a module is offered, and starting an update or
// a recovery with it through the device manager.
//
// Versions: the package's is its file name's numbers 1 to 3 ("zorvalin_1_2_3.zff" gives "1.2.3");
// the module's is its firmware revision as it stands when it holds a ".", else "0.<n>.0" of the
// revision read as one whole decimal number in the C locale ("104" gives "0.104.0"); a revision
// that is neither has no version and is offered no update. Versions compare with digit runs as
// numbers ("1.0.9" before "1.0.10").
//
// Threads: runs on the caller's thread (the screens call it on the main thread) and only starts
// device-manager commands; their results come through the device manager's command callbacks on
// the threads that header names. Reads the firmware folder on each call.

#include "zvservices/engine/ZVEngineErrors.h"

#include "zvapiusb/protocol/ZvError.h"

#include <QString>

#include <memory>

namespace zvservices {

/// The part of the updater that does not depend on the device manager's type.
class ZVFirmwareUpdaterBase {
public:
    /// firmwareFolder: where the downloader keeps packages; empty for ZVHelper::firmwareFolderPath().
    explicit ZVFirmwareUpdaterBase(QString firmwareFolder = QString());

    /// The newest package's full path; empty when the folder holds none.
    QString getFirmwareFilePath() const;
    /// The newest package's version ("1.2.3"); empty when there is no package.
    QString getFirmwareVersionIncludedInBundle() const;

    /// The version of a package file name ("zorvalin_1_2_3.zff" gives "1.2.3"); empty when the name
    /// has fewer than four "_"-separated parts.
    static QString versionOfPackageName(const QString &fileName);
    /// The module's version from its firmware revision; empty when it has none.
    static QString versionOfFirmwareRevision(const QString &firmwareRevision);
    /// True when there is a package and the module's version is lower than the package's.
    bool isUpdateAvailableForFirmwareRevision(const QString &firmwareRevision) const;

    const QString &firmwareFolder() const { return firmwareFolder_; }

private:
    QString firmwareFolder_;
};

/// The updater over a device manager type that offers
///   zvapiusb::ZvResult<void> updateDevice(const Device &, const QString &firmwareFile);
///   zvapiusb::ZvResult<void> recoverDevice(const Device &, const QString &firmwareFile);
/// and device records (or pointers to them) with QString firmwareRevision().
template <class DeviceManager>
class ZVFirmwareUpdater : public ZVFirmwareUpdaterBase {
public:
    using ZVFirmwareUpdaterBase::ZVFirmwareUpdaterBase;

    /// The device manager (held weakly).
    void setDeviceMgr(const std::shared_ptr<DeviceManager> &deviceMgr) { deviceMgr_ = deviceMgr; }
    std::shared_ptr<DeviceManager> deviceMgr() const { return deviceMgr_.lock(); }

    template <class Device>
    static QString getFirmwareVersionFromDevice(const Device &device) {
        return versionOfFirmwareRevision(revisionOf(device));
    }

    template <class Device>
    bool isUpdateAvailableForDevice(const Device &device) const {
        return isUpdateAvailableForFirmwareRevision(revisionOf(device));
    }

    /// The device manager's answer (its refusal with its error); when there is no package (or no
    /// device manager) nothing is asked of it and the failure's error has no domain, code or
    /// message, only a context that says which is missing.
    template <class Device>
    [[nodiscard]] zvapiusb::ZvResult<void> updateDevice(const Device &device) {
        return start([&](DeviceManager &mgr, const QString &file) { return mgr.updateDevice(device, file); });
    }

    /// The same for a module in boot-loader mode, through the device manager's recovery.
    template <class Device>
    [[nodiscard]] zvapiusb::ZvResult<void> recoverDevice(const Device &device) {
        return start([&](DeviceManager &mgr, const QString &file) { return mgr.recoverDevice(device, file); });
    }

private:
    /// Hands the newest package to send, with the device manager.
    template <class Send>
    zvapiusb::ZvResult<void> start(const Send &send) {
        const QString file = getFirmwareFilePath();
        if (file.isEmpty())
            return ZVMakeError(kZVDeviceManagerErrorDomain, ZVDeviceManagerErrorNoFirmwarePackage,
                               QStringLiteral("No firmware package has been downloaded yet."));
        const auto mgr = deviceMgr();
        if (!mgr)
            return ZVMakeError(kZVDeviceManagerErrorDomain, ZVDeviceManagerErrorNoDeviceManager,
                               QStringLiteral("There is no device manager to send the command."));
        return send(*mgr, file);
    }

    template <class Device>
    static QString revisionOf(const Device &device) {
        if constexpr (requires { device.firmwareRevision(); })
            return device.firmwareRevision();
        else
            return device ? device->firmwareRevision() : QString();
    }

    std::weak_ptr<DeviceManager> deviceMgr_;
};

}  // namespace zvservices
