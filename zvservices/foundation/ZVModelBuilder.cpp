#include "zvservices/foundation/ZVModelBuilder.h"

#include "zvservices/foundation/ZVBase64Encoding.h"
#include "zvservices/foundation/ZVHelper.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>
#include <string>

namespace zvservices {

namespace {

using Error = zvapiusb::ZvError;

// Raised inside the builder only, caught at every public entry point.
struct WrongKind {
    std::string what;
};
struct SyntaxError {
    std::string what;
};

[[noreturn]] void wrongKind(const char *key, const char *expected) {
    throw WrongKind{std::string("JSON value of \"") + key + "\" is not " + expected};
}

QJsonValue parse(const QByteArray &json) {
    QJsonParseError pe{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &pe);
    if (pe.error == QJsonParseError::NoError)
        return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    // A top-level value that is no container is still JSON.
    QJsonParseError pe2{};
    const QJsonDocument wrapped = QJsonDocument::fromJson('[' + json + ']', &pe2);
    if (pe2.error == QJsonParseError::NoError && wrapped.array().size() == 1)
        return wrapped.array().at(0);
    throw SyntaxError{(pe.errorString() + QStringLiteral(" at offset %1").arg(pe.offset)).toStdString()};
}

QJsonObject objectOf(const QJsonValue &v, const char *what) {
    if (!v.isObject())
        wrongKind(what, "an object");
    return v.toObject();
}

bool absent(const QJsonValue &v) { return v.isUndefined() || v.isNull(); }

QString textOf(const QJsonObject &o, const char *key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (absent(v))
        return QString();
    if (!v.isString())
        wrongKind(key, "a text");
    return v.toString();
}

std::optional<qint64> integerOf(const QJsonObject &o, const char *key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (absent(v))
        return std::nullopt;
    if (!v.isDouble())
        wrongKind(key, "a number");
    const double d = v.toDouble();
    // Whole numbers only, within the range of qint64 (2^63 itself is outside).
    if (!std::isfinite(d) || d != std::floor(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        wrongKind(key, "a whole number");
    return v.toInteger(qint64(d));
}

std::optional<double> realOf(const QJsonObject &o, const char *key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (absent(v))
        return std::nullopt;
    if (!v.isDouble())
        wrongKind(key, "a number");
    return v.toDouble();
}

std::optional<zvapiusb::ZorvalinTime> timestampOf(const QJsonObject &o, const char *key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined())
        return std::nullopt;
    if (!v.isDouble())
        wrongKind(key, "a number");
    return ZVHelper::convertZorvtimestampToDate(v.toDouble());
}

QJsonArray arrayOf(const QJsonObject &o, const char *key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (absent(v))
        return QJsonArray();
    if (!v.isArray())
        wrongKind(key, "an array");
    return v.toArray();
}

ZVProfile readProfileObject(const QJsonValue &value) {
    const QJsonObject o = objectOf(value, "profile");
    ZVProfile p;
    const QJsonValue dob = o.value(QLatin1String("date_of_birth"));
    if (!absent(dob)) {
        if (!dob.isString())
            wrongKind("date_of_birth", "a text");
        const QDate d = QDate::fromString(dob.toString(), QStringLiteral("yyyy-MM-dd"));
        if (d.isValid())
            p.dateOfBirth = d;
    }
    const QJsonValue gender = o.value(QLatin1String("gender"));
    if (gender.isUndefined()) {
        p.gender = 1;
    } else {
        if (!gender.isString())
            wrongKind("gender", "a text");
        const QString g = gender.toString();
        p.gender = (g.isEmpty() || g == QLatin1String("M")) ? 0 : 1;
    }
    p.uri = textOf(o, "resource_uri");
    p.height = realOf(o, "height");
    p.weight = realOf(o, "weight");
    return p;
}

std::optional<ZVProfile> readProfileValue(const QJsonValue &value) {
    if (value.isObject())
        return readProfileObject(value);
    if (value.isString()) {
        ZVProfile p;
        p.uri = value.toString();
        return p;
    }
    return std::nullopt;
}

ZVUser readUser(const QJsonValue &value) {
    ZVUser u;
    if (absent(value))
        return u;  // no user given: a user with no field set
    const QJsonObject o = objectOf(value, "user");
    u.identifier = integerOf(o, "id");
    u.firstName = textOf(o, "first_name");
    u.lastName = textOf(o, "last_name");
    u.username = textOf(o, "username");
    u.email = u.username;  // the cloud's user name is the account's e-mail address
    u.uri = textOf(o, "resource_uri");
    u.profile = readProfileValue(o.value(QLatin1String("profile")));
    return u;
}

ZVTeam readTeam(const QJsonValue &value) {
    const QJsonObject o = objectOf(value, "team");
    ZVTeam t;
    t.name = textOf(o, "name");
    for (const QJsonValue &m : arrayOf(o, "members"))
        t.members.append(readUser(m));
    return t;
}

ZVRecord readRecord(const QJsonValue &value) {
    const QJsonObject o = objectOf(value, "record");
    ZVRecord r;
    const QJsonValue data = o.value(QLatin1String("data"));
    if (!absent(data)) {
        if (!data.isString())
            wrongKind("data", "a text");
        r.data = ZVBase64Encoding::base64DataFromString(data.toString());
    }
    r.dev_id = textOf(o, "dev_id");
    r.device = textOf(o, "device");
    r.endTimestamp = timestampOf(o, "end");
    r.firmware_rev = textOf(o, "firmware_rev");
    r.identifier = integerOf(o, "id");
    r.n_uploaded_timelines = integerOf(o, "n_uploaded_timelines");
    r.npages = integerOf(o, "npages");
    r.resource_uri = textOf(o, "resource_uri");
    r.soft_protocole = integerOf(o, "soft_protocole");
    r.soft_uid = textOf(o, "soft_uid");
    r.startTimestamp = timestampOf(o, "start");
    r.user = readUser(o.value(QLatin1String("user")));
    r.userUri = r.user->uri;
    const QJsonValue status = o.value(QLatin1String("status"));
    if (status.isUndefined()) {
        r.status = ZVRecordStatusIncomplete;
    } else {
        if (!status.isString())
            wrongKind("status", "a text");
        const QString s = status.toString();
        r.status = s == QLatin1String("complete") ? ZVRecordStatusComplete
                   : s == QLatin1String("deleted") ? ZVRecordStatusDeleted
                                                   : ZVRecordStatusIncomplete;
    }
    return r;
}

ZVBundlePermission readPermission(const QJsonValue &value) {
    const QJsonObject o = objectOf(value, "permission");
    ZVBundlePermission p;
    p.bundle = textOf(o, "bundle");
    p.name = textOf(o, "name");
    p.uri = textOf(o, "resource_uri");
    p.user_allowed = readUser(o.value(QLatin1String("user_allowed")));
    p.user_target = readUser(o.value(QLatin1String("user_target")));
    return p;
}

ZVGetMetaData readMeta(const QJsonValue &value) {
    ZVGetMetaData m;
    if (absent(value))
        return m;
    const QJsonObject o = objectOf(value, "meta");
    m.limit = integerOf(o, "limit");
    m.next = textOf(o, "next");
    m.offset = integerOf(o, "offset");
    m.previous = textOf(o, "previous");
    m.totalCount = integerOf(o, "total_count");
    return m;
}

template <class T, class Read>
QList<T> readList(const QJsonValue &value, Read read) {
    const QJsonObject o = objectOf(value, "list response");
    QList<T> items;
    for (const QJsonValue &item : arrayOf(o, "objects"))
        items.append(read(item));
    return items;
}

// Runs one conversion; failures become the error, nothing else escapes.
template <class F>
auto guarded(Error *error, F f) -> std::optional<decltype(f())> {
    try {
        return f();
    } catch (const SyntaxError &e) {
        if (error)
            *error = Error{kZVModelErrorDomain, ZVModelErrorJsonSyntax, e.what};
    } catch (const WrongKind &e) {
        if (error)
            *error = Error{kZVModelErrorDomain, ZVModelErrorWrongKind, e.what};
    } catch (const std::exception &e) {
        if (error)
            *error = Error{kZVModelErrorDomain, ZVModelErrorWrongKind, e.what()};
    }
    return std::nullopt;
}

// ---- writing

QJsonValue textValue(const QString &s) { return s.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(s); }

template <class T>
QJsonValue numberValue(const std::optional<T> &v) {
    return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null);
}

QJsonValue timestampValue(const std::optional<zvapiusb::ZorvalinTime> &t) {
    // Whole ticks: written as an integer, so no digit is lost to an exponent form.
    return t ? QJsonValue(qint64(ZVHelper::convertDateToZorvtimestamp(*t))) : QJsonValue(QJsonValue::Null);
}

bool allFinite(const QJsonObject &o) {
    for (auto it = o.begin(); it != o.end(); ++it) {
        const QJsonValue v = it.value();
        if (v.isDouble() && !std::isfinite(v.toDouble()))
            return false;
        if (v.isObject() && !allFinite(v.toObject()))
            return false;
    }
    return true;
}

QString serialise(const QJsonObject &o, Error *error) {
    if (!allFinite(o)) {
        if (error)
            *error = Error{kZVModelErrorDomain, ZVModelErrorJsonWrite, "A number is not finite"};
        return QString();
    }
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

} // namespace

std::optional<ZVGetMetaData> ZVModelBuilder::buildMetaDataFromJson(const QByteArray &json, Error *error) {
    return guarded(error, [&] { return readMeta(objectOf(parse(json), "list response").value(QLatin1String("meta"))); });
}

std::optional<QList<ZVUser>> ZVModelBuilder::buildUsersFromJson(const QByteArray &json, Error *error) {
    return guarded(error, [&] { return readList<ZVUser>(parse(json), readUser); });
}

std::optional<QList<ZVTeam>> ZVModelBuilder::buildTeamsFromJson(const QByteArray &json, Error *error) {
    return guarded(error, [&] { return readList<ZVTeam>(parse(json), readTeam); });
}

std::optional<QList<ZVRecord>> ZVModelBuilder::buildRecordsFromJson(const QByteArray &json, Error *error) {
    return guarded(error, [&] { return readList<ZVRecord>(parse(json), readRecord); });
}

std::optional<QList<ZVBundlePermission>> ZVModelBuilder::buildBundlePermissionsFromJson(const QByteArray &json,
                                                                                      Error *error) {
    return guarded(error, [&] { return readList<ZVBundlePermission>(parse(json), readPermission); });
}

std::optional<ZVUser> ZVModelBuilder::buildUserFromJson(const QByteArray &json, Error *error) {
    return guarded(error, [&] { return readUser(QJsonValue(objectOf(parse(json), "user"))); });
}

std::optional<ZVProfile> ZVModelBuilder::buildProfileFromJson(const QByteArray &json, Error *error) {
    return guarded(error, [&] { return readProfileObject(parse(json)); });
}

std::optional<ZVRecord> ZVModelBuilder::buildRecordFromJson(const QByteArray &json, Error *error) {
    return guarded(error, [&] { return readRecord(parse(json)); });
}

std::optional<ZVBundlePermission> ZVModelBuilder::buildBundlePermissionFromJson(const QByteArray &json,
                                                                               Error *error) {
    return guarded(error, [&] { return readPermission(parse(json)); });
}

std::optional<ZVUser> ZVModelBuilder::buildUserFromJsonDic(const QJsonValue &value, Error *error) {
    return guarded(error, [&] { return readUser(value); });
}

std::optional<ZVTeam> ZVModelBuilder::buildTeamFromJsonDic(const QJsonValue &value, Error *error) {
    return guarded(error, [&] { return readTeam(value); });
}

std::optional<ZVProfile> ZVModelBuilder::buildProfileFromJsonDic(const QJsonValue &value, Error *error) {
    return guarded(error, [&] { return readProfileObject(value); });
}

std::optional<ZVProfile> ZVModelBuilder::buildProfile(const QJsonValue &value, Error *error) {
    auto result = guarded(error, [&] { return readProfileValue(value); });
    return result ? *result : std::nullopt;
}

std::optional<ZVRecord> ZVModelBuilder::buildRecordFromJsonDic(const QJsonValue &value, Error *error) {
    return guarded(error, [&] { return readRecord(value); });
}

std::optional<ZVBundlePermission> ZVModelBuilder::buildBundlePermissionFromJsonDic(const QJsonValue &value,
                                                                                  Error *error) {
    return guarded(error, [&] { return readPermission(value); });
}

QJsonObject ZVModelBuilder::buildJsonDicFromProfile(const ZVProfile &profile) {
    QJsonObject o;
    if (profile.dateOfBirth)
        o.insert(QLatin1String("date_of_birth"), profile.dateOfBirth->toString(QStringLiteral("yyyy-MM-dd")));
    o.insert(QLatin1String("gender"), profile.gender != 0 ? QStringLiteral("F") : QStringLiteral("M"));
    o.insert(QLatin1String("resource_uri"), textValue(profile.uri));
    if (profile.height)
        o.insert(QLatin1String("height"), *profile.height);
    if (profile.weight)
        o.insert(QLatin1String("weight"), *profile.weight);
    return o;
}

QString ZVModelBuilder::buildJsonFromProfile(const ZVProfile &profile, Error *error) {
    return serialise(buildJsonDicFromProfile(profile), error);
}

QString ZVModelBuilder::buildJsonFromUser(const ZVUser &user, Error *error) {
    QJsonObject o;
    o.insert(QLatin1String("last_name"), textValue(user.lastName));
    o.insert(QLatin1String("first_name"), textValue(user.firstName));
    o.insert(QLatin1String("resource_uri"), textValue(user.uri));
    if (user.identifier) {
        o.insert(QLatin1String("id"), *user.identifier);
        o.insert(QLatin1String("username"), textValue(user.username));
        o.insert(QLatin1String("email"), textValue(user.email));
    }
    if (user.profile)
        o.insert(QLatin1String("profile"), buildJsonDicFromProfile(*user.profile));
    return serialise(o, error);
}

QString ZVModelBuilder::buildJsonFromRecord(const ZVRecord &record, Error *error) {
    QJsonObject o;
    o.insert(QLatin1String("data"), ZVBase64Encoding::base64StringFromData(record.data));
    o.insert(QLatin1String("dev_id"), textValue(record.dev_id));
    o.insert(QLatin1String("device"), textValue(record.device));
    o.insert(QLatin1String("end"), timestampValue(record.endTimestamp));
    o.insert(QLatin1String("firmware_rev"), textValue(record.firmware_rev));
    o.insert(QLatin1String("npages"), numberValue(record.npages));
    o.insert(QLatin1String("soft_protocole"), numberValue(record.soft_protocole));
    o.insert(QLatin1String("soft_uid"), textValue(record.soft_uid));
    o.insert(QLatin1String("start"), timestampValue(record.startTimestamp));
    o.insert(QLatin1String("user"), textValue(record.user ? record.user->uri : record.userUri));
    return serialise(o, error);
}

QString ZVModelBuilder::buildJsonFromTimeline(const ZVTimeline &timeline, Error *error) {
    QJsonObject o;
    o.insert(QLatin1String("data"), ZVBase64Encoding::base64StringFromData(timeline.data));
    if (timeline.identifier)
        o.insert(QLatin1String("id"), *timeline.identifier);
    o.insert(QLatin1String("record"), textValue(timeline.record));
    if (!timeline.resource_uri.isNull())
        o.insert(QLatin1String("resource_uri"), timeline.resource_uri);
    o.insert(QLatin1String("timestamp"), numberValue(timeline.timestamp));
    o.insert(QLatin1String("version"), numberValue(timeline.version));
    return serialise(o, error);
}

QString ZVModelBuilder::buildJsonFromRegistration(const ZVRegistration &registration, Error *error) {
    QJsonObject o;
    o.insert(QLatin1String("email"), textValue(registration.email));
    o.insert(QLatin1String("first_name"), textValue(registration.firstName));
    o.insert(QLatin1String("last_name"), textValue(registration.lastName));
    o.insert(QLatin1String("username"), textValue(registration.email));
    o.insert(QLatin1String("password"), textValue(registration.password));
    return serialise(o, error);
}

} // namespace zvservices
