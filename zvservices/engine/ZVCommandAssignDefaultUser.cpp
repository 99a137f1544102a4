/*
 * Writes the module's default user once the id fits the module's 32-bit field, then succeeds with
 * that same id or, on a failed answer, takes the retry road.
 */
#include "zvservices/engine/ZVCommandAssignDefaultUser.h"

#include "zvapiusb/device/ZorvalinCDCDevice.h"
#include "zvservices/foundation/ZVLogger.h"

namespace zvservices {

ZVCommandAssignDefaultUser::ZVCommandAssignDefaultUser()
    : ZVCommandCDC(ZVCommandKind::AssignDefaultUser, "ZVCommandAssignDefaultUser") {}

QString ZVCommandAssignDefaultUser::description() const {
    return QStringLiteral("<ZVCommandAssignDefaultUser: 0x%1 - user = %2>")
        .arg(quintptr(this), 0, 16)
        .arg(qulonglong(userId_));
}

void ZVCommandAssignDefaultUser::executeInternal() {
    auto device = requireCDCDevice();
    // Checked before anything is sent: 0xFFFFFFFE passes, while 0xFFFFFFFF or more fails at once
    // with no retry and no pause.
    if (userId_ > kMaxUserId) {
        const QByteArray d = description().toUtf8(), s = serial().toUtf8();
        ZVLOG("%s command refused for device : %s: the module keeps user ids up to %u", d.constData(), s.constData(),
              unsigned(kMaxUserId));
        failWithoutRetry();
        return;
    }
    // The check above makes this narrowing exact.
    const auto user = uint32_t(userId_);
    sendQuery<void>([&](auto cb) { return device->setDefaultUser(user, std::move(cb)); },
                    &ZVCommandAssignDefaultUser::answered);
}

void ZVCommandAssignDefaultUser::answered(ZVCommandAssignDefaultUser &self,
                                          const zvapiusb::ZorvalinResult<void> &result) {
    if (!result.ok()) {
        self.logFailedStatus(result.status, self.serial());
        self.onCommandFailed();
        return;
    }
    self.logSuccess();
    // Reports the id that was asked for, as the uint64_t alternative, not an id read back from the
    // module.
    self.onCommandSucceed(self.userId_);
}

}  // namespace zvservices
