// The cloud operations against the mock cloud: sign-in, athletes, teams, record search with
// paging, record creation and the part upload.

#include "tests/cloud/CloudTestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <algorithm>

using namespace zvservices;
using namespace zvtest;

namespace {

// Builds one bundle-permission entry that lets `allowed` see `target`. The bundle URI is always
// bundle 1, the same bundle the athletes query names in the path checked below.
QJsonObject permission(const QJsonObject &allowed, const QJsonObject &target) {
    return QJsonObject{{"bundle", "/api/bundle/1/"},
                       {"name", "view"},
                       {"resource_uri", "/api/bundle_permission/1/"},
                       {"user_allowed", allowed},
                       {"user_target", target}};
}

// A team as the mock stores it: a name and full user objects as members. The service is expected
// to reduce these members to the athletes the user may see.
QJsonObject team(const QString &name, const QJsonArray &members) {
    return QJsonObject{{"name", name}, {"members", members}};
}

// A record object in the mock's form. The end is derived from the start, e.g. start 25600 gives
// end 28160. Both the device and resource URIs are built from the serial and the id. The user is
// nested with its own id and URI.
QJsonObject record(int id, qint64 start, const QString &serial, int userId) {
    return QJsonObject{
        {"id", id},
        {"start", start},
        {"end", start + 2560},
        {"device", QStringLiteral("/api/device/%1/").arg(serial)},
        {"npages", 10},
        {"status", "incomplete"},
        {"resource_uri", QStringLiteral("/api/record/%1/").arg(id)},
        {"user", QJsonObject{{"id", userId}, {"resource_uri", QStringLiteral("/api/user/%1/").arg(userId)}}}};
}

// Takes first names in list order, so equality checks on the result test both membership and the
// order the service returned.
QStringList names(const QList<ZVUser> &users) {
    QStringList out;
    for (const ZVUser &u : users)
        out << u.firstName;
    return out;
}

}  // namespace

// Wraps the callback-based service calls in blocking helpers. Each helper starts one operation and
// then blocks on a Waiter until the completion callback has delivered the value and error.
class OperationsTest : public CloudTest {
protected:
    // The waiter lives on the stack and is captured by reference. This works because w.get()
    // returns only after the callback has set it.
    std::pair<std::optional<QList<ZVUser>>, ZVServiceError> athletes() {
        Waiter<std::pair<std::optional<QList<ZVUser>>, ZVServiceError>> w;
        service->getAthletes([&w](const auto &r) { w.set({valueOf(r), errorOf(r)}); });
        return w.get();
    }
    // The waiter is shared rather than on the stack, so a second, late callback would still find
    // it alive after this returns. With `reports`, the helper waits 100 ms more and reads how many
    // times the callback ran. Tests use that count to require exactly one report.
    std::pair<std::optional<QList<ZVTeam>>, ZVServiceError> teams(int *reports = nullptr) {
        auto w = std::make_shared<Waiter<std::pair<std::optional<QList<ZVTeam>>, ZVServiceError>>>();
        service->getTeams([w](const auto &r) { w->set({valueOf(r), errorOf(r)}); });
        auto result = w->get();
        if (reports) {
            QThread::msleep(100);  // a second report would have arrived by now
            *reports = w->calls();
        }
        return result;
    }
    // `r` is captured by value so that a failed creation hands back the unchanged input. That lets
    // callers check that no resource URI was filled in. `error` must point to a valid object; it
    // is always written.
    std::pair<bool, ZVRecord> create(const ZVRecord &r, ZVServiceError *error) {
        Waiter<std::tuple<bool, ZVRecord, ZVServiceError>> w;
        service->createRecord(r, [&w, r](const auto &res) { w.set({res.ok(), res ? *res : r, errorOf(res)}); });
        auto [ok, rec, e] = w.get();
        *error = e;
        return {ok, rec};
    }
    // The start is 256 * 1000 = 256000, which the creation test expects to see sent as "start":
    // 256000. The end is 512000. The device and user URIs are the ones the mock's coach account
    // and records use.
    static ZVRecord newRecord() {
        ZVRecord r;
        r.startTimestamp = zvapiusb::ZorvalinTime(256 * 1000);
        r.endTimestamp = zvapiusb::ZorvalinTime(256 * 2000);
        r.device = QStringLiteral("/api/device/ZV0001/");
        r.userUri = QStringLiteral("/api/user/1/");
        r.npages = 3;
        return r;
    }
};

// The account route answers with an empty object list. Sign-in must then fail, and with
// UnhandledException rather than Unauthorized, since the credentials were never refused.
TEST_F(OperationsTest, SignInWithAnEmptyAccountListFails) {
    addRoute(QJsonObject{{"path", "/api/account/"}, {"body", R"({"meta": {}, "objects": []})"}});
    Waiter<ZVServiceError> w;
    // The callback asserts the failure itself and also hands the error out, so the test sees both
    // that the result was not ok and which error it carried.
    service->authenticate("coach@example.org", "s3cret pw", [&w](const auto &r) {
        EXPECT_FALSE(r.ok());
        w.set(errorOf(r));
    });
    ZVServiceError e = w.get();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, ZVServiceErrorUnhandledException);
}

