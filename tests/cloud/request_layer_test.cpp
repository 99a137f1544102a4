// The request layer against the mock cloud: signing, Basic authorization, status mapping,
// transport failures, network time and query encoding.

#include "tests/cloud/CloudTestSupport.h"

#include "zvservices/cloud/ZVNetworkTime.h"
#include "zvservices/foundation/ZVCredentialManager.h"

#include <QTemporaryDir>

#include <QDateTime>
#include <QTimeZone>
#include <QUrlQuery>

#include <thread>

using namespace zvservices;
using namespace zvtest;

namespace {

// Returns an empty object for an empty log, so field lookups read as null or false instead of
// failing.
QJsonObject lastEntry(const QJsonArray &log) { return log.isEmpty() ? QJsonObject{} : log.last().toObject(); }

// A local port with nothing listening on it.
std::string closedPortUrl(const std::string &path) { return "http://127.0.0.1:9" + path; }

}  // namespace

// Sign-in must reach /api/account/ with valid Basic auth and a valid signature. It also carries
// the API key, version 4.2.0, a JSON Accept header, and a 40-character signature.
TEST_F(CloudTest, SignInCarriesBasicAuthAndAValidSignature) {
    Waiter<std::pair<std::optional<ZVUser>, ZVServiceError>> w;
    service->authenticate(QStringLiteral("coach@example.org"), QStringLiteral("s3cret pw"), [&w](const auto &r) {
        w.set({valueOf(r), errorOf(r)});
    });
    auto [u, e] = w.get();
    ASSERT_FALSE(e) << e->message;
    ASSERT_TRUE(u);
    EXPECT_EQ(u->identifier, 1);
    EXPECT_EQ(u->username, QStringLiteral("coach@example.org"));

    QJsonObject entry = lastEntry(log());
    EXPECT_EQ(entry["path"].toString(), QStringLiteral("/api/account/"));
    EXPECT_TRUE(entry["auth_ok"].toBool());
    EXPECT_TRUE(entry["signature_ok"].toBool());
    QJsonObject headers = entry["headers"].toObject();
    EXPECT_EQ(headers["X-ZORVAPIKEY"].toString(), QString::fromLatin1(zvconfig::kApiKey));
    EXPECT_EQ(headers["X-ZORVAPIVERSION"].toString(), QStringLiteral("4.2.0"));
    EXPECT_EQ(headers["Accept"].toString(), QStringLiteral("application/json"));
    EXPECT_EQ(headers["X-ZORVAPISIGNATURE"].toString().size(), 40);
}

// A wrong password gives Unauthorized in the service domain. ZVIsUnauthorizedError holds only for
// that domain: code 2 in the network domain or another domain, and no error at all, are not
// unauthorized.
TEST_F(CloudTest, RefusedCredentialsGiveUnauthorized) {
    Waiter<ZVServiceError> w;
    service->authenticate(QStringLiteral("coach@example.org"), QStringLiteral("wrong"),
                          [&w](const auto &r) { w.set(errorOf(r)); });
    ZVServiceError e = w.get();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->domain, kZVServiceErrorDomain);
    EXPECT_EQ(e->code, ZVServiceErrorUnauthorized);
    EXPECT_EQ(e->message, "Unauthorized");
    EXPECT_TRUE(ZVIsUnauthorizedError(e));
    EXPECT_FALSE(ZVIsUnauthorizedError(zvapiusb::ZvError{kZVNetworkErrorDomain, 2, "other"}));
    EXPECT_FALSE(ZVIsUnauthorizedError(zvapiusb::ZvError{"kZorvalinDeviceErrorDomain", 2, "other"}));
    EXPECT_FALSE(ZVIsUnauthorizedError(std::nullopt));
}

