// Firmware update policy: the version rule as a table over package files in a folder, and the
// hand-over to the device manager.
#include "zvservices/engine/ZVEngineErrors.h"
#include "zvservices/engine/ZVFirmwareUpdater.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>

#include <memory>
#include <vector>

using namespace zvservices;

namespace {

// Device fake; the updater is only expected to read firmwareRevision.
struct Device {
    QString serial;
    QString revision;
    QString firmwareRevision() const { return revision; }
};

// Device manager fake that records every update or recover call, with its serial and file. It
// answers success, or an error with code 100 once known is false.
struct DeviceManager {
    struct Call {
        QString kind;
        QString serial;
        QString file;
    };
    zvapiusb::ZvResult<void> updateDevice(const std::shared_ptr<Device> &device, const QString &file) {
        return answer("update", device, file);
    }
    zvapiusb::ZvResult<void> recoverDevice(const std::shared_ptr<Device> &device, const QString &file) {
        return answer("recover", device, file);
    }
    zvapiusb::ZvResult<void> answer(const char *kind, const std::shared_ptr<Device> &device, const QString &file) {
        calls.push_back({kind, device->serial, file});
        if (known)
            return zvapiusb::ZvResult<void>::success();
        return ZVMakeError(kZVDeviceManagerErrorDomain, 100, QStringLiteral("Device %1 not found").arg(device->serial));
    }
    bool known = true;
    std::vector<Call> calls;
};

class FirmwareUpdaterTest : public ::testing::Test {
protected:
    // The files are created empty: only their names matter to the updater, as the version rule
    // table also shows.
    void addPackages(const QStringList &names) {
        for (const QString &name : names) {
            QFile f(dir.path() + "/" + name);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
    }
    QTemporaryDir dir;
};

TEST_F(FirmwareUpdaterTest, VersionRule) {
    const struct {
        QStringList packages;
        const char *revision;
        const char *moduleVersion;
        const char *packageVersion;
        bool update;
    } cases[] = {
        {{"zorvalin_1_1_0.zff"}, "1.0.4", "1.0.4", "1.1.0", true},
        {{"zorvalin_1_1_0.zff"}, "1.1.0", "1.1.0", "1.1.0", false},
        {{"zorvalin_1_9_0.zff"}, "1.10.0", "1.10.0", "1.9.0", false},
        {{"zorvalin_1_0_10.zff"}, "1.0.9", "1.0.9", "1.0.10", true},
        {{"zorvalin_1_1_0.zff"}, "104", "0.104.0", "1.1.0", true},
        {{"zorvalin_0_105_0.zff"}, "0104", "0.104.0", "0.105.0", true},
        {{"zorvalin_0_104_0.zff"}, " 104 ", "0.104.0", "0.104.0", false},
        {{"zorvalin_1_1_0.zff"}, "XX", "", "1.1.0", false},  // revision not read from the module
        {{"zorvalin_1_1_0.zff"}, "", "", "1.1.0", false},
        {{"zorvalin_1_1_0.zff"}, "1,5", "", "1.1.0", false},  // not a number in the C locale
        {{"zorvalin_1_1_0.zff"}, "-3", "", "1.1.0", false},
        {{"zorvalin_1_2_3.zff", "zorvalin_1_10_0.zff"}, "1.9.9", "1.9.9", "1.10.0", true},
        {{"zorvalin_1_2_3_4.zff"}, "1.2.2", "1.2.2", "1.2.3", true},
        {{"zorvalin_1_2.zff", "notes.txt"}, "1.0.0", "1.0.0", "", false},
        {{}, "1.0.0", "1.0.0", "", false},
    };
    // The user's locale does not change how a module revision reads.
    const QLocale saved;
    // German uses a comma as the decimal separator, so the "1,5" row proves revisions are not read
    // through the default locale. The default is restored after the loop.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.revision);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        for (const QString &name : c.packages) {
            QFile f(folder.path() + "/" + name);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
        ZVFirmwareUpdater<DeviceManager> updater(folder.path());
        const Device device{"ZV1", c.revision};
        EXPECT_EQ(ZVFirmwareUpdater<DeviceManager>::getFirmwareVersionFromDevice(device), c.moduleVersion);
        EXPECT_EQ(updater.getFirmwareVersionIncludedInBundle(), c.packageVersion);
        // The reference and shared_ptr forms of isUpdateAvailableForDevice must agree on every
        // row.
        EXPECT_EQ(updater.isUpdateAvailableForDevice(device), c.update);
        EXPECT_EQ(updater.isUpdateAvailableForDevice(std::make_shared<Device>(device)), c.update);
    }
    QLocale::setDefault(saved);
}

// With both packages present, the file handed over is zorvalin_1_10_0.zff. Compared as text,
// zorvalin_1_10_0 sorts before zorvalin_1_2_3, so the choice is by version number.
TEST_F(FirmwareUpdaterTest, UpdateAndRecoveryGoThroughTheDeviceManagerWithTheNewestPackage) {
    auto manager = std::make_shared<DeviceManager>();
    ZVFirmwareUpdater<DeviceManager> updater(dir.path());
    updater.setDeviceMgr(manager);
    auto device = std::make_shared<Device>(Device{"ZV0000000000000042", "1.0.4"});

    // No package: fails with its own code, nothing asked of the device manager.
    for (const auto &started : {updater.updateDevice(device), updater.recoverDevice(device)}) {
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error().domain, kZVDeviceManagerErrorDomain);
        EXPECT_EQ(started.error().code, ZVDeviceManagerErrorNoFirmwarePackage);
        EXPECT_FALSE(started.error().message.empty());
    }
    EXPECT_TRUE(manager->calls.empty());

    addPackages({"zorvalin_1_2_3.zff", "zorvalin_1_10_0.zff"});
    EXPECT_TRUE(updater.updateDevice(device).ok());
    EXPECT_TRUE(updater.recoverDevice(device).ok());
    ASSERT_EQ(manager->calls.size(), 2u);
    EXPECT_EQ(manager->calls[0].kind, "update");
    EXPECT_EQ(manager->calls[1].kind, "recover");
    for (const auto &call : manager->calls)
        EXPECT_EQ(call.file, dir.path() + "/zorvalin_1_10_0.zff");

    // The device manager's refusal comes back with its error.
    manager->known = false;
    // Domain, code and message of the manager's error must come back unchanged.
    const auto refused = updater.updateDevice(device);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().domain, kZVDeviceManagerErrorDomain);
    EXPECT_EQ(refused.error().code, 100);
    EXPECT_EQ(refused.error().message, "Device ZV0000000000000042 not found");

    // Held weakly: once the device manager is gone nothing is started.
    manager.reset();
    const auto gone = updater.updateDevice(device);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().domain, kZVDeviceManagerErrorDomain);
    EXPECT_EQ(gone.error().code, ZVDeviceManagerErrorNoDeviceManager);
}

}  // namespace
