// Where requests may go: every address, a redirect's target included, passes the address rule
// (https, or plain http only to this machine) before anything is sent to it; a request that
// carries credentials follows a redirect only within its own origin; a refused address is said,
// never replaced by another.

#include "tests/cloud/CloudTestSupport.h"

#include "zvservices/cloud/ZVNetworkTime.h"
#include "zvservices/foundation/ZVPreferencesManager.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

using namespace zvservices;
using namespace zvtest;

namespace {

// A plain-http address of another machine (TEST-NET-1: nothing answers there). A request that
// went there would end in a connection failure or a time-out, never in the refusal.
constexpr char kOtherMachine[] = "http://192.0.2.1:9";

// The requests a mock received whose path starts with prefix.
std::vector<QJsonObject> requestsTo(MockCloud &cloud, const QString &prefix) {
    std::vector<QJsonObject> out;
    for (const auto &v : parseArray(cloud.requestLog())) {
        if (v.toObject()["path"].toString().startsWith(prefix))
            out.push_back(v.toObject());
    }
    return out;
}

class AddressRule : public CloudTest {
protected:
    static MockCloud *other;  // a second server on this machine: another origin

    static void SetUpTestSuite() {
        CloudTest::SetUpTestSuite();
        if (!other) {
            other = new MockCloud(zvconfig::kApiKey, zvconfig::kApiSecret);
            ASSERT_TRUE(other->ok()) << "the second mock cloud did not start";
        }
    }
    static void TearDownTestSuite() {
        delete other;
        other = nullptr;
        CloudTest::TearDownTestSuite();
    }
    void SetUp() override {
        CloudTest::SetUp();
        ASSERT_TRUE(other->reset());
        ASSERT_TRUE(other->setState(json(QJsonObject{{"users", QJsonArray{coach}}})));
        service->setRequestTimeoutMs(3000);  // a request that did go to the other machine fails soon
    }
    void redirect(const QString &path, const std::string &location) {
        addRoute(QJsonObject{{"path", path},
                             {"status", 307},
                             {"headers", QJsonObject{{"Location", QString::fromStdString(location)}}},
                             {"times", 1}});
    }
};

MockCloud *AddressRule::other = nullptr;

}  // namespace

// A signed request (Basic authorization and the signature headers) follows a redirect only to
// its own origin: scheme, host and port. Any other target is refused before anything is sent
// there, with the reason, also one the address rule would allow (another server on this
// machine, https).
TEST_F(AddressRule, ASignedRequestFollowsARedirectOnlyWithinItsOrigin) {
    const std::string team = "/api/team/";
    const struct {
        const char *name;
        std::string location;
        const char *why;  // null: followed
    } rows[] = {
        {"plain http to another machine", kOtherMachine + team, "plain http to another machine"},
        {"another server on this machine", other->baseUrl() + team, "another server"},
        {"https of another origin", mock->tlsBaseUrl() + team, "another server"},
        {"the same origin", mock->baseUrl() + team, nullptr},
        {"the same origin, relative", team, nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(mock->reset());
        ASSERT_TRUE(other->reset());
        redirect(QStringLiteral("/api/team/"), row.location);
        const Outcome o = send(QStringLiteral("team"));
        EXPECT_FALSE(o.onMainThread);
        if (!row.why) {
            EXPECT_FALSE(o.error) << o.error->description();
            // The redirect, then the request where it pointed, credentials and signature kept.
            // (Qt now and then sends the first request twice on a kept-alive connection.)
            const auto asked = requests("GET", QStringLiteral("/api/team/"));
            ASSERT_GE(asked.size(), 2u);
            EXPECT_TRUE(asked.back()["auth_ok"].toBool());
            EXPECT_TRUE(asked.back()["signature_ok"].toBool());
            continue;
        }
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->domain, kZVServiceErrorDomain);
        EXPECT_EQ(o.error->code, ZVServiceErrorRedirectRefused) << o.error->description();
        EXPECT_TRUE(QString::fromStdString(o.error->message).startsWith("The redirect to ")) << o.error->message;
        EXPECT_TRUE(QString::fromStdString(o.error->message).contains(QLatin1String(row.why))) << o.error->message;
        EXPECT_FALSE(QString::fromStdString(o.error->message).contains(QLatin1String("/api/")))
            << "only the target's origin is named";
        EXPECT_FALSE(ZVIsUnauthorizedError(o.error));
        EXPECT_TRUE(requestsTo(*other, QStringLiteral("/")).empty()) << "nothing reached the other server";
    }
}

