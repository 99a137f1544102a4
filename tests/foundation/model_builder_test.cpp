// The cloud JSON readers and writers over a table of bodies, including bodies of the wrong kind.
#include "zvservices/foundation/ZVModelBuilder.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>

using namespace zvservices;
using zvapiusb::ZorvalinTime;
using zvapiusb::ZvError;

namespace {

QJsonObject parsed(const QString &json) { return QJsonDocument::fromJson(json.toUtf8()).object(); }

} // namespace

TEST(ZVModelBuilder, UserReadsBothNameFieldsFromUsername) {
    const QByteArray json = R"({"id": 5, "first_name": "Ann", "last_name": "Lee", "username": "ann@x.org",
                                "email": "other@x.org", "resource_uri": "/api/user/5/",
                                "profile": {"date_of_birth": "1990-02-03", "gender": "F", "height": 170.5,
                                            "weight": null, "resource_uri": "/api/profile/9/"}})";
    ZvError error;
    const auto u = ZVModelBuilder::buildUserFromJson(json, &error);
    ASSERT_TRUE(u.has_value()) << error.message;
    EXPECT_EQ(u->identifier, 5);
    EXPECT_EQ(u->username, "ann@x.org");
    EXPECT_EQ(u->email, "ann@x.org");
    EXPECT_EQ(u->firstName, "Ann");
    EXPECT_EQ(u->uri, "/api/user/5/");
    ASSERT_TRUE(u->profile.has_value());
    EXPECT_EQ(u->profile->dateOfBirth, QDate(1990, 2, 3));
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
        const QByteArray json = QByteArray(R"({"username": "a", "profile": )") + r.profile + "}";
        ZvError error;
        const auto u = ZVModelBuilder::buildUserFromJson(json, &error);
        ASSERT_TRUE(u.has_value()) << r.profile << " " << error.message;
        EXPECT_EQ(u->profile.has_value(), r.hasProfile) << r.profile;
        if (u->profile) {
            EXPECT_EQ(u->profile->gender, r.gender) << r.profile;
            EXPECT_EQ(u->profile->uri, QString::fromUtf8(r.uri)) << r.profile;
            EXPECT_FALSE(u->profile->dateOfBirth.has_value());
        }
    }
    ZvError error;
    const auto p = ZVModelBuilder::buildProfileFromJson(R"({"gender":"M","resource_uri":"/p/"})", &error);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->uri, "/p/");
}

TEST(ZVModelBuilder, RecordFieldsStatusAndTimes) {
    const struct {
        const char *status;  // nullptr: no key
        ZVRecordStatus expected;
    } rows[] = {{R"("complete")", ZVRecordStatusComplete}, {R"("deleted")", ZVRecordStatusDeleted},
                {R"("incomplete")", ZVRecordStatusIncomplete}, {R"("")", ZVRecordStatusIncomplete},
                {nullptr, ZVRecordStatusIncomplete}};
    for (const auto &row : rows) {
        QByteArray json = R"({"id": 9, "start": 256, "end": 384.0, "npages": 12, "dev_id": "D",
                              "device": "/api/device/S/", "firmware_rev": "1.2.3", "n_uploaded_timelines": 2,
                              "resource_uri": "/api/record/9/", "soft_protocole": 4, "soft_uid": "U",
                              "data": "AAEC", "user": {"id": 3, "resource_uri": "/api/user/3/"})";
        if (row.status)
            json += QByteArray(R"(, "status": )") + row.status;
        json += "}";
        ZvError error;
        const auto r = ZVModelBuilder::buildRecordFromJson(json, &error);
        ASSERT_TRUE(r.has_value()) << error.message;
        EXPECT_EQ(r->status, row.expected) << (row.status ? row.status : "(none)");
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
    ZvError error;
    const auto bare = ZVModelBuilder::buildRecordFromJson("{}", &error);
    ASSERT_TRUE(bare.has_value());
    ASSERT_TRUE(bare->user.has_value());
    EXPECT_EQ(*bare->user, ZVUser{});
    EXPECT_TRUE(bare->userUri.isNull());
    EXPECT_FALSE(bare->startTimestamp.has_value());
}

