#pragma once
// The only place that knows the JSON of the cloud: reads response bodies into the cloud models
// and writes models into request bodies.
//
// Readers (…FromJson) take the body bytes and give the model or the reason there is none.
// They are as lenient as the cloud's answers need, and fail a read only where the answer
// cannot be understood:
//   - the bytes are not JSON (ZVModelErrorJsonSyntax);
//   - an object or a list is expected and something else stands there: the body itself, an
//     item of "objects" or "members", "meta", "objects", "members", "user", "user_allowed",
//     "user_target" (a text where a user object is expected, say) (ZVModelErrorWrongKind);
//   - "start" or "end" is null (a null where a time stamp is converted) (ZVModelErrorWrongKind);
//   - "gender" or "status" is present and not a text (ZVModelErrorWrongKind).
// Any other value of an unexpected kind is converted where its meaning is plain (a number
// written as text, as in "npages": "12" or "height": "180.00") or else leaves its field unset;
// either way the shared logger says so. A missing key, or null for a plain field, leaves the
// field unset. Writers give compact JSON text, or the reason (a number that is not finite).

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
    template <class T>
    using Result = zvapiusb::ZvResult<T>;

    // List responses: {"meta": {...}, "objects": [...]}.
    [[nodiscard]] static Result<ZVGetMetaData> buildMetaDataFromJson(const QByteArray &json);
    [[nodiscard]] static Result<QList<ZVUser>> buildUsersFromJson(const QByteArray &json);
    [[nodiscard]] static Result<QList<ZVTeam>> buildTeamsFromJson(const QByteArray &json);
    [[nodiscard]] static Result<QList<ZVRecord>> buildRecordsFromJson(const QByteArray &json);
    [[nodiscard]] static Result<QList<ZVBundlePermission>> buildBundlePermissionsFromJson(const QByteArray &json);

    // Single objects.
    [[nodiscard]] static Result<ZVUser> buildUserFromJson(const QByteArray &json);
    [[nodiscard]] static Result<ZVProfile> buildProfileFromJson(const QByteArray &json);
    [[nodiscard]] static Result<ZVRecord> buildRecordFromJson(const QByteArray &json);
    [[nodiscard]] static Result<ZVBundlePermission> buildBundlePermissionFromJson(const QByteArray &json);

    // Parsed values.
    [[nodiscard]] static Result<ZVUser> buildUserFromJsonDic(const QJsonValue &value);
    [[nodiscard]] static Result<ZVTeam> buildTeamFromJsonDic(const QJsonValue &value);
    [[nodiscard]] static Result<ZVProfile> buildProfileFromJsonDic(const QJsonValue &value);
    /// The value of a user's "profile": an object gives a full profile, a text a profile holding
    /// only that text as its uri, anything else none.
    [[nodiscard]] static Result<std::optional<ZVProfile>> buildProfile(const QJsonValue &value);
    [[nodiscard]] static Result<ZVRecord> buildRecordFromJsonDic(const QJsonValue &value);
    [[nodiscard]] static Result<ZVBundlePermission> buildBundlePermissionFromJsonDic(const QJsonValue &value);

    // Writers.
    [[nodiscard]] static Result<QString> buildJsonFromUser(const ZVUser &user);
    static QJsonObject buildJsonDicFromProfile(const ZVProfile &profile);
    [[nodiscard]] static Result<QString> buildJsonFromProfile(const ZVProfile &profile);
    [[nodiscard]] static Result<QString> buildJsonFromRecord(const ZVRecord &record);
    [[nodiscard]] static Result<QString> buildJsonFromTimeline(const ZVTimeline &timeline);
    [[nodiscard]] static Result<QString> buildJsonFromRegistration(const ZVRegistration &registration);
};

}  // namespace zvservices
