/*
 * Reads the level from the module's battery information and succeeds with it as an int64_t;
 * otherwise it takes the retry road.
 */
#include "zvservices/engine/ZVCommandGetBatteryLevel.h"

#include "zvapiusb/device/ZorvalinCDCDevice.h"
#include "zvapiusb/protocol/ZorvalinError.h"
#include "zvservices/foundation/ZVLogger.h"

namespace zvservices {

ZVCommandGetBatteryLevel::ZVCommandGetBatteryLevel()
    : ZVCommandCDC(ZVCommandKind::GetBatteryLevel, "ZVCommandGetBatteryLevel") {}

void ZVCommandGetBatteryLevel::executeInternal() {
    auto device = requireCDCDevice();
    sendQuery<zvapiusb::ZorvalinBatteryInformations>(
        [&](auto cb) { return device->getBatteryInformationsAndNotify(std::move(cb)); },
        &ZVCommandGetBatteryLevel::getBatteryLevelCallback);
}

void ZVCommandGetBatteryLevel::getBatteryLevelCallback(
    ZVCommandGetBatteryLevel &self, const zvapiusb::ZorvalinResult<zvapiusb::ZorvalinBatteryInformations> &result) {
    const QByteArray serial = self.serial().toUtf8();
    // A successful answer that carries no information counts as a failure, not as level zero.
    if (result.ok() && result.value) {
        const int64_t level = result.value->batteryLevel();
        ZVLOG("Battery Level for device %s = %lld", serial.constData(), static_cast<long long>(level));
        self.onCommandSucceed(level);
        return;
    }
    // A reply that cannot be read is no level at all.
    const int64_t status = result.ok() ? int64_t(zvapiusb::ZorvalinErrorQueryProcessing) : result.status;
    // This status goes only into the log line: an unreadable reply logs
    // ZorvalinErrorQueryProcessing, and a failed query logs its own status.
    ZVLOG("Fail getting battery level for device: %s with status %i", serial.constData(), int(status));
    // Another send after the retry pause while retries are allowed and left, else the final
    // failure.
    self.onCommandFailed();
}

}  // namespace zvservices
