/*
 * Turns cloud JSON into the model types, and model types back into compact JSON. Each public
 * reader parses the bytes, accepting bare top-level values too, and then walks the objects through
 * small field helpers. Hard faults throw WrongKind or SyntaxError, which guarded() turns into a
 * ZvError result. Softer mismatches, such as a text where a number was expected, are logged and
 * leave only that field unset. Writers build a QJsonObject in which null strings and empty
 * optionals become JSON null, and serialise() refuses non-finite numbers before producing the
 * compact text.
 */
#include "zvservices/foundation/ZVModelBuilder.h"

#include "zvservices/foundation/ZVBase64Encoding.h"
#include "zvservices/foundation/ZVHelper.h"
#include "zvservices/foundation/ZVLogger.h"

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
// Raised only when the bytes cannot be read as JSON at all; it becomes ZVModelErrorJsonSyntax,
// while WrongKind becomes ZVModelErrorWrongKind.
struct SyntaxError {
    std::string what;
};

// Throws, so the whole conversion stops at once; the message names the key and the expected kind,
// for example: JSON value of "team" is not an object.
[[noreturn]] void wrongKind(const char *key, const char *expected) {
    throw WrongKind{std::string("JSON value of \"") + key + "\" is not " + expected};
}

QJsonValue parse(const QByteArray &json) {
    QJsonParseError pe{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &pe);
    // A whole object or array comes back as itself.
    if (pe.error == QJsonParseError::NoError)
        return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    // A top-level value that is no container is still JSON.
    QJsonParseError pe2{};
    // Wrapping the bytes in brackets lets a bare value such as 42 or "abc" parse. The size check
    // rejects input like 1,2, which the brackets would turn into a two-element list.
    const QJsonDocument wrapped = QJsonDocument::fromJson('[' + json + ']', &pe2);
    if (pe2.error == QJsonParseError::NoError && wrapped.array().size() == 1)
        return wrapped.array().at(0);
    // The error reported is the one from the first parse, with its offset into the caller's bytes
    // rather than into the wrapped copy.
    throw SyntaxError{(pe.errorString() + QStringLiteral(" at offset %1").arg(pe.offset)).toStdString()};
}

QJsonObject objectOf(const QJsonValue &v, const char *what) {
    if (!v.isObject())
        wrongKind(what, "an object");
    return v.toObject();
}

// A missing key and an explicit null are treated alike here; timestampOf and the gender and status
// readers tell the two apart.
bool absent(const QJsonValue &v) { return v.isUndefined() || v.isNull(); }

// Used only in log text; an undefined value and null both read as "null".
const char *kindOf(const QJsonValue &v) {
    switch (v.type()) {
    case QJsonValue::Bool:
        return "a truth value";
    case QJsonValue::Double:
        return "a number";
    case QJsonValue::String:
        return "a text";
    case QJsonValue::Array:
        return "a list";
    case QJsonValue::Object:
        return "an object";
    default:
        return "null";
    }
}

// A value of an unexpected kind that the reader leaves unset.
void leftUnset(const char *key, const QJsonValue &v, const char *expected) {
    ZVLOG("JSON value of \"%s\" is %s, not %s: left unset", key, kindOf(v), expected);
}

// A number written as text ("12", " 180.00 "), in the C locale; nothing when it is not one.
std::optional<double> numberInText(const QJsonValue &v) {
    bool ok = false;
    const double d = v.toString().trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(d))
        return std::nullopt;
    return d;
}

// The number a value stands for: a JSON number, or a number written as text (logged).
std::optional<double> plainNumber(const QJsonValue &v, const char *key, const char *expected) {
    // A JSON number is taken silently. A number written as text is accepted but logged with 17
    // significant digits, so the value read can be checked against the text.
    if (v.isDouble())
        return v.toDouble();
    if (v.isString()) {
        if (const std::optional<double> d = numberInText(v)) {
            ZVLOG("JSON value of \"%s\" is a number written as text: read as %s", key,
                  QString::number(*d, 'g', 17).toUtf8().constData());
            return d;
        }
    }
    leftUnset(key, v, expected);
    return std::nullopt;
}

QString textOf(const QJsonObject &o, const char *key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (absent(v))
        return QString();
    if (!v.isString()) {
        leftUnset(key, v, "a text");
        return QString();
    }
    return v.toString();
}