TEST(ZVModelBuilder, ListResponsesAndMeta) {
    const QByteArray json = R"({"meta": {"limit": 20, "next": "/api/record/?offset=20", "offset": 0,
                                         "previous": null, "total_count": 41},
                                "objects": [{"id": 1, "username": "a"}, {"id": 2, "username": "b"}]})";
    ZvError error;
    const auto meta = ZVModelBuilder::buildMetaDataFromJson(json, &error);
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->limit, 20);
    EXPECT_EQ(meta->next, "/api/record/?offset=20");
    EXPECT_TRUE(meta->previous.isNull());
    EXPECT_EQ(meta->offset, 0);
    EXPECT_EQ(meta->totalCount, 41);
    const auto users = ZVModelBuilder::buildUsersFromJson(json, &error);
    ASSERT_TRUE(users.has_value());
    ASSERT_EQ(users->size(), 2);
    EXPECT_EQ(users->at(1).username, "b");

    const auto noObjects = ZVModelBuilder::buildRecordsFromJson(R"({"meta": {}})", &error);
    ASSERT_TRUE(noObjects.has_value());
    EXPECT_TRUE(noObjects->isEmpty());
    const auto noMeta = ZVModelBuilder::buildMetaDataFromJson(R"({"objects": []})", &error);
    ASSERT_TRUE(noMeta.has_value());
    EXPECT_EQ(*noMeta, ZVGetMetaData{});

    const auto teams = ZVModelBuilder::buildTeamsFromJson(
        R"({"objects": [{"name": "T", "members": [{"id": 1}, {"id": 2}]}, {"name": "Empty"}]})", &error);
    ASSERT_TRUE(teams.has_value());
    ASSERT_EQ(teams->size(), 2);
    EXPECT_EQ(teams->at(0).members.size(), 2);
    EXPECT_EQ(teams->at(0).members.at(1).identifier, 2);
    EXPECT_TRUE(teams->at(1).members.isEmpty());

    const auto permissions = ZVModelBuilder::buildBundlePermissionsFromJson(
        R"({"objects": [{"bundle": "B", "name": "N", "resource_uri": "/r/", "user_allowed": {"id": 1},
                         "user_target": {"id": 2}}]})", &error);
    ASSERT_TRUE(permissions.has_value());
    ASSERT_EQ(permissions->size(), 1);
    EXPECT_EQ(permissions->at(0).uri, "/r/");
    EXPECT_EQ(permissions->at(0).user_target->identifier, 2);
}

// Bodies that must fail as a whole, never crash, with the kind of failure the caller maps.
TEST(ZVModelBuilder, WrongKindsAndBadSyntaxGiveErrors) {
    using Reader = std::function<bool(const QByteArray &, ZvError *)>;
    const Reader user = [](const QByteArray &j, ZvError *e) { return ZVModelBuilder::buildUserFromJson(j, e).has_value(); };
    const Reader record = [](const QByteArray &j, ZvError *e) { return ZVModelBuilder::buildRecordFromJson(j, e).has_value(); };
    const Reader records = [](const QByteArray &j, ZvError *e) { return ZVModelBuilder::buildRecordsFromJson(j, e).has_value(); };
    const Reader meta = [](const QByteArray &j, ZvError *e) { return ZVModelBuilder::buildMetaDataFromJson(j, e).has_value(); };
    const Reader teams = [](const QByteArray &j, ZvError *e) { return ZVModelBuilder::buildTeamsFromJson(j, e).has_value(); };
    const struct {
        const char *name;
        Reader reader;
        QByteArray json;
        int code;
    } rows[] = {
        {"empty body", user, "", ZVModelErrorJsonSyntax},
        {"not JSON", user, "<html>", ZVModelErrorJsonSyntax},
        {"truncated", records, R"({"objects": [)", ZVModelErrorJsonSyntax},
        {"top-level text", user, R"("user")", ZVModelErrorWrongKind},
        {"top-level number", records, "42", ZVModelErrorWrongKind},
        {"top-level array", user, "[]", ZVModelErrorWrongKind},
        {"id as text", user, R"({"id": "5"})", ZVModelErrorWrongKind},
        {"fractional id", user, R"({"id": 5.5})", ZVModelErrorWrongKind},
        {"name as number", user, R"({"first_name": 7})", ZVModelErrorWrongKind},
        {"gender null", user, R"({"profile": {"gender": null}})", ZVModelErrorWrongKind},
        {"gender number", user, R"({"profile": {"gender": 1}})", ZVModelErrorWrongKind},
        {"birth date number", user, R"({"profile": {"gender": "M", "date_of_birth": 19900101}})", ZVModelErrorWrongKind},
        {"status number", record, R"({"status": 0})", ZVModelErrorWrongKind},
        {"status null", record, R"({"status": null})", ZVModelErrorWrongKind},
        {"start null", record, R"({"start": null})", ZVModelErrorWrongKind},
        {"start text", record, R"({"start": "256"})", ZVModelErrorWrongKind},
        {"user text", record, R"({"user": "/api/user/3/"})", ZVModelErrorWrongKind},
        {"data number", record, R"({"data": 5})", ZVModelErrorWrongKind},
        {"objects object", records, R"({"objects": {}})", ZVModelErrorWrongKind},
        {"object item text", records, R"({"objects": ["x"]})", ZVModelErrorWrongKind},
        {"meta text", meta, R"({"meta": "x"})", ZVModelErrorWrongKind},
        {"next number", meta, R"({"meta": {"next": 3}})", ZVModelErrorWrongKind},
        {"members object", teams, R"({"objects": [{"members": {}}]})", ZVModelErrorWrongKind},
        {"huge id", user, R"({"id": 1e300})", ZVModelErrorWrongKind},
    };
    for (const auto &row : rows) {
        ZvError error;
        EXPECT_FALSE(row.reader(row.json, &error)) << row.name;
        EXPECT_EQ(error.domain, kZVModelErrorDomain) << row.name;
        EXPECT_EQ(error.code, row.code) << row.name;
        EXPECT_FALSE(error.message.empty()) << row.name;
    }
}

