#pragma once
// One request of the cloud client, as a plain value that may be built and signed on any thread
// and handed to the network thread: the exact URL (sent and signed as it stands), the method,
// the headers in order, and the body (bytes, or a file streamed from disk).

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <optional>

namespace zvservices {

using ZVHeaderList = QList<QPair<QByteArray, QByteArray>>;

/// A stretch of a file sent as a request's body: read from disk while it is sent, never copied
/// into memory or into a file of its own.
struct ZVFileRange {
    QString path;
    qint64 offset = 0;   ///< the first byte sent
    qint64 length = -1;  ///< bytes sent; -1 for the rest of the file

    friend bool operator==(const ZVFileRange &, const ZVFileRange &) = default;
};

/// Whether a header carries a credential or something made from the shared secret: the
/// Authorization and Proxy-Authorization headers, cookies, the API key and the request's
/// signature. Such headers go only to the origin a request was made for, and never to a log.
bool zvIsCredentialHeader(const QByteArray &name);

/// The value of the first header of that name (compared case-insensitively), or a null array;
/// *found (when given) tells whether there was one.
QByteArray zvHeaderValue(const ZVHeaderList &headers, const QByteArray &name, bool *found = nullptr);

struct ZVUrlRequest {
    QUrl url;
    QByteArray method = "GET";
    ZVHeaderList headers;
    QByteArray body;
    /// When set, the body is streamed from this stretch of a file instead. A file that cannot be
    /// opened, or that ends before the stretch does, fails the request before anything is sent.
    std::optional<ZVFileRange> bodyFile;
    int timeoutMs = 60000;  ///< transfer time-out: the request fails after this long without progress

    /// Sets a header, replacing an earlier value of the same name (names compare case-insensitively).
    void setHeader(const QByteArray &name, const QByteArray &value);
    /// The value of a header, or a null array.
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;
    /// Whether any header carries a credential (zvIsCredentialHeader).
    bool carriesCredentials() const;
    /// The absolute URL text exactly as it goes on the wire.
    QByteArray absoluteUrl() const { return url.toEncoded(); }
};

}  // namespace zvservices
