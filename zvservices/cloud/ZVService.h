#pragma once
// The cloud REST client.
//
// Request layer: every request goes to the "Server Url" setting followed by its resource path
// and "/", with "?" and the query when one is given (also an empty one). Query values are
// percent-encoded by whoever forms the query (buildStringRecordFilter and the operations), so
// outside text such as a module serial can never change the request; the URL is then signed
// exactly as it is sent. Each request carries HTTP Basic authorization of the signed-in user
// and four signature headers: X-ZORVTIMESTAMP (whole seconds since 1970 of the signing date),
// X-ZORVAPIKEY, X-ZORVAPISIGNATURE (lowercase hex SHA-1 of shared secret + time stamp +
// absolute URL) and X-ZORVAPIVERSION. The signing date is network time when the time host
// answers, else the computer's clock. A request goes out only to an allowed server address
// (ZVHelper::isAllowedServerUrl: https, or plain http only to this machine): to any other it is
// not sent, and its handler gets ZVServiceErrorBadRequest saying why, so the password never
// travels in the clear. A redirect is followed only within the server address's own origin
// (scheme, host, port; ZVNetworkThread): to any other the credentials and the signature would
// go along, so the request ends with ZVServiceErrorRedirectRefused saying where it was sent.
//
// Threads: nothing is built, signed or sent on the caller's thread. Every operation waits for
// the stored password to be known (ZVCredentialManagerProtocol::whenPasswordKnown), moves to
// the worker pool, reads network time asynchronously, and hands the request to the one network
// thread; every handler, of the operations and of sendAsync, setApiKey and isAppCompatible,
// runs later on a worker of the pool (ZVNetworkThread), never on the main thread or the network
// thread.
//
// Outcome of a request:
//   HTTP 200..399 with a body      the body
//   HTTP 200..399 without a body   ZVServiceErrorNoData
//   HTTP 401                       ZVServiceErrorUnauthorized
//   any other HTTP status          service domain, code = the status,
//                                  message "Error: <reason>, <body as UTF-8 or (null)>"
//   no HTTP answer                 network domain (negative codes: time-out, cannot connect,
//                                  connection lost, offline, untrusted certificate, ...)
//   a refused server address       ZVServiceErrorBadRequest (nothing sent)
//   a redirect to another origin   ZVServiceErrorRedirectRefused (nothing sent there)

#include "zvservices/cloud/ZVServiceProtocol.h"

#include <QDateTime>

#include <atomic>
#include <memory>

namespace zvservices {

class ZVCredentialManagerProtocol;
class ZVPreferencesManagerProtocol;
template <class Handler>
class ZVAnswerOnce;

class ZVService : public ZVServiceProtocol, public std::enable_shared_from_this<ZVService> {
public:
    using BodyHandler = std::function<void(const zvapiusb::ZvResult<QByteArray> &)>;
    using SignedHandler = std::function<void(const ZVUrlRequest &)>;
    using CompatibleHandler = std::function<void(const zvapiusb::ZvResult<bool> &)>;

    /// A client over the account and settings stores (held weakly: their owner keeps them).
    static std::shared_ptr<ZVService> create(const std::shared_ptr<ZVCredentialManagerProtocol> &credentialMgr,
                                             const std::shared_ptr<ZVPreferencesManagerProtocol> &prefMgr);
    /// A client without stores yet (set them with setCredentialMgr and setPrefMgr).
    static std::shared_ptr<ZVService> create();

    // -- settings and account ---------------------------------------------------------------
    std::shared_ptr<ZVCredentialManagerProtocol> credentialMgr() const;
    void setCredentialMgr(const std::shared_ptr<ZVCredentialManagerProtocol> &mgr);
    std::shared_ptr<ZVPreferencesManagerProtocol> prefMgr() const;
    void setPrefMgr(const std::shared_ptr<ZVPreferencesManagerProtocol> &mgr);

    /// Transfer time-out of API requests (60 s; tests shorten it).
    void setRequestTimeoutMs(int ms) { requestTimeoutMs_ = ms; }
    int requestTimeoutMs() const { return requestTimeoutMs_; }

    // -- operations (ZVServiceProtocol) -------------------------------------------------------
    void authenticate(const QString &username, const QString &password, UserHandler handler) override;
    void getTeams(TeamsHandler handler) override;
    void getAthletes(UsersHandler handler) override;
    void getRecordsByFilter(const ZVRecordFilter &filter, RecordPageHandler handler) override;
    void createRecord(const ZVRecord &record, CreateRecordHandler handler) override;
    void createUploadRecordRequest(const ZVRecord &record, const QString &recordDataFile, uint64_t totalFileSize,
                                   UploadRequestHandler handler) override;
    void createUploadRecordRequest(const ZVRecord &record, const ZVFileRange &range, uint64_t totalFileSize,
                                   UploadRequestHandler handler) override;
    std::shared_ptr<ZVNetworkTask> sendUploadRequest(const ZVUrlRequest &request, UploadProgress progress,
                                                     UploadHandler handler) override;
    /// HEAD of the server address: false when the cloud answers X-ZORVAPIVERSION "1.2.3".
    void isAppCompatible(CompatibleHandler handler);