// A session keeps the domain of its last upload failure beside the code, so that a code 2 of
// another domain is never taken for the cloud's Unauthorized.
TEST(Unauthorized, SessionsKeepTheDomainOfTheirUploadFailure) {
    // The first row is the cloud's own Unauthorized. The others use code 2 in other domains, or a
    // plain 500 service error.
    const struct {
        zvapiusb::ZvError error;
        bool unauthorized;
    } rows[] = {
        {ZVService::createUnauthorizedError(), true},
        {zvapiusb::ZvError{"com.drelmontlabs.sessionsyncher", 2, "other"}, false},
        {zvapiusb::ZvError{kZVNetworkErrorDomain, 2, "other"}, false},
        {zvapiusb::ZvError{kZVServiceErrorDomain, 500, "Error: Internal Server Error, "}, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.error.description());
        ZVSession session;
        session.setSyncError(QStringLiteral("Failed Syncing."), row.error);
        // The check runs on a copy, so the copy constructor must carry the error's domain, code
        // and text.
        const ZVSession copy(session);
        EXPECT_EQ(copy.syncErrorDomain(), QString::fromStdString(row.error.domain));
        EXPECT_EQ(copy.syncErrorCode(), row.error.code);
        EXPECT_EQ(copy.syncErrorInformation(), QStringLiteral("Failed Syncing."));
        EXPECT_EQ(ZVIsUnauthorizedError(copy), row.unauthorized);
    }
    // A session with no sync error is never unauthorized.
    EXPECT_FALSE(ZVIsUnauthorizedError(ZVSession{}));
}

// Each case maps one status and body. 199 is an error with its own code. 200 and 204 with an empty
// body are NoData. Any body with 200 to 399 succeeds. 4xx and 5xx become "Error: <reason>, <body>"
// with the status as code, except 401. Handlers run on neither the main nor the network thread.
TEST_F(CloudTest, StatusMapping) {
    struct Case {
        int status;
        const char *body;
        int64_t code;         // 0: success
        const char *message;  // expected message (when an error)
    };
    const Case cases[] = {
        {199, "", 199, "Error: Informational, "},
        {200, "", ZVServiceErrorNoData, "No data returned from server"},
        {204, "", ZVServiceErrorNoData, "No data returned from server"},
        {200, "{}", 0, ""},
        {399, "kept", 0, ""},
        {400, "bad field", 400, "Error: Bad Request, bad field"},
        {401, "", ZVServiceErrorUnauthorized, "Unauthorized"},
        {404, "nothing here", 404, "Error: Not Found, nothing here"},
        {500, "{\"detail\": \"boom\"}", 500, "Error: Internal Server Error, {\"detail\": \"boom\"}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        // "times": 1 makes each route answer once, so the cases do not leak into one another.
        addRoute(QJsonObject{{"path", "/api/team/"}, {"status", c.status}, {"body", c.body}, {"times", 1}});
        Outcome o = send(QStringLiteral("team"));
        EXPECT_FALSE(o.onMainThread);
        EXPECT_FALSE(o.onNetworkThread);
        if (c.code == 0) {
            EXPECT_FALSE(o.error);
            EXPECT_EQ(o.body, QByteArray(c.body));
            continue;
        }
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->domain, kZVServiceErrorDomain);
        EXPECT_EQ(o.error->code, c.code);
        EXPECT_EQ(o.error->message, c.message);
        // On error, the body is not handed on, even when the server sent one.
        EXPECT_TRUE(o.body.isEmpty());
    }
}

TEST_F(CloudTest, TransportFailuresAreNeverUnauthorized) {
    // A 300 ms timeout makes the hung request give up quickly.
    service->setRequestTimeoutMs(300);
    struct Case {
        const char *name;
        QJsonObject route;  // empty: the server address points at a closed port
        int64_t code;
    };
    const Case cases[] = {
        {"dropped", QJsonObject{{"path", "/api/team/"}, {"drop", true}}, ZVNetworkErrorConnectionLost},
        {"hung", QJsonObject{{"path", "/api/team/"}, {"hang", true}}, ZVNetworkErrorTimedOut},
        {"refused", QJsonObject{}, ZVNetworkErrorCannotConnectToHost},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The reset clears the previous case's route and log, and the server URL is restored
        // because the refused case points it elsewhere.
        ASSERT_TRUE(mock->reset());
        prefs->serverUrl = QString::fromStdString(mock->serverUrl());
        if (c.route.isEmpty())
            prefs->serverUrl = QString::fromStdString(closedPortUrl("/api/"));
        else
            addRoute(c.route);
        Outcome o = send(QStringLiteral("team"));
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->domain, kZVNetworkErrorDomain);
        EXPECT_EQ(o.error->code, c.code);
        // Transport failures use negative codes, so they can never equal an HTTP status or the
        // service's Unauthorized.
        EXPECT_LT(o.error->code, 0);
        EXPECT_FALSE(ZVIsUnauthorizedError(o.error));
    }
    ASSERT_TRUE(mock->reset());
}