std::optional<qint64> integerOf(const QJsonObject &o, const char *key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (absent(v))
        return std::nullopt;
    // A value that is neither a number nor numeric text has already been logged and is left unset.
    const std::optional<double> d = plainNumber(v, key, "a whole number");
    if (!d)
        return std::nullopt;
    // Whole numbers only, within the range of qint64 (2^63 itself is outside).
    if (*d != std::floor(*d) || *d < -9223372036854775808.0 || *d >= 9223372036854775808.0) {
        // Reached for 3.5, which is not whole, or for 1e19, which is out of range;
        // -9223372036854775808 passes, but 2^63 does not.
        leftUnset(key, v, "a whole number");
        return std::nullopt;
    }
    // For a JSON number, toInteger keeps an integer that Qt stored exactly; qint64(*d) is used
    // only when it did not.
    if (v.isDouble())
        return v.toInteger(qint64(*d));
    bool exact = false;  // "9007199254740993" keeps every digit
    // Text is read again as an integer so that no digits are lost: "9007199254740993" would round
    // as a double, but toLongLong keeps it exact. Text such as "12.0" or "1e3" fails toLongLong
    // and falls back to the double, giving 12 or 1000.
    const qint64 n = v.toString().trimmed().toLongLong(&exact);
    return exact ? n : qint64(*d);
}

std::optional<double> realOf(const QJsonObject &o, const char *key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (absent(v))
        return std::nullopt;
    return plainNumber(v, key, "a number");
}

// A cloud time stamp: a null fails the read, a number (or one written as text) converts.
std::optional<zvapiusb::ZorvalinTime> timestampOf(const QJsonObject &o, const char *key) {
    const QJsonValue v = o.value(QLatin1String(key));
    // A missing key only leaves the time unset.
    if (v.isUndefined())
        return std::nullopt;
    // Unlike the other readers, an explicit null here fails the whole conversion.
    if (v.isNull())
        wrongKind(key, "a number");
    const std::optional<double> d = plainNumber(v, key, "a time stamp");
    if (!d)
        return std::nullopt;
    return ZVHelper::convertZorvtimestampToDate(*d);
}

QJsonArray arrayOf(const QJsonObject &o, const char *key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (absent(v))
        return QJsonArray();
    if (!v.isArray())
        wrongKind(key, "a list");
    return v.toArray();
}

ZVProfile readProfileObject(const QJsonValue &value) {
    const QJsonObject o = objectOf(value, "profile");
    ZVProfile p;
    const QJsonValue dob = o.value(QLatin1String("date_of_birth"));
    // A date_of_birth text that is not a valid yyyy-MM-dd date is dropped without a log entry,
    // unlike a value that is not text at all.
    if (dob.isString()) {
        const QDate d = QDate::fromString(dob.toString(), QStringLiteral("yyyy-MM-dd"));
        if (d.isValid())
            p.dateOfBirth = d;
    } else if (!absent(dob)) {
        leftUnset("date_of_birth", dob, "a text");
    }
    const QJsonValue gender = o.value(QLatin1String("gender"));
    // A missing gender reads as 1. A present one must be text: empty or "M" gives 0, and any other
    // text gives 1, so "m" and "F" both give 1; null throws.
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

// An object is read in full; a text is taken as the profile's URI alone; any other value, a
// missing or null one included, gives no profile.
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
    // Each member must be an object: a null or non-object member fails the whole team, because
    // objectOf runs before readUser's own check for an absent value.
    const QJsonObject o = objectOf(value, "team");
    ZVTeam t;
    t.name = textOf(o, "name");
    for (const QJsonValue &m : arrayOf(o, "members"))
        t.members.append(readUser(QJsonValue(objectOf(m, "members"))));
    return t;
}

ZVRecord readRecord(const QJsonValue &value) {
    const QJsonObject o = objectOf(value, "record");
    ZVRecord r;
    // data holds base64 text, which is decoded into bytes.
    const QJsonValue data = o.value(QLatin1String("data"));
    if (data.isString())
        r.data = ZVBase64Encoding::base64DataFromString(data.toString());
    else if (!absent(data))
        leftUnset("data", data, "a text");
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
    // readUser always returns a user, an empty one when none was given, so r.user is set and
    // userUri copies its URI, which is empty in that case.
    r.userUri = r.user->uri;
    const QJsonValue status = o.value(QLatin1String("status"));
    // A missing status, like any unknown text, means incomplete; a null or a value that is not
    // text throws.
    if (status.isUndefined()) {
        r.status = ZVRecordStatusIncomplete;
    } else {
        if (!status.isString())
            wrongKind("status", "a text");
        const QString s = status.toString();
        r.status = s == QLatin1String("complete")  ? ZVRecordStatusComplete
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
    // The payload must be an object. A missing or null "objects" gives an empty list, and a single
    // non-object item fails the whole list.
    const QJsonObject o = objectOf(value, "list response");
    QList<T> items;
    for (const QJsonValue &item : arrayOf(o, "objects"))
        items.append(read(QJsonValue(objectOf(item, "objects"))));
    return items;
}

// Runs one conversion; failures become the error, nothing else escapes.
template <class F>
auto guarded(F f) -> zvapiusb::ZvResult<decltype(f())> {
    // A std::exception other than the two internal kinds is reported under the wrong-kind code,
    // with its own message.
    try {
        return f();
    } catch (const SyntaxError &e) {
        return Error{kZVModelErrorDomain, ZVModelErrorJsonSyntax, e.what};
    } catch (const WrongKind &e) {
        return Error{kZVModelErrorDomain, ZVModelErrorWrongKind, e.what};
    } catch (const std::exception &e) {
        return Error{kZVModelErrorDomain, ZVModelErrorWrongKind, e.what()};
    }
}

// ---- writing

QJsonValue textValue(const QString &s) { return s.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(s); }

// An empty optional is written as JSON null, so the key is always present in the output.
template <class T>
QJsonValue numberValue(const std::optional<T> &v) {
    return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null);
}