TEST(ZVModelBuilder, UserWriterTestsIdentifierForIdUsernameAndEmail) {
    ZVUser u;
    u.firstName = "Ann";
    u.lastName = "Lee";
    u.username = "ann";
    u.email = "ann@x.org";
    u.uri = "/api/user/5/";
    ZvError error;
    QJsonObject o = parsed(ZVModelBuilder::buildJsonFromUser(u, &error));
    EXPECT_EQ(o.value("first_name").toString(), "Ann");
    EXPECT_EQ(o.value("resource_uri").toString(), "/api/user/5/");
    EXPECT_FALSE(o.contains("id"));
    EXPECT_FALSE(o.contains("username"));
    EXPECT_FALSE(o.contains("email"));
    EXPECT_FALSE(o.contains("profile"));

    u.identifier = 5;
    u.profile = ZVProfile{QDate(1990, 2, 3), 0, 70.0, std::nullopt, "/p/"};
    const QString json = ZVModelBuilder::buildJsonFromUser(u, &error);
    EXPECT_FALSE(json.contains(' '));  // compact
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
    const auto back = ZVModelBuilder::buildUserFromJson(json.toUtf8(), &error);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->identifier, 5);
    EXPECT_EQ(back->username, "ann");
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
    ZvError error;
    QJsonObject o = parsed(ZVModelBuilder::buildJsonFromRecord(r, &error));
    EXPECT_EQ(o.value("start").toDouble(), 384.0);
    EXPECT_EQ(o.value("end").toInteger(), 0xFFFFFFFFFFll);  // large stamps keep every digit
    EXPECT_EQ(o.value("data").toString(), "AAEC");
    EXPECT_EQ(o.value("user").toString(), "/api/user/1/");
    EXPECT_EQ(o.value("npages").toInteger(), 12);
    EXPECT_TRUE(o.value("firmware_rev").isNull());  // always written, null when absent
    EXPECT_TRUE(o.contains("soft_protocole"));
    for (const char *key : {"id", "resource_uri", "status", "n_uploaded_timelines"})
        EXPECT_FALSE(o.contains(key)) << key;

    r.user = ZVUser{};
    r.user->uri = "/api/user/2/";  // the embedded user wins over userUri
    o = parsed(ZVModelBuilder::buildJsonFromRecord(r, &error));
    EXPECT_EQ(o.value("user").toString(), "/api/user/2/");
}

TEST(ZVModelBuilder, TimelineAndRegistrationWriters) {
    ZvError error;
    ZVTimeline t;
    t.data = "ab";
    t.record = "/api/record/1/";
    t.timestamp = 512;
    t.version = 1;
    QJsonObject o = parsed(ZVModelBuilder::buildJsonFromTimeline(t, &error));
    EXPECT_EQ(o.value("data").toString(), "YWI=");
    EXPECT_FALSE(o.contains("id"));
    EXPECT_FALSE(o.contains("resource_uri"));
    EXPECT_EQ(o.value("timestamp").toDouble(), 512.0);
    t.identifier = 4;
    t.resource_uri = "/api/timeline/4/";
    o = parsed(ZVModelBuilder::buildJsonFromTimeline(t, &error));
    EXPECT_EQ(o.value("id").toInteger(), 4);
    EXPECT_EQ(o.value("resource_uri").toString(), "/api/timeline/4/");

    o = parsed(ZVModelBuilder::buildJsonFromRegistration(ZVRegistration{"a@b.c", "A", "B", "pw"}, &error));
    EXPECT_EQ(o.value("username").toString(), "a@b.c");
    EXPECT_EQ(o.value("email").toString(), "a@b.c");
    EXPECT_EQ(o.value("first_name").toString(), "A");
    EXPECT_EQ(o.value("password").toString(), "pw");

    ZVProfile bad;
    bad.weight = std::nan("");
    EXPECT_TRUE(ZVModelBuilder::buildJsonFromProfile(bad, &error).isNull());
    EXPECT_EQ(error.code, ZVModelErrorJsonWrite);
}
