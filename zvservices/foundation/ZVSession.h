#pragma once
// One recorded session of a module as the application knows it, with its storing and upload
// state. The engine writes sessions from its threads while the screens read them, so every field
// is guarded by the session's own lock and every getter hands out a copy.

#include "zvapiusb/protocol/ZorvalinSDSessionInformation.h"
#include "zvapiusb/protocol/ZorvalinTime.h"
#include "zvapiusb/protocol/ZvError.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <mutex>
#include <optional>

namespace zvservices {

enum ZVSessionSyncStatus : int32_t {
    ZVSessionSyncStatusNone = 0,
    ZVSessionSyncStatusUnavailable = 1,
    ZVSessionSyncStatusReadyToSync = 2,
    ZVSessionSyncStatusSyncStarted = 3,
    ZVSessionSyncStatusSyncing = 4,
    ZVSessionSyncStatusSynced = 5,
    ZVSessionSyncStatusSyncFailed = 6,
    ZVSessionSyncStatusSyncCancelled = 7,
    ZVSessionSyncStatusNotStored = 8,
    ZVSessionSyncStatusStoring = 9,
    ZVSessionSyncStatusStored = 10,
    ZVSessionSyncStatusStoringCancelled = 11,
    ZVSessionSyncStatusEncrypting = 12,
};

class ZVSession {
public:
    ZVSession() = default;
    /// A copy of every field, taken under the other session's lock.
    ZVSession(const ZVSession &other);
    ZVSession &operator=(const ZVSession &other);

    std::optional<zvapiusb::ZorvalinTime> start() const;
    void setStart(std::optional<zvapiusb::ZorvalinTime> v);
    std::optional<zvapiusb::ZorvalinTime> end() const;
    void setEnd(std::optional<zvapiusb::ZorvalinTime> v);
    std::optional<uint64_t> startPage() const;
    void setStartPage(std::optional<uint64_t> v);
    std::optional<uint64_t> endPage() const;
    void setEndPage(std::optional<uint64_t> v);
    std::optional<qint64> userId() const;
    void setUserId(std::optional<qint64> v);
    QString applicationId() const;
    void setApplicationId(QString v);
    bool corrupted() const;
    void setCorrupted(bool v);
    std::optional<uint64_t> pageCount() const;
    void setPageCount(std::optional<uint64_t> v);
    /// The 64-byte session id record, raw.
    QByteArray data() const;
    void setData(QByteArray v);
    std::optional<qint64> softwareProtocol() const;
    void setSoftwareProtocol(std::optional<qint64> v);
    QString softwareUid() const;
    void setSoftwareUid(QString v);
    QString deviceUid() const;
    void setDeviceUid(QString v);
    QString deviceSerial() const;
    void setDeviceSerial(QString v);
    QString firmwareRev() const;
    void setFirmwareRev(QString v);
    bool crcCorruption() const;
    void setCrcCorruption(bool v);
    bool alreadySynced() const;
    void setAlreadySynced(bool v);
    double percentage() const;
    void setPercentage(double v);
    ZVSessionSyncStatus syncStatus() const;
    /// A plain store: announcing the change is the writer's duty.
    void setSyncStatus(ZVSessionSyncStatus v);
    QString syncErrorInformation() const;
    void setSyncErrorInformation(QString v);
    int32_t syncErrorCode() const;
    void setSyncErrorCode(int32_t v);
    /// The domain of the last upload failure's error, beside its code: the cloud client's
    /// Unauthorized is told from any other code 2 by both (ZVIsUnauthorizedError).
    QString syncErrorDomain() const;
    void setSyncErrorDomain(QString v);
    /// Sets the failure text, the error's domain and its code together, so no reader sees one
    /// without the others.
    void setSyncError(QString information, const zvapiusb::ZvError &error);
    /// The module's listed-session record the session was made from; nothing for a session read
    /// back from the local store.
    std::optional<zvapiusb::ZorvalinSDSessionInformation> zvSession() const;
    void setZvSession(std::optional<zvapiusb::ZorvalinSDSessionInformation> v);

    /// Sets the status and the progress together, so no reader sees one without the other.
    void setSyncStatus(ZVSessionSyncStatus status, double percentage);

    /// True once the local store refused the data file that the session's last copy from its
    /// module made (never kept in the header): a storing run started on its own does not copy
    /// it again; one asked for by hand does, and a copy the store keeps clears it.
    bool storeRefused() const;
    void setStoreRefused(bool v);

    /// Takes another session's stored fields (those its header holds), its listed-session record
    /// and its corruption flag, all at once, and clears storeRefused; the upload state stays.
    void takeStoredFields(const ZVSession &other);

    /// The log text "SD:<start>, ED:<end>, SP:<startPage>, EP:<endPage>, User:<userId>"
    /// (a missing value prints as "(null)").
    QString description() const;
    /// True when the status is ready to sync, sync failed or sync cancelled and the session has
    /// not been uploaded already.
    bool canSync() const;
    /// True for the final upload states: synced, sync failed, sync cancelled.
    bool isInSyncFinalState() const;

private:
    struct Fields {
        std::optional<zvapiusb::ZorvalinTime> start;
        std::optional<zvapiusb::ZorvalinTime> end;
        std::optional<uint64_t> startPage;
        std::optional<uint64_t> endPage;
        std::optional<qint64> userId;
        QString applicationId;
        bool corrupted = false;
        std::optional<uint64_t> pageCount;
        QByteArray data;
        std::optional<qint64> softwareProtocol;
        QString softwareUid;
        QString deviceUid;
        QString deviceSerial;
        QString firmwareRev;
        bool crcCorruption = false;
        bool alreadySynced = false;
        double percentage = 0.0;
        ZVSessionSyncStatus syncStatus = ZVSessionSyncStatusNone;
        QString syncErrorInformation;
        int32_t syncErrorCode = 0;
        QString syncErrorDomain;
        std::optional<zvapiusb::ZorvalinSDSessionInformation> zvSession;
        bool storeRefused = false;
    };
    Fields copyFields() const;

    mutable std::mutex mutex_;
    Fields f_;
};

}  // namespace zvservices
