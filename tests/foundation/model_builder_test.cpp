// The cloud JSON readers and writers over a table of bodies, including bodies of the wrong kind.
#include "zvservices/foundation/ZVModelBuilder.h"

#include "tests/foundation/LogCapture.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>

using namespace zvservices;
using zvapiusb::ZorvalinTime;
using zvapiusb::ZvError;
using zvapiusb::ZvResult;

namespace {

// Parses a writer's output into an object; a failed write gives an empty object, so the field
// checks that follow fail instead of reading from an error.
QJsonObject parsed(const ZvResult<QString> &json) {
    return json ? QJsonDocument::fromJson(json->toUtf8()).object() : QJsonObject();
}

template <class T>
std::string why(const ZvResult<T> &r) {
    // The error's description, for assertion messages; empty on success.
    return r ? std::string() : r.error().description();
}

}  // namespace

TEST(ZVModelBuilder, UserReadsBothNameFieldsFromUsername) {
    const QByteArray json = R"({"id": 5, "first_name": "Ann", "last_name": "Lee", "username": "ann@x.org",
                                "email": "other@x.org", "resource_uri": "/api/user/5/",
                                "profile": {"date_of_birth": "1990-02-03", "gender": "F", "height": 170.5,
                                            "weight": null, "resource_uri": "/api/profile/9/"}})";
    const auto u = ZVModelBuilder::buildUserFromJson(json);
    ASSERT_TRUE(u.ok()) << why(u);
    EXPECT_EQ(u->identifier, 5);
    EXPECT_EQ(u->username, "ann@x.org");
    EXPECT_EQ(u->email, "ann@x.org");
    EXPECT_EQ(u->firstName, "Ann");
    EXPECT_EQ(u->uri, "/api/user/5/");
    ASSERT_TRUE(u->profile.has_value());
    EXPECT_EQ(u->profile->dateOfBirth, QDate(1990, 2, 3));
    // "F" reads as 1; weight null leaves the field unset, not zero.
    EXPECT_EQ(u->profile->gender, 1);
    EXPECT_EQ(u->profile->height, 170.5);
    EXPECT_FALSE(u->profile->weight.has_value());
    EXPECT_EQ(u->profile->uri, "/api/profile/9/");
}

TEST(ZVModelBuilder, ProfileValueKinds) {
    const struct {
        const char *profile;
        bool hasProfile;
        int gender;
        const char *uri;
    } rows[] = {
        {R"("/api/profile/3/")", true, 0, "/api/profile/3/"},  // a text: only the uri
        {"null", false, 0, ""},
        {"12", false, 0, ""},  // anything else: none
        {R"({"gender": ""})", true, 0, ""},
        {R"({"gender": "M"})", true, 0, ""},
        {R"({"gender": "F"})", true, 1, ""},
        {R"({"gender": "X"})", true, 1, ""},
        {R"({})", true, 1, ""},  // no gender: 1
        {R"({"date_of_birth": "not a date", "gender": "M"})", true, 0, ""},
    };
    for (const auto &r : rows) {
        // Wraps each row's value as the profile of a minimal user, e.g. {"username": "a",
        // "profile": null}.
        const QByteArray json = QByteArray(R"({"username": "a", "profile": )") + r.profile + "}";
        const auto u = ZVModelBuilder::buildUserFromJson(json);
        ASSERT_TRUE(u.ok()) << r.profile << " " << why(u);
        EXPECT_EQ(u->profile.has_value(), r.hasProfile) << r.profile;
        if (u->profile) {
            EXPECT_EQ(u->profile->gender, r.gender) << r.profile;
            EXPECT_EQ(u->profile->uri, QString::fromUtf8(r.uri)) << r.profile;
            EXPECT_FALSE(u->profile->dateOfBirth.has_value());
        }
    }
    // A profile body can also be read on its own, with resource_uri going to uri.
    const auto p = ZVModelBuilder::buildProfileFromJson(R"({"gender":"M","resource_uri":"/p/"})");
    ASSERT_TRUE(p.ok()) << why(p);
    EXPECT_EQ(p->uri, "/p/");
}

