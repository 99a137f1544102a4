/*
 * Turns each module operation into one command and each report back into one notifier call. Every
 * public operation builds its command, sets its fields and hands it to run, which adds the
 * delegate, device, timing, flasher and, for retrying kinds, the retry count before execute().
 * onCommandExecuted picks the callback by the command's kind, builds a fresh record for CDC
 * modules and reads the variant result through resultOr. The executor keeps only its options and
 * its notifier, never the commands.
 */
#include "zvservices/engine/ZVDeviceCommandExecutor.h"

#include "zvapiusb/device/ZorvalinCDCDevice.h"
#include "zvapiusb/firmware/ZorvalinHIDDevice.h"
#include "zvservices/engine/ZVCommandAssignDefaultUser.h"
#include "zvservices/engine/ZVCommandErase.h"
#include "zvservices/engine/ZVCommandFirmwareUpdate.h"
#include "zvservices/engine/ZVCommandGetBatteryLevel.h"
#include "zvservices/engine/ZVCommandGetDefaultUser.h"
#include "zvservices/engine/ZVCommandGetSessionList.h"
#include "zvservices/engine/ZVCommandHIdRecover.h"
#include "zvservices/engine/ZVCommandIdentify.h"
#include "zvservices/engine/ZVCommandReset.h"
#include "zvservices/engine/ZVCommandSetClock.h"
#include "zvservices/foundation/ZVLogger.h"

