#pragma once
// One record of the cloud: one uploaded recording.

#include "zvservices/foundation/ZVUser.h"

#include "zvapiusb/protocol/ZorvalinTime.h"
#include "zvapiusb/protocol/ZvError.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace zvservices {

class ZVSession;

enum ZVRecordStatus : int32_t {
    ZVRecordStatusComplete = 0,    ///< all data uploaded
    ZVRecordStatusIncomplete = 1,  ///< the record exists, its upload is incomplete
    ZVRecordStatusDeleted = 2,
};

struct ZVRecord {
    QByteArray data;  ///< the session id record sent with the record
    QString dev_id;   ///< device uid
    QString device;   ///< "/api/device/<serial>/"
    std::optional<zvapiusb::ZorvalinTime> endTimestamp;
    QString firmware_rev;
    std::optional<qint64> identifier;  ///< the cloud's id
    std::optional<qint64> n_uploaded_timelines;
    std::optional<qint64> npages;
    QString resource_uri;  ///< set by the cloud
    std::optional<qint64> soft_protocole;
    QString soft_uid;
    std::optional<zvapiusb::ZorvalinTime> startTimestamp;
    ZVRecordStatus status = ZVRecordStatusComplete;
    QString userUri;             ///< "/api/user/<id>/"
    std::optional<ZVUser> user;  ///< the user embedded in a record read from the cloud

    friend bool operator==(const ZVRecord &, const ZVRecord &) = default;

    /// The record that the upload creates for a session. A session without a serial or without a
    /// user id would name no device or no user: then nothing is built and the error says why.
    [[nodiscard]] static zvapiusb::ZvResult<ZVRecord> buildRecordFromSession(const ZVSession &session);
};

/// Domain of the errors of the model layer (building records and reading or writing JSON).
inline constexpr char kZVModelErrorDomain[] = "com.drelmontlabs.model";
enum ZVModelErrorCode : int32_t {
    ZVModelErrorMissingField = 1,  ///< a value the result needs is missing
    ZVModelErrorJsonSyntax = 2,    ///< the bytes are not JSON
    ZVModelErrorWrongKind = 3,     ///< a JSON value of the wrong kind (conversion failure)
    ZVModelErrorJsonWrite = 4,     ///< a value could not be written as JSON
};

}  // namespace zvservices