// How a request that got no HTTP answer is named. Qt's unknown network error means a lost
// connection once the request was on one (a peer resetting it mid-body gives this or a closed
// connection, by chance), and the network gone only when nothing could be sent.
TEST(NetworkErrors, ALostConnectionIsNeverTakenForOffline) {
    const struct {
        const char *name;
        QNetworkReply::NetworkError qt;
        bool partlySent;
        int64_t code;
    } rows[] = {
        {"reset while sending, unknown error", QNetworkReply::UnknownNetworkError, true, ZVNetworkErrorConnectionLost},
        {"reset while sending, closed", QNetworkReply::RemoteHostClosedError, true, ZVNetworkErrorConnectionLost},
        {"closed before anything was sent", QNetworkReply::RemoteHostClosedError, false, ZVNetworkErrorConnectionLost},
        {"no route to the server", QNetworkReply::UnknownNetworkError, false, ZVNetworkErrorNotConnectedToInternet},
        {"off the network", QNetworkReply::TemporaryNetworkFailureError, false, ZVNetworkErrorNotConnectedToInternet},
        {"network session failed", QNetworkReply::NetworkSessionFailedError, true,
         ZVNetworkErrorNotConnectedToInternet},
        {"refused", QNetworkReply::ConnectionRefusedError, false, ZVNetworkErrorCannotConnectToHost},
        {"unknown host", QNetworkReply::HostNotFoundError, false, ZVNetworkErrorCannotFindHost},
        {"time-out", QNetworkReply::TimeoutError, true, ZVNetworkErrorTimedOut},
        {"certificate", QNetworkReply::SslHandshakeFailedError, false, ZVNetworkErrorServerCertificateUntrusted},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ZVHttpResponse r;
        r.networkError = row.qt;
        r.partlySent = row.partlySent;
        // The mapping depends on both Qt's error and whether any of the request went out.
        // UnknownNetworkError means ConnectionLost if partly sent, else offline.
        // RemoteHostClosedError is always ConnectionLost. NetworkSessionFailedError is offline
        // even when partly sent.
        const zvapiusb::ZvError e = ZVNetworkErrorFor(r);
        EXPECT_EQ(e.domain, kZVNetworkErrorDomain);
        EXPECT_EQ(e.code, row.code);
        if (row.code == ZVNetworkErrorConnectionLost) {
            EXPECT_EQ(e.message, "The network connection was lost");
        } else if (row.code == ZVNetworkErrorNotConnectedToInternet) {
            EXPECT_EQ(e.message, "The Internet connection appears to be offline");
        }
    }
}

// The client sends nothing to a server address that is not allowed (plain http to another
// machine): the password would travel in the clear. Each road out says why, unsent.
TEST_F(CloudTest, NothingIsSentToAPlainHttpServerOfAnotherMachine) {
    // The host name cannot resolve, yet the error is BadRequest with the refusal message, not
    // CannotFindHost. The address is refused before any lookup, and the handler still runs off the
    // main thread.
    prefs->serverUrl = QStringLiteral("http://zv-no-such-host.invalid/api/");
    const Outcome o = send(QStringLiteral("team"));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->domain, kZVServiceErrorDomain);
    EXPECT_EQ(o.error->code, ZVServiceErrorBadRequest);
    EXPECT_EQ(o.error->message, "The server address is refused: plain http to another machine");
    EXPECT_FALSE(o.onMainThread);

    Waiter<ZVServiceError> compatible;
    service->isAppCompatible([&compatible](const auto &r) { compatible.set(errorOf(r)); });
    const ZVServiceError c = compatible.get();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->code, ZVServiceErrorBadRequest);

    // The upload's body file does not exist. Getting BadRequest rather than CannotReadBodyFile
    // shows the address is refused before the file is read.
    ZVUrlRequest upload = service->buildRequest(QStringLiteral("sync/timeline/42"), "POST", QString(), QString());
    upload.bodyFile = ZVFileRange{QStringLiteral("/nonexistent"), 0, 1};
    Waiter<ZVServiceError> uploaded;
    ASSERT_TRUE(service->sendUploadRequest(upload, {}, [&uploaded](const auto &r) { uploaded.set(errorOf(r)); }));
    const ZVServiceError u = uploaded.get();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->code, ZVServiceErrorBadRequest);

    // The mock cloud on this machine is reached over plain http, as every test does.
    prefs->serverUrl = QString::fromStdString(mock->serverUrl());
    EXPECT_FALSE(send(QStringLiteral("team")).error);
}

