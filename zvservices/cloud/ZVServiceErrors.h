#pragma once
// The cloud client's errors. Two domains:
//   "com.drelmontlabs.service"  the cloud's answers: the codes below, or the HTTP status of a
//                               rejected request ("Error: <reason>, <body>")
//   "com.drelmontlabs.network"  a request that got no HTTP answer (time-out, cannot connect,
//                               connection lost, untrusted certificate, ...): negative codes
// An error may carry a context (what was being done) and wrap a lower error as its cause.
// Only ZVIsUnauthorizedError says that the cloud refused the account's credentials: it is the
// one test on which the application signs the user out.

#include "zvservices/foundation/ZVSession.h"

#include "zvapiusb/protocol/ZvError.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string>

namespace zvservices {

struct ZVHttpResponse;

inline constexpr char kZVServiceErrorDomain[] = "com.drelmontlabs.service";
enum ZVServiceErrorCode : int32_t {
    ZVServiceErrorNoData = 1,              ///< "No data returned from server"
    ZVServiceErrorUnauthorized = 2,        ///< "Unauthorized": the cloud refused the credentials
    ZVServiceErrorNoInternet = 4,          ///< "There seems to be no internet connection"
    ZVServiceErrorUnhandledException = 5,  ///< an answer could not be converted
    ZVServiceErrorBadRecordUri = 6,        ///< a record without a usable id (none to upload to)
    ZVServiceErrorWouldBlock = 7,          ///< a synchronous wait refused on a thread where it could never end
    ZVServiceErrorBadRequest = 8,          ///< a request could not be formed from what was given, or its
                                           ///< address is refused (nothing sent)
    ZVServiceErrorRedirectRefused = 9,     ///< the server redirected to an address the request may not go to
};

inline constexpr char kZVNetworkErrorDomain[] = "com.drelmontlabs.network";
enum ZVNetworkErrorCode : int32_t {
    ZVNetworkErrorUnknown = -1,
    ZVNetworkErrorCancelled = -999,
    ZVNetworkErrorTimedOut = -1001,
    ZVNetworkErrorUnsupportedUrl = -1002,
    ZVNetworkErrorCannotFindHost = -1003,
    ZVNetworkErrorCannotConnectToHost = -1004,
    ZVNetworkErrorConnectionLost = -1005,
    ZVNetworkErrorNotConnectedToInternet = -1009,
    ZVNetworkErrorBadServerResponse = -1011,
    ZVNetworkErrorCannotReadBodyFile = -1100,
    ZVNetworkErrorSecureConnectionFailed = -1200,
    ZVNetworkErrorServerCertificateUntrusted = -1202,
};

/// An error of the cloud client, or none.
using ZVServiceError = std::optional<zvapiusb::ZvError>;

/// True only for the service domain's ZVServiceErrorUnauthorized. A code 2 of any other domain
/// is something else, and so is an error that merely wraps an Unauthorized one.
inline bool ZVIsUnauthorizedError(const zvapiusb::ZvError &error) {
    return error.domain == kZVServiceErrorDomain && error.code == ZVServiceErrorUnauthorized;
}
inline bool ZVIsUnauthorizedError(const ZVServiceError &error) { return error && ZVIsUnauthorizedError(*error); }
/// The same test on a stored domain and code (a session's last upload failure).
inline bool ZVIsUnauthorizedError(const QString &domain, int64_t code) {
    return domain == QLatin1String(kZVServiceErrorDomain) && code == ZVServiceErrorUnauthorized;
}
/// The same test on a session's last upload failure.
inline bool ZVIsUnauthorizedError(const ZVSession &session) {
    return ZVIsUnauthorizedError(session.syncErrorDomain(), session.syncErrorCode());
}
template <class T>
bool ZVIsUnauthorizedError(const zvapiusb::ZvResult<T> &result) {
    return !result.ok() && ZVIsUnauthorizedError(result.error());
}

/// An error of the given domain, code and message.
zvapiusb::ZvError ZVMakeServiceError(const char *domain, int64_t code, const QString &message,
                                     const QString &context = QString());
/// The error of a request that got no HTTP answer: network domain, negative code. A connection
/// that fails once the request went out on it is ZVNetworkErrorConnectionLost, whatever name Qt
/// gives the failure; ZVNetworkErrorNotConnectedToInternet only says that the network is gone
/// (no route to the server, or Qt reporting the machine off the network). A request that the
/// network thread did not send because of where it would go is of the service domain instead:
/// its address refused, ZVServiceErrorBadRequest; a redirect's target refused,
/// ZVServiceErrorRedirectRefused; each with the reason as its message.
zvapiusb::ZvError ZVNetworkErrorFor(const ZVHttpResponse &response);
/// "The server address is refused: <why>": the message of a request not sent because its
/// address breaks the address rule (ZVHelper::isAllowedServerUrl).
QString ZVRefusedAddressText(const QString &why);
/// ZVServiceErrorUnhandledException: "Unhandled exception occurred. Exception: <what>".
zvapiusb::ZvError ZVUnhandledExceptionError(const QString &what);
/// The message of an error as text.
QString ZVErrorText(const zvapiusb::ZvError &error);

}  // namespace zvservices
