/*
 * Reads the module's default user and succeeds with the library's int64_t value unchanged;
 * otherwise it takes the retry road.
 */
#include "zvservices/engine/ZVCommandGetDefaultUser.h"

#include "zvapiusb/device/ZorvalinCDCDevice.h"
#include "zvapiusb/protocol/ZorvalinError.h"
#include "zvservices/foundation/ZVLogger.h"

namespace zvservices {

ZVCommandGetDefaultUser::ZVCommandGetDefaultUser()
    : ZVCommandCDC(ZVCommandKind::GetDefaultUser, "ZVCommandGetDefaultUser") {}

void ZVCommandGetDefaultUser::executeInternal() {
    auto device = requireCDCDevice();
    sendQuery<int64_t>([&](auto cb) { return device->getDefaultUserAndNotify(std::move(cb)); },
                       &ZVCommandGetDefaultUser::answered);
}

void ZVCommandGetDefaultUser::answered(ZVCommandGetDefaultUser &self, const zvapiusb::ZorvalinResult<int64_t> &result) {
    // An ok answer without a value fails like an error and is logged as
    // ZorvalinErrorQueryProcessing.
    if (!result.ok() || !result.value) {
        // The answering module's own serial names it in the failure line.
        self.logFailedStatus(result.ok() ? int64_t(zvapiusb::ZorvalinErrorQueryProcessing) : result.status,
                             self.getSerial());
        self.onCommandFailed();
        return;
    }
    self.logSuccess();
    // The success lines use serial(), the name read at first execution, unlike the failure line
    // above.
    const QByteArray s = self.serial().toUtf8();
    ZVLOG("Default User for device %s = %lld", s.constData(), static_cast<long long>(*result.value));
    // There is no range check here: whatever number the module returns is reported.
    self.onCommandSucceed(*result.value);
}

}  // namespace zvservices