// The cloud writes some numbers as text: sign-in and record search still read them.
TEST_F(OperationsTest, NumbersWrittenAsTextAreRead) {
    QJsonObject account = coach;
    // The height arrives as the string "180.00" while the weight stays a number. The profile must
    // still parse, and the height must come out as 180.0.
    account.insert("profile", QJsonObject{{"gender", "F"}, {"height", "180.00"}, {"weight", 72}});
    QJsonObject rec = record(3, 256 * 100, "ZV0001", 1);
    // npages is overwritten with the string "12", replacing the numeric 10 that record() puts
    // there. The search must read it back as the integer 12.
    rec.insert("npages", "12");
    setState(QJsonObject{{"users", QJsonArray{account}}, {"records", QJsonArray{rec}}});

    Waiter<std::pair<std::optional<ZVUser>, ZVServiceError>> w;
    service->authenticate("coach@example.org", "s3cret pw", [&w](const auto &r) { w.set({valueOf(r), errorOf(r)}); });
    auto [u, e] = w.get();
    ASSERT_FALSE(e) << e->description();
    ASSERT_TRUE(u && u->profile);
    EXPECT_EQ(u->profile->height, 180.0);

    Waiter<std::pair<std::optional<ZVRecordPage>, ZVServiceError>> wr;
    // An empty filter asks for every record, so the single stored record is the only one on the
    // page.
    service->getRecordsByFilter(ZVRecordFilter{}, [&wr](const auto &r) { wr.set({valueOf(r), errorOf(r)}); });
    auto [page, err] = wr.get();
    ASSERT_FALSE(err) << err->description();
    ASSERT_TRUE(page);
    ASSERT_EQ(page->records.size(), 1);
    EXPECT_EQ(page->records[0].npages, 12);
}

// The coach may see Bea and Dee. Cid is granted to another user, Olive, so Cid must not appear.
// The list starts with the signed-in user, Casey, followed by the permitted targets in the order
// the permissions were stored.
TEST_F(OperationsTest, AthletesAreTheUserAndThoseTheUserMaySee) {
    QJsonObject other = user(9, "Olive");
    setState(
        QJsonObject{{"users", QJsonArray{coach}},
                    {"permissions", QJsonArray{permission(coach, user(2, "Bea")), permission(other, user(3, "Cid")),
                                               permission(coach, user(4, "Dee"))}}});
    auto [list, e] = athletes();
    ASSERT_FALSE(e);
    ASSERT_TRUE(list);
    EXPECT_EQ(names(*list), (QStringList{"Casey", "Bea", "Dee"}));
    QUrlQuery q(QUrl(log().last().toObject()["path"].toString()).query());
    // The athletes come from one request for bundle 1 with limit=0. That request is the last one
    // logged.
    EXPECT_EQ(log().last().toObject()["path"].toString(),
              QStringLiteral("/api/bundle_permission/?bundle=/api/bundle/1/&limit=0"));

    // Only a permission for another user is left, so the list holds just the signed-in user. It is
    // never empty.
    setState(QJsonObject{{"users", QJsonArray{coach}}, {"permissions", QJsonArray{permission(other, user(3, "Cid"))}}});
    auto [alone, e2] = athletes();
    ASSERT_TRUE(alone);
    EXPECT_EQ(names(*alone), (QStringList{"Casey"}));
}

// Sprint keeps Bea and drops the stranger. Ghosts holds only the stranger, so it vanishes
// entirely. Relay keeps Dee then Bea, in member order. A final team named "Athletes not part of
// any team" collects the athletes left over, Casey and Eve, with the user first.
TEST_F(OperationsTest, TeamsAreReducedToTheAthletes) {
    QJsonObject bea = user(2, "Bea"), dee = user(4, "Dee"), eve = user(5, "Eve"), stranger = user(8, "Stan");
    setState(
        QJsonObject{{"users", QJsonArray{coach}},
                    {"permissions", QJsonArray{permission(coach, bea), permission(coach, dee), permission(coach, eve)}},
                    {"teams", QJsonArray{team("Sprint", QJsonArray{bea, stranger}),
                                         team("Ghosts", QJsonArray{stranger}), team("Relay", QJsonArray{dee, bea})}}});
    auto [list, e] = teams();
    ASSERT_FALSE(e);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3);
    EXPECT_EQ((*list)[0].name, QStringLiteral("Sprint"));
    EXPECT_EQ(names((*list)[0].members), (QStringList{"Bea"}));
    EXPECT_EQ((*list)[1].name, QStringLiteral("Relay"));
    EXPECT_EQ(names((*list)[1].members), (QStringList{"Dee", "Bea"}));
    EXPECT_EQ((*list)[2].name, QStringLiteral("Athletes not part of any team"));
    EXPECT_EQ(names((*list)[2].members), (QStringList{"Casey", "Eve"}));

    // Every team dropped: all athletes are in the last team.
    setState(QJsonObject{{"users", QJsonArray{coach}},
                         {"permissions", QJsonArray{permission(coach, bea)}},
                         {"teams", QJsonArray{team("Ghosts", QJsonArray{stranger})}}});
    // Only the catch-all team remains. It holds both the user and Bea, because Ghosts was dropped.
    auto [only, e2] = teams();
    ASSERT_TRUE(only);
    ASSERT_EQ(only->size(), 1);
    EXPECT_EQ(names((*only)[0].members), (QStringList{"Casey", "Bea"}));
}