TEST(ZVModelBuilder, RecordFieldsStatusAndTimes) {
    const struct {
        const char *status;  // nullptr: no key
        ZVRecordStatus expected;
    } rows[] = {{R"("complete")", ZVRecordStatusComplete},
                {R"("deleted")", ZVRecordStatusDeleted},
                {R"("incomplete")", ZVRecordStatusIncomplete},
                {R"("")", ZVRecordStatusIncomplete},
                {nullptr, ZVRecordStatusIncomplete}};
    for (const auto &row : rows) {
        QByteArray json = R"({"id": 9, "start": 256, "end": 384.0, "npages": 12, "dev_id": "D",
                              "device": "/api/device/S/", "firmware_rev": "1.2.3", "n_uploaded_timelines": 2,
                              "resource_uri": "/api/record/9/", "soft_protocole": 4, "soft_uid": "U",
                              "data": "AAEC", "user": {"id": 3, "resource_uri": "/api/user/3/"})";
        if (row.status)
            json += QByteArray(R"(, "status": )") + row.status;
        json += "}";
        const auto r = ZVModelBuilder::buildRecordFromJson(json);
        ASSERT_TRUE(r.ok()) << why(r);
        EXPECT_EQ(r->status, row.expected) << (row.status ? row.status : "(none)");
        // Times are counted in 256ths of a second: start 256 is 256/256 = 1.0 s, end 384 is
        // 384/256 = 1.5 s.
        EXPECT_EQ(r->startTimestamp, ZorvalinTime::fromSecondsSince1970(1.0));
        EXPECT_EQ(r->endTimestamp, ZorvalinTime::fromSecondsSince1970(1.5));
        EXPECT_EQ(r->identifier, 9);
        EXPECT_EQ(r->npages, 12);
        EXPECT_EQ(r->n_uploaded_timelines, 2);
        EXPECT_EQ(r->soft_protocole, 4);
        EXPECT_EQ(r->data, QByteArray("\x00\x01\x02", 3));
        EXPECT_EQ(r->userUri, "/api/user/3/");
        ASSERT_TRUE(r->user.has_value());
        EXPECT_EQ(r->user->identifier, 3);
    }
    // A record without "user" still gets a user with no field set.
    const auto bare = ZVModelBuilder::buildRecordFromJson("{}");
    ASSERT_TRUE(bare.ok()) << why(bare);
    ASSERT_TRUE(bare->user.has_value());
    EXPECT_EQ(*bare->user, ZVUser{});
    // Without "user", userUri stays null, not an empty text.
    EXPECT_TRUE(bare->userUri.isNull());
    EXPECT_FALSE(bare->startTimestamp.has_value());
}

TEST(ZVModelBuilder, ListResponsesAndMeta) {
    const QByteArray json = R"({"meta": {"limit": 20, "next": "/api/record/?offset=20", "offset": 0,
                                         "previous": null, "total_count": 41},
                                "objects": [{"id": 1, "username": "a"}, {"id": 2, "username": "b"}]})";
    const auto meta = ZVModelBuilder::buildMetaDataFromJson(json);
    ASSERT_TRUE(meta.ok()) << why(meta);
    EXPECT_EQ(meta->limit, 20);
    EXPECT_EQ(meta->next, "/api/record/?offset=20");
    // A null "previous" reads as a null QString.
    EXPECT_TRUE(meta->previous.isNull());
    EXPECT_EQ(meta->offset, 0);
    EXPECT_EQ(meta->totalCount, 41);
    // The same body read as users takes the "objects" list, here two items.
    const auto users = ZVModelBuilder::buildUsersFromJson(json);
    ASSERT_TRUE(users.ok()) << why(users);
    ASSERT_EQ(users->size(), 2);
    EXPECT_EQ(users->at(1).username, "b");

    // A body without "objects" gives an empty list, not a failure.
    const auto noObjects = ZVModelBuilder::buildRecordsFromJson(R"({"meta": {}})");
    ASSERT_TRUE(noObjects.ok()) << why(noObjects);
    EXPECT_TRUE(noObjects->isEmpty());
    const auto noMeta = ZVModelBuilder::buildMetaDataFromJson(R"({"objects": []})");
    ASSERT_TRUE(noMeta.ok()) << why(noMeta);
    // Without "meta", every field keeps its default.
    EXPECT_EQ(*noMeta, ZVGetMetaData{});

    const auto teams = ZVModelBuilder::buildTeamsFromJson(
        R"({"objects": [{"name": "T", "members": [{"id": 1}, {"id": 2}]}, {"name": "Empty"}]})");
    ASSERT_TRUE(teams.ok()) << why(teams);
    ASSERT_EQ(teams->size(), 2);
    EXPECT_EQ(teams->at(0).members.size(), 2);
    EXPECT_EQ(teams->at(0).members.at(1).identifier, 2);
    // A team without "members" gets an empty list.
    EXPECT_TRUE(teams->at(1).members.isEmpty());

    const auto permissions = ZVModelBuilder::buildBundlePermissionsFromJson(
        R"({"objects": [{"bundle": "B", "name": "N", "resource_uri": "/r/", "user_allowed": {"id": 1},
                         "user_target": {"id": 2}}]})");
    ASSERT_TRUE(permissions.ok()) << why(permissions);
    ASSERT_EQ(permissions->size(), 1);
    EXPECT_EQ(permissions->at(0).uri, "/r/");
    // user_target, given as an object, is read as a user.
    EXPECT_EQ(permissions->at(0).user_target->identifier, 2);
}