// A request made while the keyring is still being asked for the stored password waits for the
// answer: sent without the password, the cloud would refuse it and the user would be signed out.
TEST_F(CloudTest, RequestsWaitForTheStoredPassword) {
    // A temporary XDG_CONFIG_HOME keeps the credential manager's files out of the real
    // configuration. The old value is restored at the end.
    QTemporaryDir home;
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    auto secrets = std::make_shared<ZVMemorySecretStore>();
    {
        // The first manager saves the password into the shared in-memory store and then goes out
        // of scope, so the second must read it back.
        ZVCredentialManager first(secrets);
        ASSERT_TRUE(first.saveCredential(*creds->user.get(), QStringLiteral("s3cret pw")));
    }
    secrets->hold();  // the keyring is slow to answer at start
    auto account = std::make_shared<ZVCredentialManager>(secrets);
    service->setCredentialMgr(account);
    auto w = std::make_shared<Waiter<ZVServiceError>>();
    service->getTeams([w](const auto &r) { w->set(errorOf(r)); });
    QThread::msleep(200);  // a request sent now would have reached the mock
    // Nothing may reach the mock while the password is still being looked up.
    EXPECT_TRUE(log().isEmpty());
    secrets->release();
    ZVServiceError e = w->get();
    EXPECT_FALSE(e) << e->description();
    EXPECT_FALSE(log().isEmpty());
    // Every request sent after release must carry credentials the mock accepts.
    for (const auto &v : log())
        EXPECT_TRUE(v.toObject()["auth_ok"].toBool());
    if (oldConfig.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", oldConfig);
}

TEST_F(CloudTest, UntrustedCertificateIsRefused) {
    // The mock's TLS address presents a certificate the client does not trust, so the handshake
    // fails with ServerCertificateUntrusted and the mock logs nothing.
    prefs->serverUrl = QString::fromStdString(mock->tlsBaseUrl() + "/api/");
    Outcome o = send(QStringLiteral("team"));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->domain, kZVNetworkErrorDomain);
    EXPECT_EQ(o.error->code, ZVNetworkErrorServerCertificateUntrusted);
    EXPECT_FALSE(ZVIsUnauthorizedError(o.error));
    EXPECT_TRUE(log().isEmpty());  // nothing got past the handshake
}

TEST_F(CloudTest, SignsWithNetworkTimeWhenTheTimeHostAnswers) {
    // The time host's Date is used for signing: 06 Nov 1994 08:49:37 UTC is 784111777 seconds
    // since the epoch, which must be the timestamp header.
    addRoute(QJsonObject{{"path", "/time/"}, {"date", "Sun, 06 Nov 1994 08:49:37 GMT"}});
    Outcome o = send(QStringLiteral("team"));
    EXPECT_FALSE(o.error);
    QJsonObject entry = lastEntry(log());
    EXPECT_TRUE(entry["signature_ok"].toBool());
    EXPECT_EQ(entry["headers"].toObject()["X-ZORVTIMESTAMP"].toString(), QStringLiteral("784111777"));
}