// With ticks of 1/256 s, a time 1 s after 1970 is written as 256.
QJsonValue timestampValue(const std::optional<zvapiusb::ZorvalinTime> &t) {
    // Whole ticks: written as an integer, so no digit is lost to an exponent form.
    return t ? QJsonValue(qint64(ZVHelper::convertDateToZorvtimestamp(*t))) : QJsonValue(QJsonValue::Null);
}

// Recurses into nested objects only; none of the objects built below holds an array.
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

// A non-finite number is refused before QJsonDocument is asked to write it.
zvapiusb::ZvResult<QString> serialise(const QJsonObject &o) {
    if (!allFinite(o))
        return Error{kZVModelErrorDomain, ZVModelErrorJsonWrite, "A number is not finite"};
    // Compact form: no spaces and no line feeds.
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

}  // namespace

ZVModelBuilder::Result<ZVGetMetaData> ZVModelBuilder::buildMetaDataFromJson(const QByteArray &json) {
    // The top level must be an object; a missing or null "meta" gives an empty meta value, not an
    // error.
    return guarded([&] { return readMeta(objectOf(parse(json), "list response").value(QLatin1String("meta"))); });
}

ZVModelBuilder::Result<QList<ZVUser>> ZVModelBuilder::buildUsersFromJson(const QByteArray &json) {
    return guarded([&] { return readList<ZVUser>(parse(json), readUser); });
}

ZVModelBuilder::Result<QList<ZVTeam>> ZVModelBuilder::buildTeamsFromJson(const QByteArray &json) {
    return guarded([&] { return readList<ZVTeam>(parse(json), readTeam); });
}

ZVModelBuilder::Result<QList<ZVRecord>> ZVModelBuilder::buildRecordsFromJson(const QByteArray &json) {
    return guarded([&] { return readList<ZVRecord>(parse(json), readRecord); });
}

ZVModelBuilder::Result<QList<ZVBundlePermission>>
ZVModelBuilder::buildBundlePermissionsFromJson(const QByteArray &json) {
    return guarded([&] { return readList<ZVBundlePermission>(parse(json), readPermission); });
}

ZVModelBuilder::Result<ZVUser> ZVModelBuilder::buildUserFromJson(const QByteArray &json) {
    // Unlike buildUserFromJsonDic, a JSON null here is an error rather than an empty user, because
    // objectOf runs first.
    return guarded([&] { return readUser(QJsonValue(objectOf(parse(json), "user"))); });
}

ZVModelBuilder::Result<ZVProfile> ZVModelBuilder::buildProfileFromJson(const QByteArray &json) {
    return guarded([&] { return readProfileObject(parse(json)); });
}

ZVModelBuilder::Result<ZVRecord> ZVModelBuilder::buildRecordFromJson(const QByteArray &json) {
    return guarded([&] { return readRecord(parse(json)); });
}

ZVModelBuilder::Result<ZVBundlePermission> ZVModelBuilder::buildBundlePermissionFromJson(const QByteArray &json) {
    return guarded([&] { return readPermission(parse(json)); });
}

ZVModelBuilder::Result<ZVUser> ZVModelBuilder::buildUserFromJsonDic(const QJsonValue &value) {
    return guarded([&] { return readUser(value); });
}

ZVModelBuilder::Result<ZVTeam> ZVModelBuilder::buildTeamFromJsonDic(const QJsonValue &value) {
    return guarded([&] { return readTeam(value); });
}

ZVModelBuilder::Result<ZVProfile> ZVModelBuilder::buildProfileFromJsonDic(const QJsonValue &value) {
    return guarded([&] { return readProfileObject(value); });
}

ZVModelBuilder::Result<std::optional<ZVProfile>> ZVModelBuilder::buildProfile(const QJsonValue &value) {
    // Fails only on an object that cannot be read; a text gives a profile holding only its URI,
    // and other values give none.
    return guarded([&] { return readProfileValue(value); });
}

ZVModelBuilder::Result<ZVRecord> ZVModelBuilder::buildRecordFromJsonDic(const QJsonValue &value) {
    return guarded([&] { return readRecord(value); });
}

