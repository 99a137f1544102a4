/*
 * Client of the cloud's REST API. Each operation first hops to a pool worker through onWorker,
 * which waits until the stored password is known. It then builds a JSON request with Basic auth,
 * signs it with a timestamp taken from network time, sends it through the network thread, and
 * turns the body into model objects or into an error whose context names the operation. Requests
 * to refused addresses are answered on a worker without being sent. The credential and preference
 * managers are read back under a mutex, and defaults apply when either is absent. Uploads are
 * split in two: uploadRequest prepares and signs the request, and sendUploadRequest sends it with
 * progress.
 */
#include "zvservices/cloud/ZVService.h"
#include "zvservices/foundation/ZVSHA1.h"

#include "zvservices/cloud/ZVAnswerOnce.h"
#include "zvservices/cloud/ZVCloudLog.h"
#include "zvservices/cloud/ZVCloudSettings.h"
#include "zvservices/cloud/ZVNetworkTime.h"
#include "zvservices/foundation/ZVCredentialManagerProtocol.h"
#include "zvservices/foundation/ZVHelper.h"
#include "zvservices/foundation/ZVModelBuilder.h"
#include "zvservices/foundation/ZVPreferencesManager.h"
#include "zvservices/foundation/ZVPreferencesManagerProtocol.h"

#include <QFileInfo>
#include <QSet>
#include <QStringDecoder>