// The permission route fails with 503, so the athlete lookup inside getTeams fails. The teams
// callback must run exactly once, with that status as the error code. The extra wait in teams()
// gives a second report time to show up.
TEST_F(OperationsTest, FailedAthletesDuringTeamsGiveOneReport) {
    addRoute(QJsonObject{{"path", "/api/bundle_permission/"}, {"status", 503}, {"body", "down"}});
    int reports = 0;
    auto [list, e] = teams(&reports);
    EXPECT_FALSE(list);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 503);
    EXPECT_EQ(reports, 1);
}

// 1200 records match the filter, plus one from another device that device__exact must exclude.
// Their starts run from 256*1000 to 256*2199, all within [256000, 768000]. With a limit of 500,
// the pages hold 500, 500 and 200 records.
TEST_F(OperationsTest, RecordsComeBackOverThreePages) {
    QJsonArray records;
    for (int i = 0; i < 1200; ++i)
        records.append(record(i + 1, 256LL * (1000 + i), "ZV0001", 1));
    records.append(record(5000, 256LL * 1500, "OTHER", 1));
    setState(QJsonObject{{"users", QJsonArray{coach}}, {"records", records}});

    ZVRecordFilter f;
    f.exact_device = QStringLiteral("ZV0001");
    f.greatherThanOrEqual_startTimestamp = zvapiusb::ZorvalinTime(256 * 1000);
    f.lessThanOrEqual_startTimestamp = zvapiusb::ZorvalinTime(256 * 3000);
    f.limit = 500;
    Waiter<std::pair<std::optional<QList<ZVRecord>>, ZVServiceError>> w;
    service->getAllRecordsByFilter(f, [&w](const auto &r) { w.set({valueOf(r), errorOf(r)}); });
    auto [list, e] = w.get();
    ASSERT_FALSE(e);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1200);
    EXPECT_EQ(list->first().identifier, 1);
    EXPECT_EQ(list->last().identifier, 1200);

    QStringList paths;
    for (const auto &v : log())
        paths << v.toObject()["path"].toString();
    // The first page carries no offset. Later pages insert offset=500 and offset=1000 before the
    // limit, and all other parameters keep the same order on every page.
    EXPECT_EQ(paths, (QStringList{
                         "/api/record/?start__gte=256000&start__lte=768000&limit=500&device__exact=ZV0001",
                         "/api/record/?start__gte=256000&start__lte=768000&offset=500&limit=500&device__exact=ZV0001",
                         "/api/record/?start__gte=256000&start__lte=768000&offset=1000&limit=500&device__exact=ZV0001",
                     }));
}

// Each page claims a total of 9 but offers a `next` that cannot advance the paging: no offset, a
// non-numeric offset, or offset 0 again. Paging must stop after the one request, keep the one
// record, and report no error.
TEST_F(OperationsTest, MalformedNextEndsThePaging) {
    const QString page = QStringLiteral(
        R"({"meta": {"limit": 1, "offset": 0, "total_count": 9, "next": "%1", "previous": null},
            "objects": [{"id": 7, "start": 256, "status": "complete", "resource_uri": "/api/record/7/"}]})");
    for (const char *next :
         {"/api/record/?limit=1", "/api/record/?limit=1&offset=abc", "/api/record/?offset=0&limit=1"}) {
        SCOPED_TRACE(next);
        // The mock is reset on each pass so that the log, and the single route, belong to this
        // pass only.
        ASSERT_TRUE(mock->reset());
        addRoute(QJsonObject{{"path", "/api/record/"}, {"body", page.arg(next)}});
        Waiter<std::pair<std::optional<QList<ZVRecord>>, ZVServiceError>> w;
        service->getAllRecordsByFilter(ZVRecordFilter{}, [&w](const auto &r) { w.set({valueOf(r), errorOf(r)}); });
        auto [list, e] = w.get();
        EXPECT_FALSE(e);
        ASSERT_TRUE(list);
        EXPECT_EQ(list->size(), 1);
        EXPECT_EQ(log().size(), 1);
    }
    ASSERT_TRUE(mock->reset());
}

// A created record gets a resource path under /api/record/. The POST body sends the user as its
// URI string and the start as the number 256000.
TEST_F(OperationsTest, CreatedRecordGetsItsResourcePath) {
    ZVServiceError e;
    auto [ok, rec] = create(newRecord(), &e);
    ASSERT_FALSE(e) << e->message;
    EXPECT_TRUE(ok);
    EXPECT_TRUE(rec.resource_uri.startsWith("/api/record/"));
    QJsonObject sent = log().last().toObject()["json"].toObject();
    EXPECT_EQ(sent["user"].toString(), QStringLiteral("/api/user/1/"));
    EXPECT_EQ(sent["start"].toDouble(), 256000.0);
}