ZVModelBuilder::Result<ZVBundlePermission> ZVModelBuilder::buildBundlePermissionFromJsonDic(const QJsonValue &value) {
    return guarded([&] { return readPermission(value); });
}

QJsonObject ZVModelBuilder::buildJsonDicFromProfile(const ZVProfile &profile) {
    QJsonObject o;
    // Optional fields are left out rather than written as null; resource_uri is always written, as
    // null when uri is a null string.
    if (profile.dateOfBirth)
        o.insert(QLatin1String("date_of_birth"), profile.dateOfBirth->toString(QStringLiteral("yyyy-MM-dd")));
    // Gender 0 writes "M" and any other value writes "F"; reading maps empty text or "M" to 0.
    o.insert(QLatin1String("gender"), profile.gender != 0 ? QStringLiteral("F") : QStringLiteral("M"));
    o.insert(QLatin1String("resource_uri"), textValue(profile.uri));
    if (profile.height)
        o.insert(QLatin1String("height"), *profile.height);
    if (profile.weight)
        o.insert(QLatin1String("weight"), *profile.weight);
    return o;
}

ZVModelBuilder::Result<QString> ZVModelBuilder::buildJsonFromProfile(const ZVProfile &profile) {
    return serialise(buildJsonDicFromProfile(profile));
}

ZVModelBuilder::Result<QString> ZVModelBuilder::buildJsonFromUser(const ZVUser &user) {
    QJsonObject o;
    o.insert(QLatin1String("last_name"), textValue(user.lastName));
    o.insert(QLatin1String("first_name"), textValue(user.firstName));
    o.insert(QLatin1String("resource_uri"), textValue(user.uri));
    // id, username and email are written only for a user that has an id; a user without one sends
    // only names, URI and profile.
    if (user.identifier) {
        o.insert(QLatin1String("id"), *user.identifier);
        o.insert(QLatin1String("username"), textValue(user.username));
        o.insert(QLatin1String("email"), textValue(user.email));
    }
    if (user.profile)
        o.insert(QLatin1String("profile"), buildJsonDicFromProfile(*user.profile));
    return serialise(o);
}

ZVModelBuilder::Result<QString> ZVModelBuilder::buildJsonFromRecord(const ZVRecord &record) {
    QJsonObject o;
    // data is always written, as the base64 text of the bytes.
    o.insert(QLatin1String("data"), ZVBase64Encoding::base64StringFromData(record.data));
    o.insert(QLatin1String("dev_id"), textValue(record.dev_id));
    o.insert(QLatin1String("device"), textValue(record.device));
    o.insert(QLatin1String("end"), timestampValue(record.endTimestamp));
    o.insert(QLatin1String("firmware_rev"), textValue(record.firmware_rev));
    o.insert(QLatin1String("npages"), numberValue(record.npages));
    o.insert(QLatin1String("soft_protocole"), numberValue(record.soft_protocole));
    o.insert(QLatin1String("soft_uid"), textValue(record.soft_uid));
    o.insert(QLatin1String("start"), timestampValue(record.startTimestamp));
    // The user is sent as a URI: the URI of the loaded user when there is one, otherwise userUri.
    o.insert(QLatin1String("user"), textValue(record.user ? record.user->uri : record.userUri));
    return serialise(o);
}

ZVModelBuilder::Result<QString> ZVModelBuilder::buildJsonFromTimeline(const ZVTimeline &timeline) {
    QJsonObject o;
    o.insert(QLatin1String("data"), ZVBase64Encoding::base64StringFromData(timeline.data));
    // id and resource_uri are left out when unset, while record, timestamp and version are written
    // as null when unset.
    if (timeline.identifier)
        o.insert(QLatin1String("id"), *timeline.identifier);
    o.insert(QLatin1String("record"), textValue(timeline.record));
    if (!timeline.resource_uri.isNull())
        o.insert(QLatin1String("resource_uri"), timeline.resource_uri);
    o.insert(QLatin1String("timestamp"), numberValue(timeline.timestamp));
    o.insert(QLatin1String("version"), numberValue(timeline.version));
    return serialise(o);
}

ZVModelBuilder::Result<QString> ZVModelBuilder::buildJsonFromRegistration(const ZVRegistration &registration) {
    QJsonObject o;
    o.insert(QLatin1String("email"), textValue(registration.email));
    o.insert(QLatin1String("first_name"), textValue(registration.firstName));
    o.insert(QLatin1String("last_name"), textValue(registration.lastName));
    // The e-mail address also serves as the user name, matching readUser, which copies username
    // into email.
    o.insert(QLatin1String("username"), textValue(registration.email));
    o.insert(QLatin1String("password"), textValue(registration.password));
    return serialise(o);
}

}  // namespace zvservices