    // -- request layer -----------------------------------------------------------------------
    /// The request for a resource path (relative to the server address), a method, a body
    /// (a null text for none) and a query (a null text for none; already encoded).
    ZVUrlRequest buildRequest(const QString &path, const QByteArray &method, const QString &body,
                              const QString &query) const;
    /// Basic authorization from the credential manager.
    void setBasicAuthForRequest(ZVUrlRequest &request) const;
    /// Sets "Authorization" (replacing an earlier one); a null user name or password is written "(null)".
    static void setBasicAuth(const QString &username, const QString &password, ZVUrlRequest &request);
    /// Sets the four signature headers for that date and the request's URL as it stands.
    void setApiKey(ZVUrlRequest &request, const QDateTime &date) const;
    /// Reads network time asynchronously, signs with it (or the clock), then calls handler on the
    /// worker pool with the signed request.
    void setApiKey(const ZVUrlRequest &request, SignedHandler handler) const;
    /// Signs asynchronously, logs, sends, and maps the outcome (see the table above); an error
    /// carries the method and URL as its context.
    void sendAsync(const ZVUrlRequest &request, BodyHandler handler) const;

    /// The record query: "start__exact", "start__gte", "start__lte", "end__exact", "offset",
    /// "limit", "user__exact", "device__exact", "npages__exact" for the fields that are set, in
    /// this order, joined by "&", each value percent-encoded.
    static QString buildStringRecordFilter(const ZVRecordFilter &filter);
    /// A query value, percent-encoded: letters, digits, "-", ".", "_", "~" and "/" stay as
    /// they are, so ordinary serials and resource paths come out unchanged.
    static QString encodeQueryValue(const QString &value);
    /// The element before the last of the path split at "/" (/api/record/42/ gives 42).
    static QString getResourceIdFromUri(const QString &uri);
    /// The whole-seconds time stamp text of a date (fraction cut).
    static QString timestampText(const QDateTime &date);

    static zvapiusb::ZvError createErrorFromException(const QString &what);
    static zvapiusb::ZvError createUnauthorizedError();
    static zvapiusb::ZvError createNoInternetError();
    static zvapiusb::ZvError createNoDataError();
    /// The error of a request that got no HTTP answer: network domain, negative code.
    static zvapiusb::ZvError createNetworkError(const ZVHttpResponse &response);
    /// Maps an outcome to the body or an error (see the table above).
    static ZVServiceError errorForResponse(const ZVHttpResponse &response);
    /// ZVServiceErrorBadRequest when the request's address is not one requests may go to.
    static ZVServiceError refusedAddress(const ZVUrlRequest &request);
    /// Standard reason text of an HTTP status ("Internal Server Error").
    static QString reasonText(int status);

    /// Logs the URL and method through the shared logger and the headers, with the credential
    /// values masked, to the system log.
    static void printUrlRequest(const ZVUrlRequest &request);
    static void printHttpResponse(const ZVHttpResponse &response);
    /// The headers as logged: the values of credential headers (zvIsCredentialHeader) masked.
    static QString maskedHeaders(const QList<QPair<QByteArray, QByteArray>> &headers);

private:
    ZVService() = default;
    QString serverUrl() const;
    /// The teams reduced to the athletes, followed by "Athletes not part of any team".
    static QList<ZVTeam> reduceTeams(QList<ZVTeam> teams, const QList<ZVUser> &athletes);
    void uploadRequest(const ZVRecord &record, const ZVFileRange &body, const QString &contentRange,
                       const ZVAnswerOnce<UploadRequestHandler> &answer);
    QString apiVersion() const;
    /// Runs work on a worker once the stored password is known; what it throws is the answer.
    template <class Handler, class Work>
    void onWorker(const ZVAnswerOnce<Handler> &answer, Work &&work) const;
    /// Signs request with network time (or the clock), then calls next with it on a worker; what
    /// signing or next throws is the answer.
    template <class Handler, class Next>
    void signThen(const ZVUrlRequest &request, const ZVAnswerOnce<Handler> &answer, Next next) const;

    mutable std::mutex mgrMutex_;
    std::weak_ptr<ZVCredentialManagerProtocol> credentialMgr_;
    std::weak_ptr<ZVPreferencesManagerProtocol> prefMgr_;
    std::atomic<int> requestTimeoutMs_{60000};
};

}  // namespace zvservices