// An upload's body is not sent again to another origin either, and the upload fails with the
// refusal (the cloud lacks those bytes).
TEST_F(AddressRule, AnUploadIsNotSentOnToAnotherOrigin) {
    setCoachAndRecord42();
    QTemporaryDir dir;
    const QString file = dir.filePath("session_data.enc");
    writeDataFile(file, 2048);
    Waiter<std::optional<ZVUrlRequest>> built;
    ZVRecord record;
    record.resource_uri = QStringLiteral("/api/record/42/");
    service->createUploadRecordRequest(record, ZVFileRange{file, 0, 2048}, 2048,
                                       [&built](const auto &r) { built.set(valueOf(r)); });
    const std::optional<ZVUrlRequest> upload = built.get();
    ASSERT_TRUE(upload);
    redirect(QStringLiteral("/api/sync/timeline/42/"), other->serverUrl() + "sync/timeline/42/");
    Waiter<ZVServiceError> sent;
    service->sendUploadRequest(*upload, {}, [&sent](const auto &r) { sent.set(errorOf(r)); });
    const ZVServiceError e = sent.get();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, ZVServiceErrorRedirectRefused);
    EXPECT_TRUE(requestsTo(*other, QStringLiteral("/")).empty());
}

// A request without credentials (a firmware file, network time) may follow a redirect to
// another origin, but only to an address the rule allows; and its own address must pass the
// rule too. The network thread holds the rule for every caller.
TEST_F(AddressRule, EveryRequestOfTheNetworkThreadKeepsToTheRule) {
    const auto fetch = [](const std::string &url) {
        ZVUrlRequest request;
        request.url = QUrl(QString::fromStdString(url));
        request.timeoutMs = 3000;
        Waiter<ZVHttpResponse> w;
        ZVNetworkThread::instance().send(request, [&w](const ZVHttpResponse &r) { w.set(r); });
        return w.get();
    };

    redirect(QStringLiteral("/time/"), other->timeHostUrl());
    ZVHttpResponse followed = fetch(mock->timeHostUrl());
    EXPECT_EQ(followed.statusCode, 200);
    ASSERT_EQ(requestsTo(*other, QStringLiteral("/time/")).size(), 1u);
    EXPECT_FALSE(requestsTo(*other, QStringLiteral("/time/"))[0]["headers"].toObject().contains("Authorization"));

    redirect(QStringLiteral("/time/"), std::string(kOtherMachine) + "/time/");
    const ZVHttpResponse refused = fetch(mock->timeHostUrl());
    EXPECT_EQ(refused.statusCode, 0);
    EXPECT_TRUE(refused.redirectRefused);
    const zvapiusb::ZvError redirectError = ZVNetworkErrorFor(refused);
    EXPECT_EQ(redirectError.domain, kZVServiceErrorDomain);
    EXPECT_EQ(redirectError.code, ZVServiceErrorRedirectRefused);
    EXPECT_EQ(redirectError.message, "The redirect to http://192.0.2.1:9 is refused: plain http to another machine");

    const ZVHttpResponse unsent = fetch(std::string(kOtherMachine) + "/time/");
    EXPECT_TRUE(unsent.addressRefused);
    EXPECT_FALSE(unsent.partlySent);
    const zvapiusb::ZvError addressError = ZVNetworkErrorFor(unsent);
    EXPECT_EQ(addressError.domain, kZVServiceErrorDomain);
    EXPECT_EQ(addressError.code, ZVServiceErrorBadRequest);
    EXPECT_EQ(addressError.message, "The server address is refused: plain http to another machine");

    // Network time from such a host is not read: the reason is the outcome.
    ::setenv("ZV_TIME_HOST_URL", (std::string(kOtherMachine) + "/time/").c_str(), 1);
    std::optional<zvapiusb::ZvResult<QDateTime>> date;
    std::thread([&date] { date = ZVNetworkTime::getNetworkDate(); }).join();
    ASSERT_TRUE(date && !date->ok());
    EXPECT_EQ(date->error().code, ZVServiceErrorBadRequest);
}