// The few answers that cannot be understood fail the read as a whole, never crash, with the
// kind of failure the caller maps.
TEST(ZVModelBuilder, UnreadableAnswersFailTheRead) {
    using Reader = std::function<std::optional<ZvError>(const QByteArray &)>;
    // Adapts each reader, whatever its result type, to one signature that returns the error or
    // nothing, so one table can hold them all.
    auto reader = [](auto read) -> Reader {
        return [read](const QByteArray &j) -> std::optional<ZvError> {
            const auto r = read(j);
            return r ? std::nullopt : std::optional<ZvError>(r.error());
        };
    };
    const Reader user = reader(&ZVModelBuilder::buildUserFromJson);
    const Reader record = reader(&ZVModelBuilder::buildRecordFromJson);
    const Reader records = reader(&ZVModelBuilder::buildRecordsFromJson);
    const Reader meta = reader(&ZVModelBuilder::buildMetaDataFromJson);
    const Reader teams = reader(&ZVModelBuilder::buildTeamsFromJson);
    const Reader permissions = reader(&ZVModelBuilder::buildBundlePermissionsFromJson);
    const struct {
        const char *name;
        Reader reader;
        QByteArray json;
        int code;
    } rows[] = {
        {"empty body", user, "", ZVModelErrorJsonSyntax},
        {"not JSON", user, "<html>", ZVModelErrorJsonSyntax},
        {"truncated", records, R"({"objects": [)", ZVModelErrorJsonSyntax},
        // An object or a list expected, something else given.
        {"top-level text", user, R"("user")", ZVModelErrorWrongKind},
        {"top-level number", records, "42", ZVModelErrorWrongKind},
        {"top-level array", user, "[]", ZVModelErrorWrongKind},
        {"user text", record, R"({"user": "/api/user/3/"})", ZVModelErrorWrongKind},
        {"user number", record, R"({"user": 3})", ZVModelErrorWrongKind},
        {"allowed user text", permissions, R"({"objects": [{"user_allowed": "/api/user/1/"}]})", ZVModelErrorWrongKind},
        {"objects object", records, R"({"objects": {}})", ZVModelErrorWrongKind},
        {"object item text", records, R"({"objects": ["x"]})", ZVModelErrorWrongKind},
        {"object item null", records, R"({"objects": [null]})", ZVModelErrorWrongKind},
        {"meta text", meta, R"({"meta": "x"})", ZVModelErrorWrongKind},
        {"members object", teams, R"({"objects": [{"members": {}}]})", ZVModelErrorWrongKind},
        {"member text", teams, R"({"objects": [{"members": ["/api/user/1/"]}]})", ZVModelErrorWrongKind},
        // A null where a time stamp is converted.
        {"start null", record, R"({"start": null})", ZVModelErrorWrongKind},
        {"end null", record, R"({"end": null})", ZVModelErrorWrongKind},
        // "gender" and "status" present but not a text.
        {"gender null", user, R"({"profile": {"gender": null}})", ZVModelErrorWrongKind},
        {"gender number", user, R"({"profile": {"gender": 1}})", ZVModelErrorWrongKind},
        {"status number", record, R"({"status": 0})", ZVModelErrorWrongKind},
        {"status null", record, R"({"status": null})", ZVModelErrorWrongKind},
    };
    for (const auto &row : rows) {
        const std::optional<ZvError> error = row.reader(row.json);
        // Each row must fail; the domain, code and a non-empty message are then checked.
        ASSERT_TRUE(error) << row.name;
        EXPECT_EQ(error->domain, kZVModelErrorDomain) << row.name;
        EXPECT_EQ(error->code, row.code) << row.name;
        EXPECT_FALSE(error->message.empty()) << row.name;
    }
}