// Each body is answered with 201 but gives no usable id: no resource_uri, a non-numeric id in it,
// or null. Each must fail in the service domain, never as Unauthorized, and leave the record's
// resource_uri null. "times": 1 spends each route on one POST.
TEST_F(OperationsTest, CreatedRecordWithoutAUsableIdIsAFailure) {
    for (const char *body : {R"({"id": 3, "status": "incomplete"})", R"({"id": 3, "resource_uri": "/api/record/abc/"})",
                             R"({"id": 3, "resource_uri": null})"}) {
        SCOPED_TRACE(body);
        addRoute(
            QJsonObject{{"method", "POST"}, {"path", "/api/record/"}, {"status", 201}, {"body", body}, {"times", 1}});
        ZVServiceError e;
        auto [ok, rec] = create(newRecord(), &e);
        EXPECT_FALSE(ok);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->domain, kZVServiceErrorDomain);
        EXPECT_NE(e->code, ZVServiceErrorUnauthorized);
        EXPECT_TRUE(rec.resource_uri.isNull());

        // Nor does an upload request for such a record come to be.
        Waiter<ZVServiceError> w;
        // The record from the failed creation has no resource URI, so building its upload request
        // must fail too.
        service->createUploadRecordRequest(rec, "/tmp/part_0_0_9.dat", 10, [&w](const auto &req) {
            EXPECT_FALSE(req.ok());
            w.set(errorOf(req));
        });
        EXPECT_TRUE(w.get());
    }
}

// The part file's name gives the first and last byte, 100 and 199, and the total passed is 300,
// giving "bytes 100-199/300". The URL comes from record id 42. The body is the whole part file,
// with offset 0 and length -1. The request also gets a 60 s timeout and a signature header.
TEST_F(OperationsTest, UploadRequestOfOnePart) {
    ZVRecord r;
    r.resource_uri = QStringLiteral("/api/record/42/");
    Waiter<std::optional<ZVUrlRequest>> w;
    service->createUploadRecordRequest(r, "/some/folder/part_2_100_199.dat", 300, [&w](const auto &req) {
        EXPECT_TRUE(req.ok());
        w.set(valueOf(req));
    });
    std::optional<ZVUrlRequest> req = w.get();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->absoluteUrl(), QByteArray::fromStdString(mock->serverUrl() + "sync/timeline/42/"));
    EXPECT_EQ(req->method, "POST");
    EXPECT_EQ(req->header("Content-Range"), "bytes 100-199/300");
    EXPECT_EQ(req->header("Content-Type"), "application/octet-stream");
    ASSERT_TRUE(req->bodyFile);
    EXPECT_EQ(*req->bodyFile, (ZVFileRange{QStringLiteral("/some/folder/part_2_100_199.dat"), 0, -1}));
    EXPECT_EQ(req->timeoutMs, 60000);
    EXPECT_TRUE(req->hasHeader("X-ZORVAPISIGNATURE"));
}

// 12000 bytes are split into 5000-byte part files and uploaded in turn. The mock must then mark
// the timeline covered, and its SHA-1 must equal the SHA-1 of the original bytes.
TEST_F(OperationsTest, PartsUploadedInTurnCompleteTheRecord) {
    ZVServiceError e;
    auto [ok, rec] = create(newRecord(), &e);
    ASSERT_TRUE(ok);

    QTemporaryDir dir;
    QByteArray data(12000, '\0');
    // The byte pattern i*7+3 varies across the data, so a part placed at the wrong offset changes
    // the hash.
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i * 7 + 3);
    const int partSize = 5000;
    QStringList parts;
    for (int off = 0, n = 0; off < data.size(); off += partSize, ++n) {
        // The last part is shorter, e.g. min(5000, 12000 - 10000) = 2000.
        const int len = std::min<int>(partSize, data.size() - off);
        // Names encode the index and the first and last byte, inclusive: part_0_0_4999,
        // part_1_5000_9999, part_2_10000_11999.
        QString path = dir.filePath(QStringLiteral("part_%1_%2_%3.dat").arg(n).arg(off).arg(off + len - 1));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data.mid(off, len));
        parts << path;
    }
    int lastStatus = 0;
    for (const QString &part : parts) {
        Waiter<std::optional<ZVUrlRequest>> wr;
        service->createUploadRecordRequest(rec, part, data.size(), [&wr](const auto &req) { wr.set(valueOf(req)); });
        std::optional<ZVUrlRequest> req = wr.get();
        ASSERT_TRUE(req);
        // Progress is shared because the callback owns a copy. It keeps the largest value seen,
        // which must end at the part file's size.
        auto progressed = std::make_shared<std::atomic<int64_t>>(0);
        Waiter<std::pair<ZVUploadResult, ZVServiceError>> ws;
        service->sendUploadRequest(
            *req,
            [progressed](int64_t sent, int64_t) {
                if (sent > progressed->load())
                    progressed->store(sent);
            },
            [&ws](const auto &r) {
                ws.set({r ? *r : ZVUploadResult{}, errorOf(r)});
            });
        auto [result, err] = ws.get();
        ASSERT_FALSE(err);
        lastStatus = result.statusCode;
        EXPECT_EQ(progressed->load(), QFileInfo(part).size());
    }
    // Only the last part's status is checked. It must be 201 once the record is complete.
    EXPECT_EQ(lastStatus, 201);
    for (const auto &v : log())
        EXPECT_TRUE(v.toObject()["signature_ok"].toBool());

    // The numeric record id is taken from the resource URI to look up the mock's timeline for it.
    const long long id = ZVService::getResourceIdFromUri(rec.resource_uri).toLongLong();
    QJsonObject tl = QJsonDocument::fromJson(QByteArray::fromStdString(mock->timeline(id).body)).object();
    EXPECT_TRUE(tl["covered"].toBool());
    EXPECT_EQ(tl["sha1"].toString(),
              QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex()));
}