// The network thread keeps to http and https by itself, whatever its caller checked: a local file
// address (which Qt would read on a GET and write on a PUT), ftp, data and a relative address are
// refused with the refused-address error, and nothing is read, written or connected to.
TEST_F(AddressRule, TheNetworkThreadSendsToNoOtherSchemeThanHttpAndHttps) {
    QTemporaryDir dir;
    const QString existing = dir.filePath("kept.txt");
    const QString absent = dir.filePath("absent.txt");
    {
        QFile f(existing);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("kept as it is");
    }
    // A listening socket on this machine: an ftp request that went out would connect to it.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const QString ftp = QStringLiteral("ftp://127.0.0.1:%1/kept.txt").arg(ntohs(address.sin_port));

    const struct {
        const char *name;
        QUrl url;
        QByteArray method;
        const char *why;
    } rows[] = {
        {"a local file read", QUrl::fromLocalFile(existing), "GET", "not an address with a host"},
        {"a local file written", QUrl::fromLocalFile(existing), "PUT", "not an address with a host"},
        {"a new local file written", QUrl::fromLocalFile(absent), "PUT", "not an address with a host"},
        {"a local file with a host", QUrl(QStringLiteral("file://localhost") + existing), "GET",
         "neither https nor http"},
        {"ftp", QUrl(ftp), "GET", "neither https nor http"},
        {"ftp, written", QUrl(ftp), "PUT", "neither https nor http"},
        {"data", QUrl(QStringLiteral("data:text/plain;base64,aGVsbG8=")), "GET", "not an address with a host"},
        {"a relative address", QUrl(QStringLiteral("api/record/")), "POST", "not an address with a host"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ZVUrlRequest request;
        request.url = row.url;
        request.method = row.method;
        request.body = "written over";
        request.timeoutMs = 3000;
        Waiter<ZVHttpResponse> answered;
        ZVNetworkThread::instance().send(request, [&answered](const ZVHttpResponse &r) { answered.set(r); });
        const ZVHttpResponse r = answered.get();
        EXPECT_TRUE(r.addressRefused);
        EXPECT_FALSE(r.partlySent);
        EXPECT_EQ(r.statusCode, 0);
        EXPECT_TRUE(r.body.isEmpty());
        const zvapiusb::ZvError e = ZVNetworkErrorFor(r);
        EXPECT_EQ(e.domain, kZVServiceErrorDomain);
        EXPECT_EQ(e.code, ZVServiceErrorBadRequest);
        EXPECT_EQ(e.message, std::string("The server address is refused: ") + row.why);
    }
    QFile kept(existing);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "kept as it is");
    EXPECT_FALSE(QFileInfo::exists(absent));
    EXPECT_LT(::accept(listener, nullptr, nullptr), 0);  // nobody connected
    ::close(listener);
}

// ZV_SERVER_URL naming a plain-http server of another machine is refused, not replaced by the
// stored (or built-in) address: nothing goes to any server, and the sign-in says why.
TEST_F(AddressRule, ARefusedServerOverrideSendsNothingAnywhere) {
    QTemporaryDir home;
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    auto settings = std::make_shared<ZVPreferencesManager>();
    settings->setServerUrl(QString::fromStdString(mock->serverUrl()));  // a stored address that would answer
    ASSERT_EQ(settings->getServerUrl(), QString::fromStdString(mock->serverUrl()));
    qputenv("ZV_SERVER_URL", QByteArray(kOtherMachine) + "/api/");
    service->setPrefMgr(settings);

    Waiter<ZVServiceError> signIn;
    service->authenticate(QStringLiteral("coach@example.org"), QStringLiteral("s3cret pw"),
                          [&signIn](const auto &r) { signIn.set(errorOf(r)); });
    const ZVServiceError e = signIn.get();
    Waiter<ZVServiceError> teams;
    service->getTeams([&teams](const auto &r) { teams.set(errorOf(r)); });
    const ZVServiceError t = teams.get();
    Waiter<ZVServiceError> records;
    service->getRecordsByFilter(ZVRecordFilter{}, [&records](const auto &r) { records.set(errorOf(r)); });
    const ZVServiceError r = records.get();

    qunsetenv("ZV_SERVER_URL");
    if (oldConfig.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", oldConfig);

    for (const ZVServiceError &error : {e, t, r}) {
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, kZVServiceErrorDomain);
        EXPECT_EQ(error->code, ZVServiceErrorBadRequest);
        EXPECT_EQ(error->message, "The server address is refused: plain http to another machine");
    }
    EXPECT_TRUE(log().isEmpty()) << "the stored address was used instead";
}