// Every other mismatch converts where the meaning is plain (a number written as text) or leaves
// its field unset, and the log says which.
TEST(ZVModelBuilder, OtherMismatchesConvertOrLeaveTheFieldUnset) {
    // Gathers the log lines written while it lives, for the checks at the end.
    zvtest::LogCapture log;
    const auto u = ZVModelBuilder::buildUserFromJson(
        R"({"id": "5", "first_name": 7, "username": "ann", "resource_uri": ["x"],
            "profile": {"gender": "M", "height": "180.00", "weight": " 72.5 ", "date_of_birth": 19900101,
                        "resource_uri": {}}})");
    ASSERT_TRUE(u.ok()) << why(u);
    EXPECT_EQ(u->identifier, 5);
    EXPECT_TRUE(u->firstName.isNull());
    EXPECT_EQ(u->username, "ann");
    EXPECT_TRUE(u->uri.isNull());
    ASSERT_TRUE(u->profile);
    EXPECT_EQ(u->profile->height, 180.0);
    EXPECT_EQ(u->profile->weight, 72.5);
    EXPECT_FALSE(u->profile->dateOfBirth);
    EXPECT_TRUE(u->profile->uri.isNull());

    const auto r = ZVModelBuilder::buildRecordFromJson(
        R"({"id": 5.5, "npages": "12", "start": "256", "end": "soon", "soft_protocole": true, "data": 5,
            "n_uploaded_timelines": "9007199254740993", "dev_id": 42, "resource_uri": "/api/record/5/",
            "user": {"id": 1e300}})");
    ASSERT_TRUE(r.ok()) << why(r);
    EXPECT_FALSE(r->identifier);
    EXPECT_EQ(r->npages, 12);
    EXPECT_EQ(r->startTimestamp, ZorvalinTime::fromSecondsSince1970(1.0));
    EXPECT_FALSE(r->endTimestamp);
    EXPECT_FALSE(r->soft_protocole);
    EXPECT_TRUE(r->data.isEmpty());
    EXPECT_EQ(r->n_uploaded_timelines, 9007199254740993LL);  // every digit kept
    EXPECT_TRUE(r->dev_id.isNull());
    EXPECT_EQ(r->resource_uri, "/api/record/5/");
    EXPECT_FALSE(r->user->identifier);

    const auto m =
        ZVModelBuilder::buildMetaDataFromJson(R"({"meta": {"next": 3, "limit": "20", "total_count": "many"}})");
    ASSERT_TRUE(m.ok()) << why(m);
    EXPECT_TRUE(m->next.isNull());
    EXPECT_EQ(m->limit, 20);
    EXPECT_FALSE(m->totalCount);

    const QStringList lines = log.lines();
    // Every mismatched key above is named in at least one log line.
    for (const char *key : {"\"id\"", "\"first_name\"", "\"resource_uri\"", "\"height\"", "\"weight\"",
                            "\"date_of_birth\"", "\"npages\"", "\"start\"", "\"end\"", "\"soft_protocole\"", "\"data\"",
                            "\"n_uploaded_timelines\"", "\"dev_id\"", "\"next\"", "\"limit\"", "\"total_count\""})
        EXPECT_FALSE(lines.filter(QString::fromLatin1(key)).isEmpty()) << key;
    // Seven values written as text are converted: id "5", height, weight, npages, start,
    // n_uploaded_timelines and limit.
    EXPECT_EQ(lines.filter("written as text").size(), 7) << lines.join('\n').toStdString();
    // Twelve are left unset: first_name, both resource_uri, date_of_birth, id 5.5, end,
    // soft_protocole, data, dev_id, the user id 1e300, next and total_count.
    EXPECT_EQ(lines.filter("left unset").size(), 12) << lines.join('\n').toStdString();
}

TEST(ZVModelBuilder, UserWriterTestsIdentifierForIdUsernameAndEmail) {
    ZVUser u;
    u.firstName = "Ann";
    u.lastName = "Lee";
    u.username = "ann";
    u.email = "ann@x.org";
    u.uri = "/api/user/5/";
    QJsonObject o = parsed(ZVModelBuilder::buildJsonFromUser(u));
    EXPECT_EQ(o.value("first_name").toString(), "Ann");
    EXPECT_EQ(o.value("resource_uri").toString(), "/api/user/5/");
    // Without an identifier, neither id, username nor email is written; with no profile, "profile"
    // is left out.
    EXPECT_FALSE(o.contains("id"));
    EXPECT_FALSE(o.contains("username"));
    EXPECT_FALSE(o.contains("email"));
    EXPECT_FALSE(o.contains("profile"));

    u.identifier = 5;
    // Gender 0 is written as "M"; the unset height is left out, not written as null.
    u.profile = ZVProfile{QDate(1990, 2, 3), 0, 70.0, std::nullopt, "/p/"};
    const auto json = ZVModelBuilder::buildJsonFromUser(u);
    ASSERT_TRUE(json.ok());
    // None of the values here holds a space, so any space would come from indented output.
    EXPECT_FALSE(json->contains(' '));  // compact
    o = parsed(json);
    EXPECT_EQ(o.value("id").toInteger(), 5);
    EXPECT_EQ(o.value("username").toString(), "ann");
    EXPECT_EQ(o.value("email").toString(), "ann@x.org");
    const QJsonObject p = o.value("profile").toObject();
    EXPECT_EQ(p.value("date_of_birth").toString(), "1990-02-03");
    EXPECT_EQ(p.value("gender").toString(), "M");
    EXPECT_EQ(p.value("weight").toDouble(), 70.0);
    EXPECT_FALSE(p.contains("height"));

    // What the writer stores, the reader reads back (as the account store relies on).
    const auto back = ZVModelBuilder::buildUserFromJson(json->toUtf8());
    ASSERT_TRUE(back.ok()) << why(back);
    EXPECT_EQ(back->identifier, 5);
    EXPECT_EQ(back->username, "ann");
    // The email read back comes from username, so writing both from the same user keeps them
    // equal.
    EXPECT_EQ(back->profile->dateOfBirth, QDate(1990, 2, 3));
}