// Uploads explicit byte stretches of one data file, rather than separate part files, through the
// same request and send calls.
class RangeUploadTest : public OperationsTest {
protected:
    // The request for one stretch of the file, or the error.
    std::pair<std::optional<ZVUrlRequest>, ZVServiceError> rangeRequest(const ZVRecord &rec, const ZVFileRange &range,
                                                                        uint64_t total) {
        // Uses the overload of createUploadRecordRequest that takes a ZVFileRange and the whole
        // file's size.
        Waiter<std::pair<std::optional<ZVUrlRequest>, ZVServiceError>> w;
        service->createUploadRecordRequest(rec, range, total, [&w](const auto &r) { w.set({valueOf(r), errorOf(r)}); });
        return w.get();
    }
    // The outcome of one send: the accepted result or the error, plus each progress value in the
    // order reported.
    struct Sent {
        ZVUploadResult result;
        ZVServiceError error;
        std::vector<int64_t> progress;
    };
    // Sends it; cancelAt (when > 0) cancels through the task once that many bytes are out.
    Sent send(const ZVUrlRequest &req, int64_t cancelAt = 0) {
        // `task` holds the handle that sendUploadRequest returns, so the progress callback can
        // cancel through it. `taskReady` makes that callback wait until the handle has been
        // stored, since progress may arrive before the call returns.
        auto progress = std::make_shared<std::vector<int64_t>>();
        auto task = std::make_shared<std::shared_ptr<ZVNetworkTask>>();
        auto taskReady = std::make_shared<Waiter<bool>>();
        Waiter<std::pair<ZVUploadResult, ZVServiceError>> w;
        *task = service->sendUploadRequest(
            req,
            [progress, task, taskReady, cancelAt](int64_t sent, int64_t) {
                progress->push_back(sent);
                if (cancelAt > 0 && sent >= cancelAt) {
                    // Blocks until the line after sendUploadRequest has stored the task. Without
                    // this wait, `*task` could still be empty here.
                    taskReady->get();
                    (*task)->cancel();
                }
            },
            [&w](const auto &r) {
                w.set({r ? *r : ZVUploadResult{}, errorOf(r)});
            });
        // Set only after the task pointer is assigned. This releases any progress callback waiting
        // to cancel.
        taskReady->set(true);
        auto [result, error] = w.get();
        return Sent{result, error, *progress};
    }
    // Uses EXPECT rather than ASSERT because the helper returns a value. A failure still records
    // itself, and the test goes on with the unfilled record.
    ZVRecord created() {
        ZVServiceError e;
        auto [ok, rec] = create(newRecord(), &e);
        EXPECT_TRUE(ok) << (e ? e->description() : "");
        return rec;
    }
    // A record on the cloud and a data file of that size (path: dataFile) to upload to it.
    ZVRecord createdWithDataFile(qint64 size, QByteArray *bytes = nullptr) {
        // The temporary directory must exist, or the data file cannot be written.
        EXPECT_TRUE(dir.isValid());
        // The file name is fixed; a later test checks it is the directory's only file after
        // uploading.
        dataFile = dir.filePath("session_data.enc");
        const QByteArray data = writeDataFile(dataFile, size);
        if (bytes)
            *bytes = data;
        return created();
    }
    // Each test gets its own directory, and its files are removed with the fixture.
    QTemporaryDir dir;
    QString dataFile;
};

