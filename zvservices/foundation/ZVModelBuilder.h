#pragma once
// The only place that knows the JSON of the cloud: reads response bodies into the cloud models
// and writes models into request bodies.
//
// Readers (…FromJson) take the body bytes; on a JSON syntax error they give nothing and set the
// error to ZVModelErrorJsonSyntax. A value of the wrong kind (a text where an object is expected,
// a null where a number is converted, a non-text "gender" or "status", ...) makes the whole
// conversion fail with ZVModelErrorWrongKind; the cloud client reports that as its "unhandled
// exception" error. Writers give compact JSON text, or a null text with the error set.

#include "zvservices/foundation/ZVBundlePermission.h"
#include "zvservices/foundation/ZVGetMetaData.h"
#include "zvservices/foundation/ZVProfile.h"
#include "zvservices/foundation/ZVRecord.h"
#include "zvservices/foundation/ZVRegistration.h"
#include "zvservices/foundation/ZVTeam.h"
#include "zvservices/foundation/ZVTimeline.h"
#include "zvservices/foundation/ZVUser.h"

#include "zvapiusb/protocol/ZvError.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

namespace zvservices {

class ZVModelBuilder {
public:
    ZVModelBuilder() = delete;
    using Error = zvapiusb::ZvError;

    // List responses: {"meta": {...}, "objects": [...]}.
    static std::optional<ZVGetMetaData> buildMetaDataFromJson(const QByteArray &json, Error *error);
    static std::optional<QList<ZVUser>> buildUsersFromJson(const QByteArray &json, Error *error);
    static std::optional<QList<ZVTeam>> buildTeamsFromJson(const QByteArray &json, Error *error);
    static std::optional<QList<ZVRecord>> buildRecordsFromJson(const QByteArray &json, Error *error);
    static std::optional<QList<ZVBundlePermission>> buildBundlePermissionsFromJson(const QByteArray &json,
                                                                                 Error *error);

    // Single objects.
    static std::optional<ZVUser> buildUserFromJson(const QByteArray &json, Error *error);
    static std::optional<ZVProfile> buildProfileFromJson(const QByteArray &json, Error *error);
    static std::optional<ZVRecord> buildRecordFromJson(const QByteArray &json, Error *error);
    static std::optional<ZVBundlePermission> buildBundlePermissionFromJson(const QByteArray &json, Error *error);

    // Parsed values.
    static std::optional<ZVUser> buildUserFromJsonDic(const QJsonValue &value, Error *error);
    static std::optional<ZVTeam> buildTeamFromJsonDic(const QJsonValue &value, Error *error);
    static std::optional<ZVProfile> buildProfileFromJsonDic(const QJsonValue &value, Error *error);
    /// The value of a user's "profile": an object gives a full profile, a text a profile holding only
    /// that text as its uri, anything else none (with *error untouched).
    static std::optional<ZVProfile> buildProfile(const QJsonValue &value, Error *error);
    static std::optional<ZVRecord> buildRecordFromJsonDic(const QJsonValue &value, Error *error);
    static std::optional<ZVBundlePermission> buildBundlePermissionFromJsonDic(const QJsonValue &value,
                                                                              Error *error);

    // Writers.
    static QString buildJsonFromUser(const ZVUser &user, Error *error);
    static QJsonObject buildJsonDicFromProfile(const ZVProfile &profile);
    static QString buildJsonFromProfile(const ZVProfile &profile, Error *error);
    static QString buildJsonFromRecord(const ZVRecord &record, Error *error);
    static QString buildJsonFromTimeline(const ZVTimeline &timeline, Error *error);
    static QString buildJsonFromRegistration(const ZVRegistration &registration, Error *error);
};

} // namespace zvservices
