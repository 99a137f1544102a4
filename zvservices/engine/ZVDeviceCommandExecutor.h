#pragma once
// Runs the device manager's one-shot module commands and hands every result to the subscribers
// of its notifier (ZVDeviceCommandDelegate), on the main thread.
//
// Each operation makes the command, makes the executor its delegate, sets the module, the fields
// and the retry setting, executes it and returns at once; the executor keeps no reference to the
// commands it sends. A report becomes one callback: failures give NO, a battery level of -1 or
// the all-bits user id; progress of an update or a recovery goes to the two progress callbacks;
// a recovery's callbacks carry the boot-loader module itself.
//
// Threads: the operations may be called from any thread (the device manager calls them on the
// main thread). Reports arrive on the thread where the command reported; the record for the
// callback is built there, and the fan-out hands it to the main thread.

#include "zvapiusb/protocol/ZorvalinTime.h"
#include "zvservices/engine/ZVCommand.h"
#include "zvservices/engine/ZVCommandSetClock.h"
#include "zvservices/engine/ZVDeviceCommandNotifyer.h"

#include <QString>

#include <memory>

namespace zvapiusb {
class ZorvalinCDCDevice;
class ZorvalinHIDDevice;
}  // namespace zvapiusb

namespace zvservices {

struct ZVDeviceCommandExecutorOptions {
    /// Retries of the kinds that retry (erase, reset, session list, assign and get default user).
    int32_t retryNumber = 5;
    /// Pauses of every command sent.
    ZVCommandTiming timing;
    /// Where set clock takes its date; empty: network time.
    ZVNetworkDateSource networkDate;
    /// How update and recovery start their flash; empty: the modules' own entry points.
    ZVFirmwareFlasher firmwareFlasher;
};

class ZVDeviceCommandExecutor : public ZVCommandDelegate, public std::enable_shared_from_this<ZVDeviceCommandExecutor> {
public:
    using Options = ZVDeviceCommandExecutorOptions;

    static std::shared_ptr<ZVDeviceCommandExecutor> create(Options options = {});
    ZVDeviceCommandExecutor(const ZVDeviceCommandExecutor &) = delete;
    ZVDeviceCommandExecutor &operator=(const ZVDeviceCommandExecutor &) = delete;

    const std::shared_ptr<ZVDeviceCommandNotifyer> &commandNotifyer() const { return commandNotifyer_; }
    /// Passed to the notifier.
    void addDeviceCommandDelegate(const std::shared_ptr<ZVDeviceCommandDelegate> &delegate);
    void removeDeviceCommandDelegate(const std::shared_ptr<ZVDeviceCommandDelegate> &delegate);

    void getBatteryCommandForDevice(const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &device);
    void setClockCommandForDevice(const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &device);
    void identifyCommandForDevice(const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &device);
    void eraseCommandForDevice(const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &device);
    void resetCommandForDevice(const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &device);
    void updateCommandForDevice(const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &device,
                                const QString &firmwareFilePath);
    void recoverDevice(const std::shared_ptr<zvapiusb::ZorvalinHIDDevice> &device, const QString &firmwareFile);
    void getSessionList(const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &device, zvapiusb::ZorvalinTime fromDate,
                        zvapiusb::ZorvalinTime toDate);
    void assignDefaultUser(const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &device, uint64_t user);
    void getDefaultUser(const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &device);

    /// A command's report, turned into one callback of the notifier.
    void onCommandExecuted(const std::shared_ptr<ZVCommand> &command,
                           const std::shared_ptr<zvapiusb::ZorvalinUSBDevice> &device, ZVCommandStatus status,
                           const ZVCommandResult &result) override;

private:
    explicit ZVDeviceCommandExecutor(Options options);
    void run(const std::shared_ptr<ZVCommand> &command, std::shared_ptr<zvapiusb::ZorvalinUSBDevice> device,
             bool retries);

    const Options options_;
    const std::shared_ptr<ZVDeviceCommandNotifyer> commandNotifyer_;
};

}  // namespace zvservices
