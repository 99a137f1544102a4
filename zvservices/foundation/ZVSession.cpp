#include "zvservices/foundation/ZVSession.h"

namespace zvservices {

ZVSession::ZVSession(const ZVSession &other) : f_(other.copyFields()) {}

ZVSession &ZVSession::operator=(const ZVSession &other) {
    if (this != &other) {
        Fields copy = other.copyFields();
        std::lock_guard lock(mutex_);
        f_ = std::move(copy);
    }
    return *this;
}

ZVSession::Fields ZVSession::copyFields() const {
    std::lock_guard lock(mutex_);
    return f_;
}

// Every field: a getter that copies under the lock, a setter that stores under the lock.
#define ZV_SESSION_FIELD(Type, name, setter)                                                                           \
    Type ZVSession::name() const {                                                                                     \
        std::lock_guard lock(mutex_);                                                                                  \
        return f_.name;                                                                                                \
    }                                                                                                                  \
    void ZVSession::setter(Type v) {                                                                                   \
        std::lock_guard lock(mutex_);                                                                                  \
        f_.name = std::move(v);                                                                                        \
    }

ZV_SESSION_FIELD(std::optional<zvapiusb::ZorvalinTime>, start, setStart)
ZV_SESSION_FIELD(std::optional<zvapiusb::ZorvalinTime>, end, setEnd)
ZV_SESSION_FIELD(std::optional<uint64_t>, startPage, setStartPage)
ZV_SESSION_FIELD(std::optional<uint64_t>, endPage, setEndPage)
ZV_SESSION_FIELD(std::optional<qint64>, userId, setUserId)
ZV_SESSION_FIELD(QString, applicationId, setApplicationId)
ZV_SESSION_FIELD(bool, corrupted, setCorrupted)
ZV_SESSION_FIELD(std::optional<uint64_t>, pageCount, setPageCount)
ZV_SESSION_FIELD(QByteArray, data, setData)
ZV_SESSION_FIELD(std::optional<qint64>, softwareProtocol, setSoftwareProtocol)
ZV_SESSION_FIELD(QString, softwareUid, setSoftwareUid)
ZV_SESSION_FIELD(QString, deviceUid, setDeviceUid)
ZV_SESSION_FIELD(QString, deviceSerial, setDeviceSerial)
ZV_SESSION_FIELD(QString, firmwareRev, setFirmwareRev)
ZV_SESSION_FIELD(bool, crcCorruption, setCrcCorruption)
ZV_SESSION_FIELD(bool, alreadySynced, setAlreadySynced)
ZV_SESSION_FIELD(double, percentage, setPercentage)
ZV_SESSION_FIELD(ZVSessionSyncStatus, syncStatus, setSyncStatus)
ZV_SESSION_FIELD(QString, syncErrorInformation, setSyncErrorInformation)
ZV_SESSION_FIELD(int32_t, syncErrorCode, setSyncErrorCode)
ZV_SESSION_FIELD(QString, syncErrorDomain, setSyncErrorDomain)
ZV_SESSION_FIELD(std::optional<zvapiusb::ZorvalinSDSessionInformation>, zvSession, setZvSession)
ZV_SESSION_FIELD(bool, storeRefused, setStoreRefused)

#undef ZV_SESSION_FIELD

void ZVSession::setSyncError(QString information, const zvapiusb::ZvError &error) {
    std::lock_guard lock(mutex_);
    f_.syncErrorInformation = std::move(information);
    f_.syncErrorDomain = QString::fromStdString(error.domain);
    f_.syncErrorCode = static_cast<int32_t>(error.code);
}

void ZVSession::takeStoredFields(const ZVSession &other) {
    if (&other == this)
        return;
    // Everything but the upload state, which stays this session's own: a field added later is
    // taken too.
    Fields next = other.copyFields();
    std::lock_guard lock(mutex_);
    next.percentage = f_.percentage;
    next.syncStatus = f_.syncStatus;
    next.syncErrorInformation = std::move(f_.syncErrorInformation);
    next.syncErrorCode = f_.syncErrorCode;
    next.syncErrorDomain = std::move(f_.syncErrorDomain);
    next.storeRefused = false;
    f_ = std::move(next);
}

void ZVSession::setSyncStatus(ZVSessionSyncStatus status, double percentage) {
    std::lock_guard lock(mutex_);
    f_.syncStatus = status;
    f_.percentage = percentage;
}

namespace {

template <class T>
QString textOf(const std::optional<T> &v) {
    return v ? QString::number(*v) : QStringLiteral("(null)");
}

QString textOf(const std::optional<zvapiusb::ZorvalinTime> &v) {
    return v ? QString::fromStdString(v->description()) : QStringLiteral("(null)");
}

bool isFinal(ZVSessionSyncStatus s) {
    return s == ZVSessionSyncStatusSynced || s == ZVSessionSyncStatusSyncFailed ||
           s == ZVSessionSyncStatusSyncCancelled;
}

}  // namespace

QString ZVSession::description() const {
    const Fields f = copyFields();
    return QStringLiteral("SD:%1, ED:%2, SP:%3, EP:%4, User:%5")
        .arg(textOf(f.start), textOf(f.end), textOf(f.startPage), textOf(f.endPage), textOf(f.userId));
}

bool ZVSession::canSync() const {
    std::lock_guard lock(mutex_);
    const ZVSessionSyncStatus s = f_.syncStatus;
    return (s == ZVSessionSyncStatusReadyToSync || s == ZVSessionSyncStatusSyncFailed ||
            s == ZVSessionSyncStatusSyncCancelled) &&
           !f_.alreadySynced;
}

bool ZVSession::isInSyncFinalState() const {
    std::lock_guard lock(mutex_);
    return isFinal(f_.syncStatus);
}

}  // namespace zvservices