// A data file sent as three stretches of itself, in order: the Content-Range of each, progress
// that never falls back, the bytes reassembled on the cloud equal to the file, and no part file.
TEST_F(RangeUploadTest, StretchesOfTheDataFileCompleteTheRecord) {
    // 300001 bytes in 131072-byte stretches make three: 0-131071, 131072-262143, and
    // 262144-300000, which is 300001 - 262144 = 37857 bytes.
    const qint64 size = 300001;
    QByteArray data;
    const ZVRecord rec = createdWithDataFile(size, &data);
    const QString path = dataFile;
    const qint64 part = 131072;
    QStringList ranges;
    for (qint64 offset = 0; offset < size; offset += part) {
        const qint64 length = std::min(part, size - offset);
        auto [req, e] = rangeRequest(rec, ZVFileRange{path, offset, length}, uint64_t(size));
        ASSERT_TRUE(req) << (e ? e->description() : "");
        ranges << QString::fromLatin1(req->header("Content-Range"));
        Sent sent = send(*req);
        ASSERT_FALSE(sent.error) << sent.error->description();
        EXPECT_EQ(sent.result.statusCode, 201);
        ASSERT_FALSE(sent.progress.empty());
        // Progress must never go backwards. It must end at the stretch's length rather than its
        // end offset, so it counts bytes of this request only.
        EXPECT_TRUE(std::is_sorted(sent.progress.begin(), sent.progress.end()));
        EXPECT_EQ(sent.progress.back(), length);
    }
    EXPECT_EQ(ranges,
              (QStringList{"bytes 0-131071/300001", "bytes 131072-262143/300001", "bytes 262144-300000/300001"}));
    QStringList logged;
    for (const auto &v : log()) {
        const QJsonObject entry = v.toObject();
        // Only the timeline posts carry the stretches; the record creation is skipped. Each logged
        // Content-Range must match what was built, and each post must be signed.
        if (entry["path"].toString().startsWith("/api/sync/timeline/")) {
            logged << entry["headers"].toObject()["Content-Range"].toString();
            EXPECT_TRUE(entry["signature_ok"].toBool());
        }
    }
    EXPECT_EQ(logged, ranges);

    const long long id = ZVService::getResourceIdFromUri(rec.resource_uri).toLongLong();
    // The mock's reassembled bytes must equal the file. The record's status must also have turned
    // to "complete".
    EXPECT_EQ(QByteArray::fromStdString(mock->timelineData(id)), data);
    QJsonObject tl = QJsonDocument::fromJson(QByteArray::fromStdString(mock->timeline(id).body)).object();
    EXPECT_TRUE(tl["covered"].toBool());
    QString status;
    for (const auto &v : parseArray(mock->records())) {
        if (v.toObject()["id"].toInt() == id)
            status = v.toObject()["status"].toString();
    }
    EXPECT_EQ(status, QStringLiteral("complete"));
    // Sending stretches must leave no part files behind in the data file's directory.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"session_data.enc"});
}

// The mock reassembles stretches sent in any order, and a stretch given twice counts once.
TEST_F(RangeUploadTest, MockReassemblesOutOfOrderStretches) {
    QByteArray data;
    // 10000 bytes are sent as 6000-9999 first, then 0-2999 twice, then 3000-5999. The repeat must
    // not shift or double any bytes.
    const ZVRecord rec = createdWithDataFile(10000, &data);
    const QString path = dataFile;
    const long long id = ZVService::getResourceIdFromUri(rec.resource_uri).toLongLong();
    for (const auto &[offset, length] : {std::pair<qint64, qint64>{6000, 4000}, {0, 3000}, {0, 3000}, {3000, 3000}}) {
        auto [req, e] = rangeRequest(rec, ZVFileRange{path, offset, length}, 10000);
        ASSERT_TRUE(req);
        ASSERT_FALSE(send(*req).error);
        // After the first stretch only the tail is present, so the timeline must not be covered
        // yet.
        if (offset == 6000) {
            EXPECT_FALSE(
                QJsonDocument::fromJson(QByteArray::fromStdString(mock->timeline(id).body))["covered"].toBool());
        }
    }
    EXPECT_EQ(QByteArray::fromStdString(mock->timelineData(id)), data);
}

// Stretches that are not within the file fail before anything is sent; a file that ends
// before its stretch does fails on the way, with nothing sent.
TEST_F(RangeUploadTest, StretchesOutsideTheFileAreRefused) {
    // The file has 1000 bytes. The rejected stretches are: zero length, a negative offset, 990+11
    // = 1001 past the end, a length of 1001 over the total, and offset 1000 at the end. Each is
    // refused with BadRequest and a non-empty context before any request exists.
    const ZVRecord rec = createdWithDataFile(1000);
    const QString path = dataFile;
    const struct {
        qint64 offset, length;
        uint64_t total;
    } bad[] = {{0, 0, 1000}, {-1, 10, 1000}, {990, 11, 1000}, {0, 1001, 1000}, {1000, 1, 1000}};
    for (const auto &b : bad) {
        SCOPED_TRACE(b.offset);
        auto [req, e] = rangeRequest(rec, ZVFileRange{path, b.offset, b.length}, b.total);
        EXPECT_FALSE(req);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, ZVServiceErrorBadRequest);
        EXPECT_FALSE(e->context.empty());
    }
    // The file is shorter than the size the caller believed.
    auto [req, e] = rangeRequest(rec, ZVFileRange{path, 500, 1000}, 2000);
    ASSERT_TRUE(req);
    Sent sent = send(*req);
    ASSERT_TRUE(sent.error);
    EXPECT_EQ(sent.error->code, ZVNetworkErrorCannotReadBodyFile);
    for (const auto &v : log())
        EXPECT_FALSE(v.toObject()["path"].toString().startsWith("/api/sync/timeline/"));
}