TEST_F(CloudTest, SignsWithTheLocalClockWhenNetworkTimeIsUnusable) {
    // A 300 ms limit keeps the hanging time host from slowing the test. On each failure the local
    // clock must be used, and the request still succeeds.
    ZVNetworkTime::setTimeoutMs(300);
    struct Case {
        const char *name;
        std::string timeHost;
        QJsonObject route;
    };
    const Case cases[] = {
        {"time host down", closedPortUrl("/time/"), {}},
        {"garbled Date", mock->timeHostUrl(), QJsonObject{{"path", "/time/"}, {"date", "yesterday-ish"}}},
        {"no Date", mock->timeHostUrl(), QJsonObject{{"path", "/time/"}, {"date", false}}},
        {"time host hangs", mock->timeHostUrl(), QJsonObject{{"path", "/time/"}, {"hang", true}}},
        {"time host with an untrusted certificate", mock->tlsBaseUrl() + "/time/", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(mock->reset());
        ::setenv("ZV_TIME_HOST_URL", c.timeHost.c_str(), 1);
        if (!c.route.isEmpty())
            addRoute(c.route);
        // The timestamp must fall between the clock readings taken before and after the send,
        // proving it is the local clock.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        Outcome o = send(QStringLiteral("team"));
        const qint64 after = QDateTime::currentSecsSinceEpoch();
        EXPECT_FALSE(o.error) << (o.error ? o.error->message : "");
        QJsonObject api;
        // The loop keeps the last logged entry, the team request, since a time-host request is
        // made before it is signed.
        for (const auto &v : log())
            api = v.toObject();
        EXPECT_TRUE(api["signature_ok"].toBool());
        const qint64 stamp = api["headers"].toObject()["X-ZORVTIMESTAMP"].toString().toLongLong();
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
    }
    ASSERT_TRUE(mock->reset());
}

// Waiting for network time: a thread of the caller's own waits and gets the time host's date;
// the main thread and the pool's workers are refused at once. (A worker that waited needed
// another free worker for the answer: with every worker waiting, none ever came.)
TEST_F(CloudTest, SynchronousNetworkTimeWaitsOnlyWhereAnAnswerCanCome) {
    // The time host answers with a fixed date, so the thread of the test's own must return exactly
    // that instant.
    addRoute(QJsonObject{{"path", "/time/"}, {"date", "Sun, 06 Nov 1994 08:49:37 GMT"}});
    std::optional<zvapiusb::ZvResult<QDateTime>> own;
    std::thread([&own] { own = ZVNetworkTime::getNetworkDate(); }).join();
    ASSERT_TRUE(own && own->ok()) << (own ? own->error().description() : "");
    EXPECT_EQ(**own, QDateTime(QDate(1994, 11, 6), QTime(8, 49, 37), QTimeZone::utc()));

    // On the main thread the call refuses at once with WouldBlock instead of waiting.
    const auto onMain = ZVNetworkTime::getNetworkDate();
    ASSERT_FALSE(onMain.ok());
    EXPECT_EQ(onMain.error().code, ZVServiceErrorWouldBlock);

    // One task per worker fills the whole pool, so every worker asks while none is free.
    const int workers = ZVNetworkThread::instance().maxWorkerCount();
    auto started = std::make_shared<std::atomic<int>>(0);
    auto refused = std::make_shared<std::atomic<int>>(0);
    auto finished = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<Waiter<bool>>();
    for (int i = 0; i < workers; ++i) {
        ZVNetworkThread::instance().runOnWorker([=] {
            ++*started;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Each worker waits until all have started, or 10 s have passed, before asking, so the
            // pool is full when the call is made.
            while (*started < workers && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // until the whole pool is busy
            const auto r = ZVNetworkTime::getNetworkDate();
            if (!r.ok() && r.error().code == ZVServiceErrorWouldBlock)
                ++*refused;
            if (++*finished == workers)
                done->set(true);
        });
    }
    // Every worker must have started and been refused with WouldBlock.
    EXPECT_TRUE(done->get());
    EXPECT_EQ(started->load(), workers);
    EXPECT_EQ(refused->load(), workers);

    // Unreachable or dateless time hosts fail with the reason.
    ZVNetworkTime::setTimeoutMs(300);
    ASSERT_TRUE(mock->reset());
    // The time host answers without a Date header: BadServerResponse. Then it points at a closed
    // port: CannotConnectToHost in the network domain.
    addRoute(QJsonObject{{"path", "/time/"}, {"date", false}});
    std::thread([&own] { own = ZVNetworkTime::getNetworkDate(); }).join();
    ASSERT_FALSE(own->ok());
    EXPECT_EQ(own->error().code, ZVNetworkErrorBadServerResponse);
    ::setenv("ZV_TIME_HOST_URL", closedPortUrl("/time/").c_str(), 1);
    std::thread([&own] { own = ZVNetworkTime::getNetworkDate(); }).join();
    ASSERT_FALSE(own->ok());
    EXPECT_EQ(own->error().domain, kZVNetworkErrorDomain);
    EXPECT_EQ(own->error().code, ZVNetworkErrorCannotConnectToHost);
    ASSERT_TRUE(mock->reset());
}

TEST(NetworkTime, ParsesOnlyTheFixedHttpDateForm) {
    auto at = [](int y, int mo, int d, int h, int mi, int s) {
        return QDateTime(QDate(y, mo, d), QTime(h, mi, s), QTimeZone::utc());
    };
    // A trailing "GMT" or "+0000" is accepted. Other day and date layouts, a missing zone, another
    // zone, day 32, an unknown month, hour 25, empty text and garbage all fail.
    EXPECT_EQ(ZVNetworkTime::parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), at(1994, 11, 6, 8, 49, 37));
    EXPECT_EQ(ZVNetworkTime::parseHttpDate("Mon, 14 Dec 2026 23:59:59 +0000"), at(2026, 12, 14, 23, 59, 59));
    for (const char *bad : {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", "Sun, 06 Nov 1994 08:49:37",
                            "Sun, 06 Nov 1994 08:49:37 PST", "Sun, 32 Nov 1994 08:49:37 GMT",
                            "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:00:00 GMT", "", "garbage"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ZVNetworkTime::parseHttpDate(bad));
    }
}

TEST(RequestForming, TimestampCutsTheFraction) {
    // 1700000000900 ms holds 900 ms past the second. The text is 1700000000, cut down rather than
    // rounded up, and the epoch itself gives "0".
    QDateTime d = QDateTime::fromMSecsSinceEpoch(1700000000900, QTimeZone::utc());
    EXPECT_EQ(ZVService::timestampText(d), QStringLiteral("1700000000"));
    EXPECT_EQ(ZVService::timestampText(QDateTime::fromMSecsSinceEpoch(0, QTimeZone::utc())), QStringLiteral("0"));
}

// Only set fields appear, in a fixed order: start__exact, start__gte, start__lte, end__exact,
// offset, limit, user__exact, device__exact, npages__exact.
TEST(RequestForming, RecordQueryEncodesEachValue) {
    ZVRecordFilter f;
    f.exact_device = QStringLiteral("ABC");
    f.limit = 500;
    f.greatherThanOrEqual_startTimestamp = zvapiusb::ZorvalinTime(256);
    EXPECT_EQ(ZVService::buildStringRecordFilter(f), QStringLiteral("start__gte=256&limit=500&device__exact=ABC"));

    ZVRecordFilter all;
    all.exact_startTimestamp = zvapiusb::ZorvalinTime(1);
    all.greatherThanOrEqual_startTimestamp = zvapiusb::ZorvalinTime(2);
    all.lessThanOrEqual_startTimestamp = zvapiusb::ZorvalinTime(3);
    all.exact_endTimestamp = zvapiusb::ZorvalinTime(4);
    all.offset = 5;
    all.limit = 6;
    all.exact_userUri = QStringLiteral("7");
    // Letters, digits, '-', '_', '.' and '~' pass unescaped.
    all.exact_device = QStringLiteral("ZV-0001_a.b~c");
    all.exact_npages = 9;
    EXPECT_EQ(ZVService::buildStringRecordFilter(all),
              QStringLiteral("start__exact=1&start__gte=2&start__lte=3&end__exact=4&offset=5&limit=6"
                             "&user__exact=7&device__exact=ZV-0001_a.b~c&npages__exact=9"));

    ZVRecordFilter hostile;
    // '&', '=', '#', '%', space and '+' are percent-encoded, so the serial cannot add its own
    // limit parameter or cut the query. An empty filter gives an empty string.
    hostile.exact_device = QStringLiteral("A&limit=1#x%2 y+z");
    EXPECT_EQ(ZVService::buildStringRecordFilter(hostile),
              QStringLiteral("device__exact=A%26limit%3D1%23x%252%20y%2Bz"));
    EXPECT_EQ(ZVService::buildStringRecordFilter(ZVRecordFilter{}), QString());
}

TEST_F(CloudTest, HostileSerialReachesTheCloudIntactAndSigned) {
    // The hostile serial goes through a real search. The mock must decode exactly the same serial,
    // see no separate limit item, and find the signature valid.
    const QString serial = QStringLiteral("A&limit=1#x%2 y+z");
    ZVRecordFilter f;
    f.exact_device = serial;
    Waiter<ZVServiceError> w;
    service->getRecordsByFilter(f, [&w](const auto &r) { w.set(errorOf(r)); });
    EXPECT_FALSE(w.get());
    QJsonObject entry = lastEntry(log());
    EXPECT_TRUE(entry["signature_ok"].toBool());
    const QString path = entry["path"].toString();
    QUrlQuery q(QUrl(path).query());
    EXPECT_EQ(q.queryItemValue("device__exact", QUrl::FullyDecoded), serial);
    EXPECT_FALSE(q.hasQueryItem("limit"));
}

TEST_F(CloudTest, EmptyQueryKeepsTheQuestionMark) {
    // An empty, not null, query still adds '?', giving "/api/record/?", and the signature covers
    // that form.
    Outcome o = send(QStringLiteral("record"), "GET", QString(""));
    EXPECT_FALSE(o.error);
    QJsonObject entry = lastEntry(log());
    EXPECT_EQ(entry["path"].toString(), QStringLiteral("/api/record/?"));
    EXPECT_TRUE(entry["signature_ok"].toBool());
}

TEST(RequestForming, LoggedHeadersHideCredentials) {
    ZVUrlRequest r;
    // The masked text must hide the Authorization value, the base64 credentials and the API key,
    // and keep harmless values such as the timestamp.
    ZVService::setBasicAuth(QStringLiteral("coach"), QStringLiteral("hunter2"), r);
    r.setHeader("X-ZORVAPIKEY", zvconfig::kApiKey);
    r.setHeader("X-ZORVTIMESTAMP", "123");
    const QString text = ZVService::maskedHeaders(r.headers);
    EXPECT_FALSE(text.contains(QString::fromLatin1(r.header("Authorization"))));
    EXPECT_FALSE(text.contains(QString::fromLatin1(QByteArray("coach:hunter2").toBase64())));
    EXPECT_FALSE(text.contains(QString::fromLatin1(zvconfig::kApiKey)));
    EXPECT_TRUE(text.contains(QStringLiteral("123")));
}

TEST(RequestForming, MissingCredentialsAreWrittenAsNull) {
    ZVUrlRequest r;
    // A null user and password are written as "(null):(null)" before base64, not left out.
    ZVService::setBasicAuth(QString(), QString(), r);
    EXPECT_EQ(r.header("Authorization"), "Basic " + QByteArray("(null):(null)").toBase64());
}

// Every operation, started from the main thread: nothing of the request is built or signed on
// it (the account and settings stores would have been read there), and no handler runs on it
// or on the network thread.
TEST_F(CloudTest, NothingIsBuiltOrSignedOnTheMainThread) {
    // Every operation is started from the main thread, as the test requires.
    ASSERT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
    setCoachAndRecord42();
    // Six operations are started below, and each calls finish once.
    const int kOps = 6;
    auto threadsOk = std::make_shared<std::atomic<int>>(0);
    Waiter<int> done;
    auto count = std::make_shared<std::atomic<int>>(0);
    // Counts the handlers that run neither on the main thread nor on the network thread. The sixth
    // completion releases the wait.
    auto finish = [threadsOk, count, &done] {
        if (QThread::currentThread() != QCoreApplication::instance()->thread() &&
            !ZVNetworkThread::instance().isNetworkThread())
            ++*threadsOk;
        if (++*count == kOps)
            done.set(kOps);
    };
    service->authenticate("coach@example.org", "s3cret pw", [finish](auto &) { finish(); });
    service->getAthletes([finish](auto &) { finish(); });
    service->getTeams([finish](auto &) { finish(); });
    service->getRecordsByFilter(ZVRecordFilter{}, [finish](auto &) { finish(); });
    ZVRecord record;
    record.startTimestamp = zvapiusb::ZorvalinTime(512);
    record.device = QStringLiteral("/api/device/ABC/");
    record.userUri = QStringLiteral("/api/user/1/");
    service->createRecord(record, [finish](auto &) { finish(); });
    ZVRecord existing;
    existing.resource_uri = QStringLiteral("/api/record/42/");
    service->createUploadRecordRequest(existing, QStringLiteral("/tmp/part_0_0_9.dat"), 10,
                                       [finish](auto &) { finish(); });
    done.get();
    EXPECT_EQ(threadsOk->load(), kOps);
    // Both stores must have been read, and never from the main thread.
    EXPECT_GT(creds->threads.count(), 0u);
    EXPECT_GT(prefs->threads.count(), 0u);
    EXPECT_FALSE(creds->threads.touchedMainThread());
    EXPECT_FALSE(prefs->threads.touchedMainThread());
    // Each request the operations sent must carry a valid signature. The path is printed when one
    // does not.
    for (const auto &v : log())
        EXPECT_TRUE(v.toObject()["signature_ok"].toBool()) << v.toObject()["path"].toString().toStdString();
}
