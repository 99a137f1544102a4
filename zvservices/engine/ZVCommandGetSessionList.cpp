/*
 * Asks the module for the sessions recorded between two device times and turns each listed entry
 * into a ZVSession that carries the module's serial and firmware revision. executeInternal logs
 * the range and sends the query. answered checks the reply on the answering thread, converts it
 * and reports the list. sessionsFromListedSessions does the filtering and field copying and needs
 * no command.
 */
#include "zvservices/engine/ZVCommandGetSessionList.h"

#include "zvapiusb/device/ZorvalinCDCDevice.h"
#include "zvapiusb/protocol/ZorvalinError.h"
#include "zvapiusb/protocol/zorvk_recordersessionid.h"
#include "zvservices/foundation/ZVLogger.h"

namespace zvservices {

namespace {

QString utf8Text(const std::array<uint8_t, 64> &bytes, std::size_t offset, std::size_t length) {
    // The caller keeps offset plus length within the 64 bytes; nothing here checks it.
    return QString::fromUtf8(reinterpret_cast<const char *>(bytes.data() + offset), qsizetype(length));
}

QByteArray logText(const zvapiusb::ZorvalinSDSessionInformation &listed) {
    return QByteArray::fromStdString(listed.description());
}

}  // namespace

ZVCommandGetSessionList::ZVCommandGetSessionList()
    : ZVCommandCDC(ZVCommandKind::GetSessionList, "ZVCommandGetSessionList") {}

void ZVCommandGetSessionList::executeInternal() {
    auto device = requireCDCDevice();
    const QByteArray s = serial().toUtf8();
    ZVLOG("Fetching session list from %s (%llu) to %s (%llu) for device : %s", fromDate_.description().c_str(),
          static_cast<unsigned long long>(fromDate_.zorvalinTime()), toDate_.description().c_str(),
          static_cast<unsigned long long>(toDate_.zorvalinTime()), s.constData());
    // Copied so that the send lambda, which runs inside sendQuery, reads fixed bounds.
    const auto from = fromDate_, to = toDate_;
    sendQuery<std::vector<zvapiusb::ZorvalinSDSessionInformation>>(
        [&](auto cb) { return device->getSDRecordedSessionListWithTime(from, to, std::move(cb)); },
        &ZVCommandGetSessionList::answered);
}

void ZVCommandGetSessionList::answered(
    ZVCommandGetSessionList &self,
    const zvapiusb::ZorvalinResult<std::vector<zvapiusb::ZorvalinSDSessionInformation>> &result) {
    if (!result.ok() || !result.value) {
        // A missing list with an ok status is treated as ZorvalinErrorQueryProcessing; the base
        // handling logs it and takes the retry road.
        self.callback(result.ok() ? int64_t(zvapiusb::ZorvalinErrorQueryProcessing) : result.status);
        return;
    }
    QString serial, firmware;
    // Serial and firmware are read afresh from the module's identity; without one, both stay
    // empty.
    if (const auto cdc = self.getCDCDevice()) {
        if (const auto identity = cdc->deviceInformations()) {
            serial = QString::fromStdString(identity->serial());
            firmware = QString::fromStdString(identity->fwRevision());
        }
    }
    self.logSuccess();
    const QByteArray s = serial.toUtf8();
    ZVLOG("----------SESSION LIST (%s)----------", s.constData());
    ZVSessionList sessions = sessionsFromListedSessions(*result.value, serial, firmware);
    ZVLOG("------------------------------------");
    self.onCommandSucceed(std::move(sessions));
}

ZVSessionList
ZVCommandGetSessionList::sessionsFromListedSessions(const std::vector<zvapiusb::ZorvalinSDSessionInformation> &listed,
                                                    const QString &deviceSerial, const QString &firmwareRevision) {
    // A revision with a dot, such as 1.2.3, means each session takes its own firmware version from
    // its record; otherwise every session gets the module's revision.
    const bool sessionFirmware = firmwareRevision.contains(QLatin1Char('.'));
    ZVSessionList sessions;
    for (const auto &entry : listed) {
        if (entry.isCorrupted()) {
            ZVLOG("Session is corrupted : %s", logText(entry).constData());
            // A corrupted entry is kept only when its start time is flagged as corrupted; any
            // other corruption is logged and the entry is skipped.
            if (!entry.corruptionStatus().startTimeCorruption)
                continue;
        }
        // Equal start and end pages, with a missing page counting as 0, mean no data: both
        // missing, or 40 and 40, is skipped.
        if (entry.startPageAddress().value_or(0) == entry.endPageAddress().value_or(0)) {
            ZVLOG("Session is empty : %s", logText(entry).constData());
            continue;
        }
        const auto &info = entry.sessionInformation();
        const auto record = info.structure();
        // The raw record bytes feed the session's data and both uid fields below.
        const auto bytes = zvapiusb::zorvk_recordersessionid_bytes(record);

        auto session = std::make_shared<ZVSession>();
        session->setZvSession(entry);
        session->setStart(entry.startTime());
        session->setEnd(entry.endTime());
        session->setStartPage(entry.startPageAddress());
        session->setEndPage(entry.endPageAddress());
        session->setUserId(qint64(info.userUID()));
        session->setApplicationId(QString::fromStdString(info.applicationUID()));
        // Kept entries that were corrupted stay flagged as corrupted.
        session->setCorrupted(entry.isCorrupted());
        session->setDeviceSerial(deviceSerial);
        session->setFirmwareRev(sessionFirmware ? QStringLiteral("%1.%2.%3")
                                                      .arg(record.firmware.major)
                                                      .arg(record.firmware.minor)
                                                      .arg(record.firmware.subminor)
                                                : firmwareRevision);
        session->setPageCount(entry.pageCount());
        session->setData(QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())));
        session->setSoftwareProtocol(qint64(record.sw_protocol));
        // Fixed-width text fields are read at their offsets in the record: 10 bytes of software
        // uid and 32 bytes of device uid.
        session->setSoftwareUid(utf8Text(bytes, offsetof(zvapiusb::zorvk_recordersessionid_t, sw_uid), 10));
        session->setDeviceUid(utf8Text(bytes, offsetof(zvapiusb::zorvk_recordersessionid_t, devid), 32));
        const QByteArray text = session->description().toUtf8();
        ZVLOG("%s", text.constData());
        sessions.push_back(std::move(session));
    }
    // The order follows the library's list minus the skipped entries; an empty input gives an
    // empty list.
    return sessions;
}

}  // namespace zvservices