TEST(ZVModelBuilder, RecordWriter) {
    ZVRecord r;
    r.data = QByteArray("\x00\x01\x02", 3);
    r.dev_id = "D";
    r.device = "/api/device/S/";
    r.startTimestamp = ZorvalinTime::fromSecondsSince1970(1.5);
    r.endTimestamp = ZorvalinTime(0xFFFFFFFFFFull);
    r.npages = 12;
    r.userUri = "/api/user/1/";
    r.identifier = 99;
    r.status = ZVRecordStatusDeleted;
    QJsonObject o = parsed(ZVModelBuilder::buildJsonFromRecord(r));
    // 1.5 s is written as 1.5 × 256 = 384.
    EXPECT_EQ(o.value("start").toDouble(), 384.0);
    EXPECT_EQ(o.value("end").toInteger(), 0xFFFFFFFFFFll);  // large stamps keep every digit
    // The data bytes 00 01 02 are written as base64 "AAEC"; with no embedded user, "user" comes
    // from userUri.
    EXPECT_EQ(o.value("data").toString(), "AAEC");
    EXPECT_EQ(o.value("user").toString(), "/api/user/1/");
    EXPECT_EQ(o.value("npages").toInteger(), 12);
    EXPECT_TRUE(o.value("firmware_rev").isNull());  // always written, null when absent
    EXPECT_TRUE(o.contains("soft_protocole"));
    // These four are never written, though identifier and status are set here.
    for (const char *key : {"id", "resource_uri", "status", "n_uploaded_timelines"})
        EXPECT_FALSE(o.contains(key)) << key;

    r.user = ZVUser{};
    // When both are set, the embedded user's uri is the one written as "user".
    r.user->uri = "/api/user/2/";  // the embedded user wins over userUri
    o = parsed(ZVModelBuilder::buildJsonFromRecord(r));
    EXPECT_EQ(o.value("user").toString(), "/api/user/2/");
}

TEST(ZVModelBuilder, TimelineAndRegistrationWriters) {
    ZVTimeline t;
    t.data = "ab";
    t.record = "/api/record/1/";
    t.timestamp = 512;
    t.version = 1;
    QJsonObject o = parsed(ZVModelBuilder::buildJsonFromTimeline(t));
    // "ab" is base64-encoded as "YWI="; id and resource_uri appear only once they are set.
    EXPECT_EQ(o.value("data").toString(), "YWI=");
    EXPECT_FALSE(o.contains("id"));
    EXPECT_FALSE(o.contains("resource_uri"));
    EXPECT_EQ(o.value("timestamp").toDouble(), 512.0);
    t.identifier = 4;
    t.resource_uri = "/api/timeline/4/";
    o = parsed(ZVModelBuilder::buildJsonFromTimeline(t));
    EXPECT_EQ(o.value("id").toInteger(), 4);
    EXPECT_EQ(o.value("resource_uri").toString(), "/api/timeline/4/");

    o = parsed(ZVModelBuilder::buildJsonFromRegistration(ZVRegistration{"a@b.c", "A", "B", "pw"}));
    // The registration's single address is written as both username and email.
    EXPECT_EQ(o.value("username").toString(), "a@b.c");
    EXPECT_EQ(o.value("email").toString(), "a@b.c");
    EXPECT_EQ(o.value("first_name").toString(), "A");
    EXPECT_EQ(o.value("password").toString(), "pw");

    ZVProfile bad;
    // JSON has no NaN, so writing a profile with a NaN weight fails with the write error code
    // instead of producing a body.
    bad.weight = std::nan("");
    const auto written = ZVModelBuilder::buildJsonFromProfile(bad);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().code, ZVModelErrorJsonWrite);
}
