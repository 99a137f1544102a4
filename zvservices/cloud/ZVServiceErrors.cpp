/*
 * Builds the cloud client's error values. ZVMakeServiceError is the one constructor, and the other
 * functions build on it: the refused-address text, the error for an exception a step threw (logged
 * first), and the mapping of a request that got no HTTP answer. ZVNetworkErrorFor checks the
 * response's flags before Qt's error code, so a refusal by the network thread, a cancel, a
 * time-out or an unreadable upload file decides the error whatever Qt reported. No state is kept;
 * each call returns a fresh ZvError.
 */
#include "zvservices/cloud/ZVServiceErrors.h"

#include "zvservices/cloud/ZVAnswerOnce.h"
#include "zvservices/cloud/ZVCloudLog.h"
#include "zvservices/cloud/ZVNetworkThread.h"

namespace zvservices {

// The QStrings become std::string through toStdString (UTF-8); an omitted context becomes an empty
// string.
zvapiusb::ZvError ZVMakeServiceError(const char *domain, int64_t code, const QString &message, const QString &context) {
    return zvapiusb::ZvError(domain, code, message.toStdString(), context.toStdString());
}

QString ZVErrorText(const zvapiusb::ZvError &error) { return QString::fromStdString(error.message); }

QString ZVRefusedAddressText(const QString &why) {
    return QStringLiteral("The server address is refused: %1").arg(why);
}

zvapiusb::ZvError ZVUnhandledExceptionError(const QString &what) {
    return ZVMakeServiceError(kZVServiceErrorDomain, ZVServiceErrorUnhandledException,
                              QStringLiteral("Unhandled exception occurred. Exception: %1").arg(what));
}

// A null thrown, as from a catch of something not derived from std::exception, is logged and
// answered as "unknown exception". The stack is always written "(none)".
zvapiusb::ZvError ZVLogStepThrown(const std::exception *thrown) {
    const QString what = thrown ? QString::fromUtf8(thrown->what()) : QStringLiteral("unknown exception");
    ZVCloudLog::log(
        QStringLiteral("Unhandled exception occurred. Exception: %1. Stack:%2").arg(what, QStringLiteral("(none)")));
    return ZVUnhandledExceptionError(what);
}

zvapiusb::ZvError ZVNetworkErrorFor(const ZVHttpResponse &r) {
    // The two refusals come first and keep the service domain, because nothing was sent. The
    // network thread's reason is passed on unchanged as the message.
    if (r.addressRefused)
        return ZVMakeServiceError(kZVServiceErrorDomain, ZVServiceErrorBadRequest, r.errorString);
    if (r.redirectRefused)
        return ZVMakeServiceError(kZVServiceErrorDomain, ZVServiceErrorRedirectRefused, r.errorString);
    auto net = [](ZVNetworkErrorCode code, const char *text) {
        return ZVMakeServiceError(kZVNetworkErrorDomain, code, QString::fromUtf8(text));
    };
    // These flags are set by the network thread itself. Qt may then report OperationCanceledError
    // for the same abort, so testing them first keeps a time-out from being reported as a cancel.
    if (r.cancelled)
        return net(ZVNetworkErrorCancelled, "The request was cancelled");
    if (r.timedOut)
        return net(ZVNetworkErrorTimedOut, "The request timed out");
    if (r.bodyUnreadable)
        return net(ZVNetworkErrorCannotReadBodyFile, "The file to upload could not be read");
    switch (r.networkError) {
    case QNetworkReply::TimeoutError:
        return net(ZVNetworkErrorTimedOut, "The request timed out");
    case QNetworkReply::OperationCanceledError:
        return net(ZVNetworkErrorCancelled, "The request was cancelled");
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::ProxyConnectionRefusedError:
        return net(ZVNetworkErrorCannotConnectToHost, "Could not connect to the server");
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ProxyConnectionClosedError:
        return net(ZVNetworkErrorConnectionLost, "The network connection was lost");
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ProxyNotFoundError:
        return net(ZVNetworkErrorCannotFindHost, "A server with the specified hostname could not be found");
    case QNetworkReply::SslHandshakeFailedError:
        return net(ZVNetworkErrorServerCertificateUntrusted, "The certificate for this server is invalid");
    case QNetworkReply::UnknownNetworkError:
        // Qt's name for a socket error it has no other name for. Once the request was on a
        // connection it is that connection failing (a peer that resets it while a body is being
        // streamed gives this or RemoteHostClosedError, by chance); before, it is no route to
        // the server: the network is gone.
        if (r.partlySent)
            return net(ZVNetworkErrorConnectionLost, "The network connection was lost");
        return net(ZVNetworkErrorNotConnectedToInternet, "The Internet connection appears to be offline");
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
        return net(ZVNetworkErrorNotConnectedToInternet, "The Internet connection appears to be offline");
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
        return net(ZVNetworkErrorUnsupportedUrl, "unsupported URL");
    // NoError reaches here only on a response without an HTTP answer, so it is treated like an
    // unreadable reply: -1011.
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::NoError:
        return net(ZVNetworkErrorBadServerResponse, "The server sent a response that could not be read");
    // Every remaining Qt code, such as content or proxy authentication errors, becomes -1 with a
    // generic message.
    default:
        return net(ZVNetworkErrorUnknown, "The request failed on the network");
    }
}

}  // namespace zvservices