namespace zvservices {

namespace {

using zvapiusb::ZvError;
using zvapiusb::ZvResult;

// API version sent in the signing headers when no preferences manager is available.
constexpr char kDefaultApiVersion[] = "4.2.0";
// Name of the extra team that reduceTeams appends for athletes who belong to no kept team.
constexpr char kNoTeamName[] = "Athletes not part of any team";

ZvError makeError(const char *domain, int64_t code, const QString &message, const QString &context = QString()) {
    return ZVMakeServiceError(domain, code, message, context);
}

// Only the message text; the domain, code and context are dropped.
QString describe(const ZvError &e) { return QString::fromStdString(e.message); }

// The error with what was being done as its context, unless it says already.
ZvError inContext(const ZvError &e, const QString &what) {
    // An existing context is kept, so the innermost, most specific description of the failure wins
    // over outer ones.
    return e.context.empty() ? e.withContext(what.toStdString()) : e;
}

// The body as UTF-8 text, or "(null)" when it is not UTF-8.
QString utf8OrNull(const QByteArray &bytes) {
    // Stateless, so each call decodes from scratch. Any invalid byte sequence sets hasError, and
    // then the whole body is replaced by "(null)" instead of partly decoded text.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return QStringLiteral("(null)");
    return text;
}

bool isDecimalId(const QString &text) {
    // One to eighteen ASCII digits; any eighteen-digit number fits a signed 64-bit integer. An
    // empty string, a sign or a non-ASCII digit all fail.
    if (text.isEmpty() || text.size() > 18)
        return false;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

// A conversion failure of the model layer becomes the "unhandled exception" error; a body that
// is not JSON keeps the model layer's error.
ZvError conversionError(const ZvError &e, const char *what) {
    const std::string context = std::string("reading the ") + what + " the cloud sent";
    // Model-domain failures other than JSON syntax become the unhandled-exception error, with the
    // original kept inside it. JSON syntax errors and errors from other domains only gain the
    // context.
    if (e.domain == kZVModelErrorDomain && e.code != ZVModelErrorJsonSyntax) {
        ZVCloudLog::log(QStringLiteral("Unhandled exception occurred. Exception: %1. Stack:%2")
                            .arg(describe(e), QStringLiteral("(none)")));
        ZvError wrapped = ZVService::createErrorFromException(describe(e));
        return e.wrappedAs(wrapped.domain, wrapped.code, wrapped.message, context);
    }
    return e.withContext(context);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// set-up

std::shared_ptr<ZVService> ZVService::create() { return std::shared_ptr<ZVService>(new ZVService()); }

// Builds the service and stores both managers through the setters, so the same mutex guards them
// from the start.
std::shared_ptr<ZVService> ZVService::create(const std::shared_ptr<ZVCredentialManagerProtocol> &credentialMgr,
                                             const std::shared_ptr<ZVPreferencesManagerProtocol> &prefMgr) {
    auto service = create();
    service->setCredentialMgr(credentialMgr);
    service->setPrefMgr(prefMgr);
    return service;
}

std::shared_ptr<ZVCredentialManagerProtocol> ZVService::credentialMgr() const {
    // The lock covers only reading the stored pointer; callers get their own shared_ptr to use
    // after the lock is released, or null when the manager is gone.
    std::lock_guard<std::mutex> lock(mgrMutex_);
    return credentialMgr_.lock();
}

void ZVService::setCredentialMgr(const std::shared_ptr<ZVCredentialManagerProtocol> &mgr) {
    std::lock_guard<std::mutex> lock(mgrMutex_);
    credentialMgr_ = mgr;
}

std::shared_ptr<ZVPreferencesManagerProtocol> ZVService::prefMgr() const {
    std::lock_guard<std::mutex> lock(mgrMutex_);
    return prefMgr_.lock();
}

void ZVService::setPrefMgr(const std::shared_ptr<ZVPreferencesManagerProtocol> &mgr) {
    std::lock_guard<std::mutex> lock(mgrMutex_);
    prefMgr_ = mgr;
}

QString ZVService::serverUrl() const {
    // The preferences manager's server URL wins; without one the built-in default applies.
    if (auto prefs = prefMgr())
        return prefs->getServerUrl();
    return ZVPreferencesManager::defaultServerUrl();
}

QString ZVService::apiVersion() const {
    if (auto prefs = prefMgr())
        return prefs->getApiVersion();
    return QString::fromLatin1(kDefaultApiVersion);
}

template <class Handler, class Work>
void ZVService::onWorker(const ZVAnswerOnce<Handler> &answer, Work &&work) const {
    // A request built before the stored password is known would carry none, and the cloud's
    // refusal would sign the user out: wait for it (the keyring answers on its own thread).
    auto run = [step = zvAnsweringIfThrown(answer, std::forward<Work>(work))]() mutable {
        ZVNetworkThread::instance().runOnWorker(std::move(step));
    };
    // Without a credential manager there is nothing to wait for, so the work is posted at once.
    if (auto creds = credentialMgr())
        creds->whenPasswordKnown(std::move(run));
    else
        run();
}

// ---------------------------------------------------------------------------------------------
// errors

ZvError ZVService::createErrorFromException(const QString &what) { return ZVUnhandledExceptionError(what); }

ZvError ZVService::createUnauthorizedError() {
    return makeError(kZVServiceErrorDomain, ZVServiceErrorUnauthorized, QStringLiteral("Unauthorized"));
}

ZvError ZVService::createNoInternetError() {
    return makeError(kZVServiceErrorDomain, ZVServiceErrorNoInternet,
                     QStringLiteral("There seems to be no internet connection"));
}

ZvError ZVService::createNoDataError() {
    return makeError(kZVServiceErrorDomain, ZVServiceErrorNoData, QStringLiteral("No data returned from server"));
}

ZvError ZVService::createNetworkError(const ZVHttpResponse &r) { return ZVNetworkErrorFor(r); }

// Checked in this order: 0 gives the network error, 401 gives Unauthorized, any other status
// outside 200–399 gives a service error whose code is the status, and a success with an empty body
// gives NoData. For example, 404 with body {"x":1} gives code 404 and "Error: Not Found, {"x":1}",
// while 204 with no body gives NoData.
ZVServiceError ZVService::errorForResponse(const ZVHttpResponse &r) {
    if (r.statusCode == 0)
        return createNetworkError(r);
    if (r.statusCode == 401)
        return createUnauthorizedError();
    if (r.statusCode < 200 || r.statusCode > 399)
        return makeError(kZVServiceErrorDomain, r.statusCode,
                         QStringLiteral("Error: %1, %2").arg(reasonText(r.statusCode), utf8OrNull(r.body)));
    if (r.body.isEmpty())
        return createNoDataError();
    return std::nullopt;
}

ZVServiceError ZVService::refusedAddress(const ZVUrlRequest &request) {
    QString why;
    // isAllowedServerUrl writes its reason into why, which becomes the text of the refusal.
    if (ZVHelper::isAllowedServerUrl(request.url, &why))
        return std::nullopt;
    return makeError(kZVServiceErrorDomain, ZVServiceErrorBadRequest, ZVRefusedAddressText(why));
}

namespace {

// Answers a request that is not sent, later, on a worker of the pool, as a sent one would be.
template <class Handler>
bool refuseWhenAddressRefused(const ZVUrlRequest &request, const QString &what, const ZVAnswerOnce<Handler> &answer) {
    // A refused request is logged and answered on a worker, so the caller's handler never runs
    // inline inside the call that started the request.
    const ZVServiceError refused = ZVService::refusedAddress(request);
    if (!refused)
        return false;
    const ZvError e = inContext(*refused, what);
    ZVCloudLog::log(QStringLiteral("Request error:%1").arg(describe(e)));
    ZVNetworkThread::instance().runOnWorker([answer, e] { answer(e); });
    return true;
}

}  // namespace

QString ZVService::reasonText(int status) {
    // Named codes come first. Any other code is described by its hundreds class, and anything
    // outside 100–499 that is not named falls to "Server Error": 418 gives "Client Error", 599 and
    // 99 both give "Server Error".
    switch (status) {
    case 100:
        return QStringLiteral("Continue");
    case 101:
        return QStringLiteral("Switching Protocols");
    case 200:
        return QStringLiteral("OK");
    case 201:
        return QStringLiteral("Created");
    case 202:
        return QStringLiteral("Accepted");
    case 203:
        return QStringLiteral("Non-Authoritative Information");
    case 204:
        return QStringLiteral("No Content");
    case 205:
        return QStringLiteral("Reset Content");
    case 206:
        return QStringLiteral("Partial Content");
    case 300:
        return QStringLiteral("Multiple Choices");
    case 301:
        return QStringLiteral("Moved Permanently");
    case 302:
        return QStringLiteral("Found");
    case 303:
        return QStringLiteral("See Other");
    case 304:
        return QStringLiteral("Not Modified");
    case 307:
        return QStringLiteral("Temporary Redirect");
    case 308:
        return QStringLiteral("Permanent Redirect");
    case 400:
        return QStringLiteral("Bad Request");
    case 401:
        return QStringLiteral("Unauthorized");
    case 402:
        return QStringLiteral("Payment Required");
    case 403:
        return QStringLiteral("Forbidden");
    case 404:
        return QStringLiteral("Not Found");
    case 405:
        return QStringLiteral("Method Not Allowed");
    case 406:
        return QStringLiteral("Not Acceptable");
    case 408:
        return QStringLiteral("Request Timeout");
    case 409:
        return QStringLiteral("Conflict");
    case 410:
        return QStringLiteral("Gone");
    case 411:
        return QStringLiteral("Length Required");
    case 412:
        return QStringLiteral("Precondition Failed");
    case 413:
        return QStringLiteral("Content Too Large");
    case 414:
        return QStringLiteral("URI Too Long");
    case 415:
        return QStringLiteral("Unsupported Media Type");
    case 416:
        return QStringLiteral("Range Not Satisfiable");
    case 422:
        return QStringLiteral("Unprocessable Content");
    case 429:
        return QStringLiteral("Too Many Requests");
    case 500:
        return QStringLiteral("Internal Server Error");
    case 501:
        return QStringLiteral("Not Implemented");
    case 502:
        return QStringLiteral("Bad Gateway");
    case 503:
        return QStringLiteral("Service Unavailable");
    case 504:
        return QStringLiteral("Gateway Timeout");
    case 505:
        return QStringLiteral("HTTP Version Not Supported");
    case 507:
        return QStringLiteral("Insufficient Storage");
    default:
        break;
    }
    if (status >= 100 && status < 200)
        return QStringLiteral("Informational");
    if (status >= 200 && status < 300)
        return QStringLiteral("Success");
    if (status >= 300 && status < 400)
        return QStringLiteral("Redirection");
    if (status >= 400 && status < 500)
        return QStringLiteral("Client Error");
    return QStringLiteral("Server Error");
}

// ---------------------------------------------------------------------------------------------
// request forming and signing

QString ZVService::encodeQueryValue(const QString &value) {
    // '/' stays literal and other reserved characters are percent-encoded from UTF-8, so "a b/c"
    // becomes "a%20b/c" and "/api/bundle/1/" is unchanged.
    return QString::fromLatin1(value.toUtf8().toPercentEncoding("/"));
}

// 1999 ms after the epoch gives "1". Integer division truncates toward zero, so times before the
// epoch round up toward zero.
QString ZVService::timestampText(const QDateTime &date) {
    // Whole seconds, the fraction cut (not rounded).
    return QString::number(date.toMSecsSinceEpoch() / 1000);
}

ZVUrlRequest ZVService::buildRequest(const QString &path, const QByteArray &method, const QString &body,
                                     const QString &query) const {
    // Base URL, then path, then a slash, so "record" becomes base + "record/". A null query adds
    // no '?', but an empty non-null query leaves a bare '?'.
    QString text = serverUrl() + path + QLatin1Char('/');
    if (!query.isNull())
        text += QLatin1Char('?') + query;
    ZVUrlRequest request;
    request.url = QUrl::fromEncoded(text.toUtf8(), QUrl::TolerantMode);
    request.method = method;
    request.timeoutMs = requestTimeoutMs_;
    request.setHeader("Content-Type", "application/json");
    request.setHeader("Accept", "application/json");
    // An empty body leaves request.body untouched, so a GET carries none.
    if (!body.isEmpty())
        request.body = body.toUtf8();
    // Basic auth comes from the stored credentials; authenticate overwrites it afterwards with the
    // credentials being tried.
    setBasicAuthForRequest(request);
    return request;
}

void ZVService::setBasicAuthForRequest(ZVUrlRequest &request) const {
    QString username;
    QString password;
    if (auto creds = credentialMgr()) {
        username = creds->getUsername();
        password = creds->getPassword();
    }
    setBasicAuth(username, password, request);
}

void ZVService::setBasicAuth(const QString &username, const QString &password, ZVUrlRequest &request) {
    // Null strings are sent as the text "(null)", so a missing credential still produces a header.
    // An empty but non-null username, for example, gives ":" + password.
    const QString user = username.isNull() ? QStringLiteral("(null)") : username;
    const QString pass = password.isNull() ? QStringLiteral("(null)") : password;
    const QByteArray pair = QStringLiteral("%1:%2").arg(user, pass).toUtf8();
    request.setHeader("Authorization", "Basic " + pair.toBase64());
}

void ZVService::setApiKey(ZVUrlRequest &request, const QDateTime &date) const {
    // The signature is SHA-1 over secret + stamp + absolute URL. The method and the body are not
    // included. The same stamp goes out in X-ZORVTIMESTAMP so the receiver can recompute the
    // signature.
    const QString stamp = timestampText(date);
    const QString toSign =
        QString::fromLatin1(ZVCloudSettings::apiSecret()) + stamp + QString::fromUtf8(request.absoluteUrl());
    request.setHeader("X-ZORVTIMESTAMP", stamp.toLatin1());
    request.setHeader("X-ZORVAPIKEY", ZVCloudSettings::apiKey());
    request.setHeader("X-ZORVAPISIGNATURE", ZVSHA1::sha1(toSign).toLatin1());
    request.setHeader("X-ZORVAPIVERSION", apiVersion().toUtf8());
}

void ZVService::setApiKey(const ZVUrlRequest &request, SignedHandler handler) const {
    // Signing has no failure to answer with: what it throws is logged by the worker.
    auto self = shared_from_this();
    // When network time is unavailable, the local UTC clock is used instead. The handler gets a
    // signed copy, and the caller's request is left unchanged.
    ZVNetworkTime::getNetworkDateAsync([self, request, handler = std::move(handler)](std::optional<QDateTime> date) {
        ZVUrlRequest signedRequest = request;
        self->setApiKey(signedRequest, date ? *date : QDateTime::currentDateTimeUtc());
        handler(signedRequest);
    });
}

template <class Handler, class Next>
void ZVService::signThen(const ZVUrlRequest &request, const ZVAnswerOnce<Handler> &answer, Next next) const {
    auto self = shared_from_this();
    // Same signing as setApiKey, but wrapped with the answer, so a throw during signing or in next
    // is routed through the request's own answer.
    ZVNetworkTime::getNetworkDateAsync(
        zvAnsweringIfThrown(answer, [self, request, next = std::move(next)](std::optional<QDateTime> date) mutable {
            ZVUrlRequest signedRequest = request;
            self->setApiKey(signedRequest, date ? *date : QDateTime::currentDateTimeUtc());
            next(signedRequest);
        }));
}

QString ZVService::maskedHeaders(const QList<QPair<QByteArray, QByteArray>> &headers) {
    // Headers that zvIsCredentialHeader recognises are shown as eight stars; the rest are printed
    // as Latin-1, e.g. { Accept = "application/json"; Authorization = "********" }.
    QStringList parts;
    for (const auto &h : headers) {
        const bool secret = zvIsCredentialHeader(h.first);
        parts << QStringLiteral("%1 = \"%2\"")
                     .arg(QString::fromLatin1(h.first),
                          secret ? QStringLiteral("********") : QString::fromLatin1(h.second));
    }
    return QStringLiteral("{ %1 }").arg(parts.join(QStringLiteral("; ")));
}

void ZVService::printUrlRequest(const ZVUrlRequest &request) {
    ZVCloudLog::log(QStringLiteral("URL: %1").arg(QString::fromUtf8(request.absoluteUrl())));
    ZVCloudLog::log(QStringLiteral("HTTP Method: %1").arg(QString::fromLatin1(request.method)));
    // URL and method go to the cloud log, while the masked headers go only to the system log.
    ZVCloudLog::systemLog(QStringLiteral("Headers : %1").arg(maskedHeaders(request.headers)));
}

void ZVService::printHttpResponse(const ZVHttpResponse &response) {
    ZVCloudLog::systemLog(QStringLiteral("Headers : %1").arg(maskedHeaders(response.headers)));
}

void ZVService::sendAsync(const ZVUrlRequest &request, BodyHandler handler) const {
    // The address check runs before signing, so a refused request never waits for network time.
    const ZVAnswerOnce answer(std::move(handler));
    if (refuseWhenAddressRefused(
            request,
            QStringLiteral("%1 %2").arg(QString::fromLatin1(request.method), QString::fromUtf8(request.absoluteUrl())),
            answer))
        return;
    signThen(request, answer, [answer](const ZVUrlRequest &signedRequest) {
        printUrlRequest(signedRequest);
        const QString what = QStringLiteral("%1 %2").arg(QString::fromLatin1(signedRequest.method),
                                                         QString::fromUtf8(signedRequest.absoluteUrl()));
        const auto readAnswer = [answer, what](const ZVHttpResponse &r) {
            ZVCloudLog::log(QStringLiteral("HTTP Response code : %1").arg(r.statusCode));
            ZVServiceError error = errorForResponse(r);
            if (error) {
                // Only network failures, 401 and NoData are logged here; other HTTP errors reach
                // the answer without a log line of their own.
                if (r.statusCode == 0 || r.statusCode == 401)
                    ZVCloudLog::log(QStringLiteral("Request error:%1").arg(describe(*error)));
                else if (error->code == ZVServiceErrorNoData)
                    ZVCloudLog::log(QStringLiteral("Request failed error: Nothing was downloaded."));
                answer(inContext(*error, what));
                return;
            }
            ZVCloudLog::log(QStringLiteral("Request json returned : %1").arg(utf8OrNull(r.body)));
            // The raw bytes are handed on; errorForResponse has already ensured they are not
            // empty.
            answer(r.body);
        };
        ZVNetworkThread::instance().send(signedRequest, zvAnsweringIfThrown(answer, readAnswer));
    });
}

// ---------------------------------------------------------------------------------------------
// record query and resource paths

QString ZVService::buildStringRecordFilter(const ZVRecordFilter &f) {
    QString q;
    // Each parameter is appended with a leading '&', and the first one is stripped afterwards.
    // Offset 20 and limit 10 give "offset=20&limit=10". The order comes from the code, not from
    // the filter.
    auto add = [&q](const char *name, const QString &value) {
        q += QLatin1Char('&') + QLatin1String(name) + QLatin1Char('=') + encodeQueryValue(value);
    };
    // Timestamps are sent as raw tick counts.
    auto stamp = [](const zvapiusb::ZorvalinTime &t) { return QString::number(t.ticks()); };
    if (f.exact_startTimestamp)
        add("start__exact", stamp(*f.exact_startTimestamp));
    if (f.greatherThanOrEqual_startTimestamp)
        add("start__gte", stamp(*f.greatherThanOrEqual_startTimestamp));
    if (f.lessThanOrEqual_startTimestamp)
        add("start__lte", stamp(*f.lessThanOrEqual_startTimestamp));
    if (f.exact_endTimestamp)
        add("end__exact", stamp(*f.exact_endTimestamp));
    if (f.offset)
        add("offset", QString::number(*f.offset));
    if (f.limit)
        add("limit", QString::number(*f.limit));
    if (!f.exact_userUri.isNull())
        add("user__exact", f.exact_userUri);
    if (!f.exact_device.isNull())
        add("device__exact", f.exact_device);
    if (f.exact_npages)
        add("npages__exact", QString::number(*f.exact_npages));
    // When no parameter was added, q is still a null string, so buildRequest adds no '?'.
    if (!q.isEmpty())
        q.remove(0, 1);
    return q;
}

QString ZVService::getResourceIdFromUri(const QString &uri) {
    // "/api/record/42/" splits into "", "api", "record", "42", "", so the next-to-last element
    // gives "42". Without the trailing slash, "/api/record/42" would give "record".
    const QStringList parts = uri.split(QLatin1Char('/'));
    if (parts.size() < 2)
        return QString();
    return parts.at(parts.size() - 2);
}

// ---------------------------------------------------------------------------------------------
// operations

void ZVService::authenticate(const QString &username, const QString &password, UserHandler handler) {
    const ZVAnswerOnce answer(std::move(handler));
    auto self = shared_from_this();
    onWorker(answer, [self, username, password, answer] {
        // The account request is built with the stored credentials, then its Authorization header
        // is replaced by the pair being tried.
        ZVUrlRequest request = self->buildRequest(QStringLiteral("account"), "GET", QString(), QString());
        setBasicAuth(username, password, request);
        const QString what = QStringLiteral("signing in as %1").arg(username);
        const auto readBody = [answer, what](const ZvResult<QByteArray> &body) {
            if (!body) {
                answer(inContext(body.error(), what));
                return;
            }
            auto users = ZVModelBuilder::buildUsersFromJson(*body);
            if (!users) {
                ZVCloudLog::log(
                    QStringLiteral("Error in building the model User. Error:%1").arg(describe(users.error())));
                answer(conversionError(users.error(), "user list"));
                return;
            }
            // An empty list is reported in the unhandled-exception form; otherwise only the first
            // user is answered.
            if (users->isEmpty()) {
                answer(inContext(createErrorFromException(QStringLiteral("the account list is empty")), what));
                return;
            }
            answer(users->first());
        };
        self->sendAsync(request, zvAnsweringIfThrown(answer, readBody));
    });
}

void ZVService::getAthletes(UsersHandler handler) {
    const ZVAnswerOnce answer(std::move(handler));
    auto self = shared_from_this();
    onWorker(answer, [self, answer] {
        // Builds "bundle=/api/bundle/1/&limit=0"; encodeQueryValue leaves the slashes as they are.
        const QString query = QStringLiteral("%1=%2&%3")
                                  .arg(QStringLiteral("bundle"), encodeQueryValue(QStringLiteral("/api/bundle/1/")),
                                       QStringLiteral("limit=0"));
        ZVUrlRequest request = self->buildRequest(QStringLiteral("bundle_permission"), "GET", QString(), query);
        const auto readBody = [self, answer](const ZvResult<QByteArray> &body) {
            const QString what = QStringLiteral("loading the athletes the account may see");
            if (!body) {
                ZVCloudLog::log(QStringLiteral("get bundle permissions error:%1").arg(describe(body.error())));
                answer(inContext(body.error(), what));
                return;
            }
            auto permissions = ZVModelBuilder::buildBundlePermissionsFromJson(*body);
            if (!permissions) {
                answer(conversionError(permissions.error(), "bundle permissions"));
                return;
            }
            std::optional<ZVUser> current;
            if (auto creds = self->credentialMgr())
                current = creds->currentUser();
            // The signed-in user comes from the credential manager. Without one, or without a
            // current user, the call fails after the request has already been answered.
            if (!current) {
                answer(inContext(createErrorFromException(QStringLiteral("no signed-in user")), what));
                return;
            }
            // The current user always comes first. Then come the targets of permissions whose
            // allowed user has a non-null URI equal to the current user's. Duplicate targets are
            // kept.
            QList<ZVUser> athletes{*current};
            for (const ZVBundlePermission &p : *permissions) {
                if (p.user_allowed && !p.user_allowed->uri.isNull() && p.user_allowed->uri == current->uri &&
                    p.user_target)
                    athletes.append(*p.user_target);
            }
            answer(athletes);
        };
        self->sendAsync(request, zvAnsweringIfThrown(answer, readBody));
    });
}

void ZVService::getTeams(TeamsHandler handler) {
    const ZVAnswerOnce answer(std::move(handler));
    auto self = shared_from_this();
    onWorker(answer, [self, answer] {
        ZVUrlRequest request = self->buildRequest(QStringLiteral("team"), "GET", QString(), QStringLiteral("limit=0"));
        const auto readBody = [self, answer](const ZvResult<QByteArray> &body) {
            const QString what = QStringLiteral("loading the teams");
            if (!body) {
                ZVCloudLog::log(QStringLiteral("getTeams error:%1").arg(describe(body.error())));
                answer(inContext(body.error(), what));
                return;
            }
            auto received = ZVModelBuilder::buildTeamsFromJson(*body);
            if (!received) {
                ZVCloudLog::log(
                    QStringLiteral("Error in building the model Team. Error:%1").arg(describe(received.error())));
                answer(conversionError(received.error(), "team list"));
                return;
            }
            QList<ZVTeam> teams = *received;
            // Mutable because teams is moved into reduceTeams; the athletes request starts only
            // after the team list has been parsed.
            const auto reduce = [teams, answer, what](const ZvResult<QList<ZVUser>> &athletes) mutable {
                if (!athletes) {
                    ZVCloudLog::log(QStringLiteral("getTeams error:%1").arg(describe(athletes.error())));
                    answer(inContext(athletes.error(), what));
                    return;
                }
                answer(reduceTeams(std::move(teams), *athletes));
            };
            self->getAthletes(zvAnsweringIfThrown(answer, reduce));
        };
        self->sendAsync(request, zvAnsweringIfThrown(answer, readBody));
    });
}

// Keeps only the team members whose URI is among the athletes, drops teams left empty, then always
// appends the no-team group, even when it is empty. With athletes A(1), B(2), C(3) and team T =
// {A, X}, T keeps {A} and the last group gets B and C. Missing identifiers count as 0 in both
// places.
QList<ZVTeam> ZVService::reduceTeams(QList<ZVTeam> teams, const QList<ZVUser> &athletes) {
    QSet<QString> athleteUris;
    for (const ZVUser &a : athletes)
        athleteUris.insert(a.uri);
    QList<ZVTeam> kept;
    QSet<qint64> memberIds;
    for (ZVTeam &t : teams) {
        QList<ZVUser> members;
        for (const ZVUser &m : t.members) {
            if (athleteUris.contains(m.uri))
                members.append(m);
        }
        if (members.isEmpty())
            continue;
        t.members = members;
        for (const ZVUser &m : members)
            memberIds.insert(m.identifier.value_or(0));
        kept.append(t);
    }
    ZVTeam others;
    others.name = QString::fromLatin1(kNoTeamName);
    for (const ZVUser &a : athletes) {
        if (!memberIds.contains(a.identifier.value_or(0)))
            others.members.append(a);
    }
    kept.append(others);
    return kept;
}

void ZVService::getRecordsByFilter(const ZVRecordFilter &filter, RecordPageHandler handler) {
    const ZVAnswerOnce answer(std::move(handler));
    auto self = shared_from_this();
    onWorker(answer, [self, filter, answer] {
        const QString query = buildStringRecordFilter(filter);
        ZVUrlRequest request = self->buildRequest(QStringLiteral("record"), "GET", QString(), query);
        // The query is captured so a failure's context names the exact search.
        const auto readBody = [answer, query](const ZvResult<QByteArray> &body) {
            if (!body) {
                answer(inContext(body.error(), QStringLiteral("searching records (%1)").arg(query)));
                return;
            }
            // The paging block and the record list are parsed from the same body; a failure in
            // either fails the whole page.
            auto meta = ZVModelBuilder::buildMetaDataFromJson(*body);
            if (!meta) {
                ZVCloudLog::log(QStringLiteral("Create MetaData MODEL error:%1").arg(describe(meta.error())));
                answer(conversionError(meta.error(), "paging block"));
                return;
            }
            auto records = ZVModelBuilder::buildRecordsFromJson(*body);
            if (!records) {
                ZVCloudLog::log(QStringLiteral("Create record MODEL error:%1").arg(describe(records.error())));
                answer(conversionError(records.error(), "record list"));
                return;
            }
            answer(ZVRecordPage{*meta, *records});
        };
        self->sendAsync(request, zvAnsweringIfThrown(answer, readBody));
    });
}

void ZVService::createRecord(const ZVRecord &record, CreateRecordHandler handler) {
    const ZVAnswerOnce answer(std::move(handler));
    auto self = shared_from_this();
    onWorker(answer, [self, record, answer] {
        // Context such as "creating the record of dev starting at 123"; a missing device or start
        // time is shown as "(null)".
        const QString what = QStringLiteral("creating the record of %1 starting at %2")
                                 .arg(record.device.isNull() ? QStringLiteral("(null)") : record.device,
                                      record.startTimestamp ? QString::number(record.startTimestamp->ticks())
                                                            : QStringLiteral("(null)"));
        // A record that cannot be serialised is answered before any request is built or sent.
        const auto written = ZVModelBuilder::buildJsonFromRecord(record);
        if (!written) {
            answer(inContext(written.error(), what));
            return;
        }
        ZVUrlRequest request = self->buildRequest(QStringLiteral("record"), "POST", *written, QString());
        const auto readBody = [record, answer, what](const ZvResult<QByteArray> &body) {
            if (!body) {
                ZVCloudLog::log(QStringLiteral("Create record error:%1").arg(describe(body.error())));
                answer(inContext(body.error(), what));
                return;
            }
            auto created = ZVModelBuilder::buildRecordFromJson(*body);
            if (!created) {
                ZvError err = conversionError(created.error(), "created record");
                ZVCloudLog::log(QStringLiteral("Create record MODEL error:%1").arg(describe(err)));
                answer(err);
                return;
            }
            // The upload goes to the record's id: an answer that does not name one is a failure.
            if (!isDecimalId(getResourceIdFromUri(created->resource_uri))) {
                ZvError err = makeError(
                    kZVServiceErrorDomain, ZVServiceErrorBadRecordUri,
                    QStringLiteral("The created record has no valid resource path: %1")
                        .arg(created->resource_uri.isNull() ? QStringLiteral("(null)") : created->resource_uri));
                ZVCloudLog::log(QStringLiteral("Create record MODEL error:%1").arg(describe(err)));
                answer(inContext(err, what));
                return;
            }
            // The answer is the caller's record with only resource_uri taken from the server's
            // reply.
            ZVRecord result = record;
            result.resource_uri = created->resource_uri;
            answer(result);
        };
        self->sendAsync(request, zvAnsweringIfThrown(answer, readBody));
    });
}

void ZVService::createUploadRecordRequest(const ZVRecord &record, const QString &recordDataFile, uint64_t totalFileSize,
                                          UploadRequestHandler handler) {
    const ZVAnswerOnce answer(std::move(handler));
    // "part_<n>_<first>_<last>.dat": elements 2 and 3 are the part's first and last offsets.
    const QStringList parts = QFileInfo(recordDataFile).completeBaseName().split(QLatin1Char('_'));
    // "part_3_1000_1999.dat" has the base name "part_3_1000_1999", which splits into four parts,
    // and gives "bytes 1000-1999/<total>". Fewer than four parts, or a non-decimal offset, fails
    // without building any request.
    if (parts.size() < 4 || !isDecimalId(parts[2]) || !isDecimalId(parts[3])) {
        ZvError e = createErrorFromException(QStringLiteral("not a part file name: %1").arg(recordDataFile));
        // Even this immediate failure goes through onWorker, so it arrives the same way other
        // answers do.
        onWorker(answer, [answer, e] { answer(e); });
        return;
    }
    uploadRequest(record, ZVFileRange{recordDataFile, 0, -1},
                  QStringLiteral("bytes %1-%2/%3").arg(parts[2], parts[3], QString::number(totalFileSize)), answer);
}

void ZVService::createUploadRecordRequest(const ZVRecord &record, const ZVFileRange &range, uint64_t totalFileSize,
                                          UploadRequestHandler handler) {
    const ZVAnswerOnce answer(std::move(handler));
    // Needs offset ≥ 0, length ≥ 1 and offset + length ≤ total. Offset 1000 and length 1000 in a
    // 1500-byte file gives "Bytes 1000 to 1999 are not within a file of 1500 bytes". The sums are
    // done as unsigned 64-bit values.
    if (range.offset < 0 || range.length <= 0 || uint64_t(range.offset) + uint64_t(range.length) > totalFileSize) {
        ZvError e = makeError(kZVServiceErrorDomain, ZVServiceErrorBadRequest,
                              QStringLiteral("Bytes %1 to %2 are not within a file of %3 bytes")
                                  .arg(range.offset)
                                  .arg(range.offset + range.length - 1)
                                  .arg(totalFileSize));
        e.context = QStringLiteral("uploading %1").arg(range.path).toStdString();
        onWorker(answer, [answer, e] { answer(e); });
        return;
    }
    // The last byte is inclusive: offset 0 and length 500 with a total of 800 gives "bytes
    // 0-499/800".
    uploadRequest(
        record, range,
        QStringLiteral("bytes %1-%2/%3").arg(range.offset).arg(range.offset + range.length - 1).arg(totalFileSize),
        answer);
}

void ZVService::uploadRequest(const ZVRecord &record, const ZVFileRange &body, const QString &contentRange,
                              const ZVAnswerOnce<UploadRequestHandler> &answer) {
    auto self = shared_from_this();
    onWorker(answer, [self, record, body, contentRange, answer] {
        // The record's id must be decimal; otherwise the call fails before any URL is built.
        const QString id = getResourceIdFromUri(record.resource_uri);
        if (!isDecimalId(id)) {
            answer(makeError(kZVServiceErrorDomain, ZVServiceErrorBadRecordUri,
                             QStringLiteral("The record has no valid resource path: %1")
                                 .arg(record.resource_uri.isNull() ? QStringLiteral("(null)") : record.resource_uri),
                             QStringLiteral("uploading %1 of %2").arg(contentRange, body.path)));
            return;
        }
        ZVUrlRequest request;
        // The target is base + "sync/timeline/" + id + "/", e.g. ".../sync/timeline/42/".
        request.url =
            QUrl::fromEncoded((self->serverUrl() + QStringLiteral("sync/timeline/") + id + QLatin1Char('/')).toUtf8(),
                              QUrl::TolerantMode);
        request.method = "POST";
        request.timeoutMs = self->requestTimeoutMs_;
        request.setHeader("Content-Type", "application/octet-stream");
        request.setHeader("Accept", "application/json");
        request.setHeader("Content-Range", contentRange.toLatin1());
        request.bodyFile = body;
        // Basic auth, then the signature. The answer is the signed request only; sending it is
        // left to sendUploadRequest.
        self->setBasicAuthForRequest(request);
        self->signThen(request, answer, [answer](const ZVUrlRequest &signedRequest) {
            printUrlRequest(signedRequest);
            answer(signedRequest);
        });
    });
}

std::shared_ptr<ZVNetworkTask> ZVService::sendUploadRequest(const ZVUrlRequest &request, UploadProgress progress,
                                                            UploadHandler handler) {
    const ZVAnswerOnce answer(std::move(handler));
    const QString what =
        QStringLiteral("sending %1 to %2")
            .arg(QString::fromLatin1(request.header("Content-Range")), QString::fromUtf8(request.absoluteUrl()));
    // A refused request still returns a task object, a new one not tied to any send.
    if (refuseWhenAddressRefused(request, what, answer))
        return std::make_shared<ZVNetworkTask>();
    const auto readAnswer = [answer, what](const ZVHttpResponse &r) {
        ZVCloudLog::log(QStringLiteral("HTTP Response code : %1").arg(r.statusCode));
        if (r.statusCode < 200 || r.statusCode > 399) {
            // No answer (network domain), the credentials refused (Unauthorized), or the
            // part rejected (service domain, code = the status): the cloud lacks these bytes.
            const ZvError e = *errorForResponse(r);
            ZVCloudLog::log(QStringLiteral("Request error:%1").arg(describe(e)));
            answer(inContext(e, what));
            return;
        }
        // Unlike sendAsync, an empty body here still counts as success.
        answer(ZVUploadResult{r.statusCode, r.body});
    };
    // Progress goes straight to send, and the returned task is the one the network thread created.
    return ZVNetworkThread::instance().send(request, zvAnsweringIfThrown(answer, readAnswer), std::move(progress));
}

void ZVService::isAppCompatible(CompatibleHandler handler) {
    const ZVAnswerOnce answer(std::move(handler));
    auto self = shared_from_this();
    onWorker(answer, [self, answer] {
        ZVUrlRequest request;
        // A HEAD to the bare server URL, without the JSON headers that buildRequest adds.
        request.url = QUrl::fromEncoded(self->serverUrl().toUtf8(), QUrl::TolerantMode);
        request.method = "HEAD";
        request.timeoutMs = self->requestTimeoutMs_;
        self->setBasicAuthForRequest(request);
        if (refuseWhenAddressRefused(request, QStringLiteral("checking that the cloud accepts this version"), answer))
            return;
        self->signThen(request, answer, [answer](const ZVUrlRequest &signedRequest) {
            printUrlRequest(signedRequest);
            const auto readAnswer = [answer](const ZVHttpResponse &r) {
                ZVCloudLog::log(QStringLiteral("HTTP Response code : %1").arg(r.statusCode));
                printHttpResponse(r);
                // Only no answer and 401 are errors here; any other status, 500 included, goes on
                // to the header comparison.
                if (r.statusCode == 0 || r.statusCode == 401) {
                    ZvError e = r.statusCode == 401 ? createUnauthorizedError() : createNetworkError(r);
                    ZVCloudLog::log(QStringLiteral("Request error:%1").arg(describe(e)));
                    answer(inContext(e, QStringLiteral("checking that the cloud accepts this version")));
                    return;
                }
                // Answers true when X-ZORVAPIVERSION holds any value other than "1.2.3", and false
                // when it equals that value.
                answer(r.header("X-ZORVAPIVERSION") != "1.2.3");
            };
            ZVNetworkThread::instance().send(signedRequest, zvAnsweringIfThrown(answer, readAnswer));
        });
    });
}

}  // namespace zvservices
