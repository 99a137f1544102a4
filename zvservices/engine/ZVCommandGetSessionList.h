#pragma once
// Reads the module's list of recorded sessions between two device times and makes a ZVSession of
// each listed session worth keeping. Succeeds with the sessions (ZVSessionList), in the module's
// order (newest first). The library answers the list on the main thread, so the report is made
// there.

#include "zvapiusb/protocol/ZorvalinSDSessionInformation.h"
#include "zvapiusb/protocol/ZorvalinTime.h"
#include "zvservices/engine/ZVCommandCDC.h"

#include <vector>

namespace zvservices {

class ZVCommandGetSessionList : public ZVCommandCDC {
public:
    ZVCommandGetSessionList();

    zvapiusb::ZorvalinTime fromDate() const { return fromDate_; }
    void setFromDate(zvapiusb::ZorvalinTime v) { fromDate_ = v; }
    zvapiusb::ZorvalinTime toDate() const { return toDate_; }
    void setToDate(zvapiusb::ZorvalinTime v) { toDate_ = v; }

    /// The sessions of a module's list, in its order. A corrupted listed session is kept only when
    /// its start time is the implausible one; an empty one (first page = last page) is left out.
    /// Each session carries the listed session, its times, pages, user and application, the module's
    /// serial, the firmware that recorded it ("major.minor.subminor" of its id record when the
    /// module's own revision text contains ".", else the module's text), the id record's 64 bytes,
    /// its software protocol, and its software and device uids as text (bytes 8-17 and 28-59 of the
    /// record, invalid UTF-8 replaced, not refused).
    static ZVSessionList sessionsFromListedSessions(const std::vector<zvapiusb::ZorvalinSDSessionInformation> &listed,
                                                    const QString &deviceSerial, const QString &firmwareRevision);

protected:
    void executeInternal() override;

private:
    static void answered(ZVCommandGetSessionList &self,
                         const zvapiusb::ZorvalinResult<std::vector<zvapiusb::ZorvalinSDSessionInformation>> &result);

    zvapiusb::ZorvalinTime fromDate_;
    zvapiusb::ZorvalinTime toDate_;
};

}  // namespace zvservices
