// Feeds arbitrary bodies to every cloud JSON reader. Readers must answer with a model or an
// error, never crash; what they read must be writable again and read back.
#include "zvservices/foundation/ZVBase64Encoding.h"
#include "zvservices/foundation/ZVModelBuilder.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstdlib>

using namespace zvservices;

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));

    (void)ZVModelBuilder::buildMetaDataFromJson(body);
    (void)ZVModelBuilder::buildUsersFromJson(body);
    (void)ZVModelBuilder::buildTeamsFromJson(body);
    (void)ZVModelBuilder::buildBundlePermissionsFromJson(body);

    // The other readers over the body parsed once: on the top value and on every list item.
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    QList<QJsonValue> values;
    if (doc.isObject()) {
        values << QJsonValue(doc.object());
        for (const QJsonValue &item : doc.object().value(QLatin1String("objects")).toArray())
            values << item;
    } else if (doc.isArray()) {
        for (const QJsonValue &item : doc.array())
            values << item;
    }
    for (const QJsonValue &v : values) {
        (void)ZVModelBuilder::buildTeamFromJsonDic(v);
        (void)ZVModelBuilder::buildProfile(v);
        (void)ZVModelBuilder::buildProfileFromJsonDic(v);
        (void)ZVModelBuilder::buildBundlePermissionFromJsonDic(v);
        (void)ZVModelBuilder::buildUserFromJsonDic(v);
    }

    if (const auto records = ZVModelBuilder::buildRecordsFromJson(body)) {
        for (const ZVRecord &r : *records)
            check(ZVModelBuilder::buildJsonFromRecord(r).ok());
    }
    // A record with both times (as every record the upload creates) reads back as written.
    const auto record = ZVModelBuilder::buildRecordFromJson(body);
    if (record && record->startTimestamp && record->endTimestamp) {
        const auto json = ZVModelBuilder::buildJsonFromRecord(*record);
        check(json.ok());
        const auto back = ZVModelBuilder::buildRecordFromJson(json->toUtf8());
        check(back.ok());
        check(back->startTimestamp == record->startTimestamp && back->endTimestamp == record->endTimestamp);
        check(back->data == record->data);
    }
    if (const auto user = ZVModelBuilder::buildUserFromJson(body)) {
        const auto json = ZVModelBuilder::buildJsonFromUser(*user);
        check(json.ok());
        const auto back = ZVModelBuilder::buildUserFromJson(json->toUtf8());
        check(back.ok());
        check(back->identifier == user->identifier && back->uri == user->uri);
    }

    // Base64: whatever is decoded encodes and decodes to the same bytes.
    const QByteArray decoded = ZVBase64Encoding::base64DataFromString(QString::fromUtf8(body));
    check(ZVBase64Encoding::base64DataFromString(ZVBase64Encoding::base64StringFromData(decoded)) == decoded);
    return 0;
}