namespace zvservices {

namespace {

// Returns the T held by the result variant, or otherwise when it holds another alternative; a
// battery result that is not an int64_t thus yields 0.
template <class T>
T resultOr(const ZVCommandResult &result, T otherwise) {
    if (const T *value = std::get_if<T>(&result))
        return *value;
    return otherwise;
}

}  // namespace

// The constructor is private because run calls shared_from_this, which needs the executor owned by
// a shared_ptr; make_shared cannot reach a private constructor, hence new.
std::shared_ptr<ZVDeviceCommandExecutor> ZVDeviceCommandExecutor::create(Options options) {
    return std::shared_ptr<ZVDeviceCommandExecutor>(new ZVDeviceCommandExecutor(std::move(options)));
}

// Each executor owns its own notifier, so its subscribers hear only this executor's results.
ZVDeviceCommandExecutor::ZVDeviceCommandExecutor(Options options)
    : options_(std::move(options)), commandNotifyer_(ZVDeviceCommandNotifyer::create()) {}

void ZVDeviceCommandExecutor::addDeviceCommandDelegate(const std::shared_ptr<ZVDeviceCommandDelegate> &delegate) {
    commandNotifyer_->addDeviceCommandDelegate(delegate);
}

void ZVDeviceCommandExecutor::removeDeviceCommandDelegate(const std::shared_ptr<ZVDeviceCommandDelegate> &delegate) {
    commandNotifyer_->removeDeviceCommandDelegate(delegate);
}

void ZVDeviceCommandExecutor::run(const std::shared_ptr<ZVCommand> &command,
                                  std::shared_ptr<zvapiusb::ZorvalinUSBDevice> device, bool retries) {
    // All settings are applied before execute() so the command has them from its first step.
    command->setCommandDelegate(shared_from_this());
    command->setDevice(std::move(device));
    command->setTiming(options_.timing);
    command->setFirmwareFlasher(options_.firmwareFlasher);
    // Without retries the command keeps its own retry setting; retryNumber is applied only
    // alongside setAllowRetry(true).
    if (retries) {
        command->setAllowRetry(true);
        command->setRetryNumber(options_.retryNumber);
    }
    command->execute();
}

void ZVDeviceCommandExecutor::getBatteryCommandForDevice(const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &device) {
    run(std::make_shared<ZVCommandGetBatteryLevel>(), device, false);
}

void ZVDeviceCommandExecutor::setClockCommandForDevice(const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &device) {
    auto command = std::make_shared<ZVCommandSetClock>();
    // An empty networkDate option leaves the command's default source, network time, in place.
    if (options_.networkDate)
        command->setDateSource(options_.networkDate);
    run(command, device, false);
}

void ZVDeviceCommandExecutor::identifyCommandForDevice(const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &device) {
    run(std::make_shared<ZVCommandIdentify>(), device, false);
}

void ZVDeviceCommandExecutor::eraseCommandForDevice(const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &device) {
    // Erase, reset, session list and both default-user operations retry; battery, clock, identify,
    // update and recovery are sent once.
    run(std::make_shared<ZVCommandErase>(), device, true);
}

void ZVDeviceCommandExecutor::resetCommandForDevice(const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &device) {
    run(std::make_shared<ZVCommandReset>(), device, true);
}

void ZVDeviceCommandExecutor::updateCommandForDevice(const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &device,
                                                     const QString &firmwareFilePath) {
    auto command = std::make_shared<ZVCommandFirmwareUpdate>();
    command->setFirmwareFilePath(firmwareFilePath);
    run(command, device, false);
}

void ZVDeviceCommandExecutor::recoverDevice(const std::shared_ptr<zvapiusb::ZorvalinHIDDevice> &device,
                                            const QString &firmwareFile) {
    auto command = std::make_shared<ZVCommandHIdRecover>();
    command->setFirmwareFilePath(firmwareFile);
    run(command, device, false);
}

void ZVDeviceCommandExecutor::getSessionList(const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &device,
                                             zvapiusb::ZorvalinTime fromDate, zvapiusb::ZorvalinTime toDate) {
    auto command = std::make_shared<ZVCommandGetSessionList>();
    command->setFromDate(fromDate);
    command->setToDate(toDate);
    run(command, device, true);
}

void ZVDeviceCommandExecutor::assignDefaultUser(const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &device,
                                                uint64_t user) {
    auto command = std::make_shared<ZVCommandAssignDefaultUser>();
    command->setUserId(user);
    run(command, device, true);
}

void ZVDeviceCommandExecutor::getDefaultUser(const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &device) {
    run(std::make_shared<ZVCommandGetDefaultUser>(), device, true);
}

void ZVDeviceCommandExecutor::onCommandExecuted(const std::shared_ptr<ZVCommand> &command,
                                                const std::shared_ptr<zvapiusb::ZorvalinUSBDevice> &device,
                                                ZVCommandStatus status, const ZVCommandResult &result) {
    const bool succeeded = status == ZVCommandStatusSucceeded;
    const bool failed = status == ZVCommandStatusFailed;
    const bool progress = status == ZVCommandStatusInProgress;
    // Any other status produces no callback at all.
    if (!succeeded && !failed && !progress)
        return;

    // Recovery is answered before a record is built, since its device is a boot-loader module; a
    // progress result that is not a float is reported as 0.
    if (command->kind() == ZVCommandKind::HIdRecover) {
        auto hid = std::dynamic_pointer_cast<zvapiusb::ZorvalinHIDDevice>(device);
        if (progress)
            commandNotifyer_->notifyRecoverDeviceInProgress(hid, resultOr<float>(result, 0.0f));
        else
            commandNotifyer_->notifyRecoverDeviceCompleted(hid, succeeded);
        return;
    }

    // Devices that are not CDC modules leave a default record; progress reports of kinds other
    // than firmware update are dropped after the record is built.
    ZVDeviceInfo record;
    if (auto cdc = std::dynamic_pointer_cast<zvapiusb::ZorvalinCDCDevice>(device))
        record = ZVDeviceInfo::buildDeviceInfoFromUSBDevice(*cdc);
    if (progress && command->kind() != ZVCommandKind::FirmwareUpdate)
        return;

    switch (command->kind()) {
    case ZVCommandKind::GetBatteryLevel: {
        // A failed read gives -1 in the record and the callback alike; a success narrows the
        // int64_t result to int32_t.
        const auto level = succeeded ? int32_t(resultOr<int64_t>(result, 0)) : -1;
        record.setBatteryLevel(level);
        commandNotifyer_->notifyGotBatteryLevelForDevice(std::move(record), level);
        return;
    }
    case ZVCommandKind::SetClock:
        return commandNotifyer_->notifySetClockForDeviceCompleted(std::move(record), succeeded);
    case ZVCommandKind::Identify:
        return commandNotifyer_->notifyIdentifyDeviceCompleted(std::move(record), succeeded);
    case ZVCommandKind::Erase:
        return commandNotifyer_->notifyEraseDeviceCompleted(std::move(record), succeeded);
    case ZVCommandKind::Reset:
        return commandNotifyer_->notifyResetDeviceCompleted(std::move(record), succeeded);
    case ZVCommandKind::FirmwareUpdate:
        if (progress)
            return commandNotifyer_->notifyUpdateDeviceInProgress(std::move(record), resultOr<float>(result, 0.0f));
        return commandNotifyer_->notifyUpdateDeviceCompleted(std::move(record), succeeded);
    case ZVCommandKind::GetSessionList: {
        std::optional<ZVSessionList> sessions;
        if (succeeded)
            sessions = resultOr<ZVSessionList>(result, {});
        return commandNotifyer_->notifyGetSessionListForDeviceCompleted(std::move(record), succeeded,
                                                                        std::move(sessions));
    }
    case ZVCommandKind::AssignDefaultUser:
        return commandNotifyer_->notifyAssignDefaultUser(std::move(record), succeeded,
                                                         succeeded ? resultOr<uint64_t>(result, 0) : kZVNoUserId);
    // The result is read as int64_t and converted, so -1 becomes all bits set, the same value as
    // kZVNoUserId on failure.
    case ZVCommandKind::GetDefaultUser:
        return commandNotifyer_->notifyGetDefaultUser(std::move(record), succeeded,
                                                      succeeded ? uint64_t(resultOr<int64_t>(result, 0)) : kZVNoUserId);
    // Recovery was answered above and page commands have no callback, so both reach the log line
    // below.
    case ZVCommandKind::HIdRecover:
    case ZVCommandKind::GetPage:
        break;
    }
    const QByteArray text = command->description().toUtf8();
    ZVLOG("Unknown Command %s", text.constData());
}

}  // namespace zvservices