// The mock fails only the second part it is sent, with the status it was given.
TEST_F(RangeUploadTest, MockFailsTheNthPart) {
    // A 3000-byte file is sent in three 1000-byte stretches. The mock answers the second timeline
    // post with 507 and "disk full".
    const ZVRecord rec = createdWithDataFile(3000);
    const QString path = dataFile;
    ASSERT_TRUE(mock->failNthRequest("POST", "/api/sync/timeline/", 2, 507, "disk full"));
    std::vector<int> statuses;
    for (qint64 offset = 0; offset < 3000; offset += 1000) {
        auto [req, e] = rangeRequest(rec, ZVFileRange{path, offset, 1000}, 3000);
        ASSERT_TRUE(req);
        Sent sent = send(*req);
        // Errors contribute their code, so the rejected stretch shows up as 507 in the same list
        // as the accepted statuses.
        statuses.push_back(sent.error ? int(sent.error->code) : sent.result.statusCode);
        if (sent.error) {
            EXPECT_EQ(sent.error->domain, kZVServiceErrorDomain);
            EXPECT_EQ(sent.error->message, "Error: Insufficient Storage, disk full");
            // The error's context names the failed stretch's Content-Range, so a caller can tell
            // which part to resend.
            EXPECT_NE(sent.error->context.find("bytes 1000-1999/3000"), std::string::npos) << sent.error->context;
        }
    }
    EXPECT_EQ(statuses, (std::vector<int>{201, 507, 201}));
    const long long id = ZVService::getResourceIdFromUri(rec.resource_uri).toLongLong();
    // Two of three stretches landed, so the mock lists two ranges and the timeline is not covered.
    QJsonObject tl = QJsonDocument::fromJson(QByteArray::fromStdString(mock->timeline(id).body)).object();
    EXPECT_FALSE(tl["covered"].toBool());
    EXPECT_EQ(tl["ranges"].toArray().size(), 2);
}

// An upload is accepted by a status from 200 to 399; anything else is an error: refused
// credentials the one Unauthorized, any other the rejection with its status and body.
TEST_F(RangeUploadTest, RejectedUploadsAreErrors) {
    // Each row sets the mock to answer the next timeline post with its status and the body "nope".
    // 202 and 399 are accepted, and the body is returned. 400 and 500 become errors whose code is
    // the status. 401 becomes Unauthorized.
    const ZVRecord rec = createdWithDataFile(100);
    const QString path = dataFile;
    const struct {
        int status;
        int64_t code;  // 0: accepted
        const char *message;
    } rows[] = {
        {202, 0, ""},
        {399, 0, ""},
        {400, 400, "Error: Bad Request, nope"},
        {401, ZVServiceErrorUnauthorized, "Unauthorized"},
        {500, 500, "Error: Internal Server Error, nope"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.status);
        // The failure is re-armed for the first next post on each row, since the previous row used
        // it up.
        ASSERT_TRUE(mock->failNthRequest("POST", "/api/sync/timeline/", 1, row.status, "nope"));
        auto [req, e] = rangeRequest(rec, ZVFileRange{path, 0, 100}, 100);
        ASSERT_TRUE(req);
        Sent sent = send(*req);
        if (row.code == 0) {
            ASSERT_FALSE(sent.error) << sent.error->description();
            EXPECT_EQ(sent.result.statusCode, row.status);
            EXPECT_EQ(sent.result.body, "nope");
            continue;
        }
        ASSERT_TRUE(sent.error);
        EXPECT_EQ(sent.error->domain, kZVServiceErrorDomain);
        EXPECT_EQ(sent.error->code, row.code);
        EXPECT_EQ(sent.error->message, row.message);
        // Only the 401 row must count as unauthorized. The 400 and 500 rejections must not.
        EXPECT_EQ(ZVIsUnauthorizedError(sent.error), row.status == 401);
    }
}

// Cancel while the body is still going out (the mock reads it slowly): the task ends the
// request, its completion says cancelled, and the cloud keeps nothing of it.
TEST_F(RangeUploadTest, CancelMidSendGoesThroughTheTask) {
    // A 32 MiB stretch sent to a mock that reads slowly. The first progress report, at cancelAt 1,
    // cancels through the task.
    const qint64 size = 32 * 1024 * 1024;
    const ZVRecord rec = createdWithDataFile(size);
    const QString path = dataFile;
    ASSERT_TRUE(mock->answerSlowly("/api/sync/timeline/", 2 * 1024 * 1024));
    auto [req, e] = rangeRequest(rec, ZVFileRange{path, 0, size}, uint64_t(size));
    ASSERT_TRUE(req);
    Sent sent = send(*req, /*cancelAt=*/1);
    ASSERT_TRUE(sent.error);
    EXPECT_EQ(sent.error->domain, kZVNetworkErrorDomain);
    EXPECT_EQ(sent.error->code, ZVNetworkErrorCancelled);
    ASSERT_FALSE(sent.progress.empty());
    // The first report is below the full size, so cancelling happened while the body was still
    // going out.
    EXPECT_LT(sent.progress.front(), size);  // cancelled mid-send
    const long long id = ZVService::getResourceIdFromUri(rec.resource_uri).toLongLong();
    // The cancelled body must leave no bytes on the timeline.
    EXPECT_TRUE(mock->timelineData(id).empty());
    ASSERT_TRUE(mock->reset());
}

