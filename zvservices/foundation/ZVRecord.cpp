#include "zvservices/foundation/ZVRecord.h"

#include "zvservices/foundation/ZVHelper.h"
#include "zvservices/foundation/ZVSession.h"

namespace zvservices {

zvapiusb::ZvResult<ZVRecord> ZVRecord::buildRecordFromSession(const ZVSession &session) {
    const ZVSession s(session);  // one consistent view of the session
    const auto fail = [&s](const char *what) -> zvapiusb::ZvResult<ZVRecord> {
        return zvapiusb::ZvError{kZVModelErrorDomain, ZVModelErrorMissingField,
                                 std::string("The session has no ") + what,
                                 "building the cloud record of session " + s.description().toStdString()};
    };
    const QString serial = s.deviceSerial();
    if (serial.isEmpty())
        return fail("device serial");
    const std::optional<qint64> userId = s.userId();
    if (!userId)
        return fail("user id");

    ZVRecord r;
    r.data = s.data();
    r.dev_id = s.deviceUid();
    r.dev_id.remove(QChar(u'\0'));  // the device uid comes from a zero-padded fixed-width field
    r.device = ZVHelper::getDeviceURIFromSerial(serial);
    r.endTimestamp = s.end();
    r.firmware_rev = s.firmwareRev();
    if (const auto pages = s.pageCount())
        r.npages = qint64(*pages);
    r.soft_protocole = s.softwareProtocol();
    r.soft_uid = s.softwareUid();
    r.startTimestamp = s.start();
    r.userUri = ZVHelper::getUserURIFromId(*userId);
    return r;
}

}  // namespace zvservices