// The cloud resets the connection while a body streamed from the data file is still going out:
// the upload fails with the connection lost, never with the network offline, however Qt names
// the reset. (Qt may send the request again first; every try is reset.)
TEST_F(RangeUploadTest, AConnectionResetMidBodyIsALostConnection) {
    // An 8 MiB body against a route that resets the connection. The run repeats eight times
    // because, as noted above, the error Qt reports varies by chance. Every run must map to
    // ConnectionLost.
    const qint64 size = 8 * 1024 * 1024;
    const ZVRecord rec = createdWithDataFile(size);
    const QString path = dataFile;
    addRoute(QJsonObject{{"method", "POST"}, {"path", "/api/sync/timeline/"}, {"reset", 65536}});
    for (int run = 0; run < 8; ++run) {
        SCOPED_TRACE(run);
        auto [req, e] = rangeRequest(rec, ZVFileRange{path, 0, size}, uint64_t(size));
        ASSERT_TRUE(req);
        Sent sent = send(*req);
        ASSERT_TRUE(sent.error);
        EXPECT_EQ(sent.error->domain, kZVNetworkErrorDomain);
        EXPECT_EQ(sent.error->code, ZVNetworkErrorConnectionLost) << sent.error->description();
    }
    const long long id = ZVService::getResourceIdFromUri(rec.resource_uri).toLongLong();
    EXPECT_TRUE(mock->timelineData(id).empty());
    ASSERT_TRUE(mock->reset());
}

// Building the request does not open the part file, so it succeeds for a missing path. Sending
// then fails in the network domain with CannotReadBodyFile. No progress callback is passed.
TEST_F(OperationsTest, UploadOfAMissingPartFileFailsOnTheWay) {
    ZVRecord r;
    r.resource_uri = QStringLiteral("/api/record/42/");
    Waiter<std::optional<ZVUrlRequest>> wr;
    service->createUploadRecordRequest(r, "/nonexistent/part_0_0_9.dat", 10,
                                       [&wr](const auto &req) { wr.set(valueOf(req)); });
    auto req = wr.get();
    ASSERT_TRUE(req);
    Waiter<ZVServiceError> ws;
    service->sendUploadRequest(*req, {}, [&ws](const auto &r) { ws.set(errorOf(r)); });
    ZVServiceError e = ws.get();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->domain, kZVNetworkErrorDomain);
    EXPECT_EQ(e->code, ZVNetworkErrorCannotReadBodyFile);
}

TEST_F(OperationsTest, CancelledUploadReportsCancelled) {
    // The timeline route hangs, so the answer never comes and only cancelling can end the request.
    addRoute(QJsonObject{{"path", "/api/sync/timeline/"}, {"hang", true}});
    QTemporaryDir dir;
    const QString part = dir.filePath("part_0_0_99.dat");
    writeDataFile(part, 100);
    ZVRecord r;
    r.resource_uri = QStringLiteral("/api/record/42/");
    Waiter<std::optional<ZVUrlRequest>> wr;
    service->createUploadRecordRequest(r, part, 100, [&wr](const auto &req) { wr.set(valueOf(req)); });
    auto req = wr.get();
    ASSERT_TRUE(req);
    // Shared so the progress callback, which may run on another thread, keeps the waiter alive.
    auto sent = std::make_shared<Waiter<bool>>();
    Waiter<std::pair<ZVUploadResult, ZVServiceError>> ws;
    auto task = service->sendUploadRequest(
        *req,
        [sent](int64_t done, int64_t total) {
            // Requires total > 0 so that a 0-of-0 report does not count as the body being out.
            if (total > 0 && done == total)
                sent->set(true);
        },
        [&ws](const auto &r) {
            ws.set({r ? *r : ZVUploadResult{}, errorOf(r)});
        });
    ASSERT_TRUE(task);
    sent->get();  // the body is out; the mock holds the answer back
    task->cancel();
    auto [result, e] = ws.get();
    // A cancelled upload carries no HTTP status; the result stays default with status 0.
    EXPECT_EQ(result.statusCode, 0);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->domain, kZVNetworkErrorDomain);
    EXPECT_EQ(e->code, ZVNetworkErrorCancelled);
    ASSERT_TRUE(mock->reset());
}

// With no version header, the app counts as compatible. "1.2.3" is incompatible. "4.2.0", the
// version the client sends, is compatible. No case is an error; a failed result reads as false.
TEST_F(OperationsTest, CompatibilityCheck) {
    struct Case {
        QJsonValue header;
        bool compatible;
    };
    for (const Case &c : {Case{QJsonValue(), true}, Case{"1.2.3", false}, Case{"4.2.0", true}}) {
        setState(QJsonObject{{"users", QJsonArray{coach}}, {"api_version_header", c.header}});
        Waiter<std::pair<bool, ZVServiceError>> w;
        service->isAppCompatible([&w](const auto &r) { w.set({r && *r, errorOf(r)}); });
        auto [ok, e] = w.get();
        EXPECT_FALSE(e);
        EXPECT_EQ(ok, c.compatible);
    }
}
