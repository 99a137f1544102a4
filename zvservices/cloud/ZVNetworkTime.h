#pragma once
// Network time: a HEAD request to the time host (ZVCloudSettings::timeHostUrl) whose "Date"
// header gives the time. Used to sign cloud requests and to set a module's clock. The request
// has its own time-out (15 s unless changed), far below the API's 60 s.

#include "zvservices/cloud/ZVNetworkThread.h"
#include "zvservices/cloud/ZVServiceErrors.h"

#include <QDateTime>
#include <QUrl>

#include <functional>
#include <optional>

namespace zvservices {

class ZVNetworkTime {
public:
    using DateHandler = std::function<void(std::optional<QDateTime>)>;

    /// Reads network time asynchronously; handler runs once on a worker of the cloud client's
    /// pool (never the main thread, never the network thread, never the caller's thread) with
    /// the date, or with nothing when the host cannot be reached or sends no usable "Date"
    /// (then "Unable to get network date from url: ..." is logged). The one form to use.
    static void getNetworkDateAsync(DateHandler handler);
    /// The same with the reason when there is no date: the network error (context: the host),
    /// or ZVNetworkErrorBadServerResponse for an answer without a usable "Date".
    static void readNetworkDate(std::function<void(const zvapiusb::ZvResult<QDateTime> &)> handler);
    /// The same, waiting for the answer on the calling thread. Its answer is delivered on the
    /// worker pool and needs the network thread, so waiting on either could never end once the
    /// pool is busy; it is refused there with ZVServiceErrorWouldBlock, and on the main thread
    /// too (which must never wait on the network). Only a thread of the caller's own may wait.
    /// Fails with the network error when the host cannot be reached, with
    /// ZVNetworkErrorBadServerResponse when it sends no usable "Date".
    [[nodiscard]] static zvapiusb::ZvResult<QDateTime> getNetworkDate();

    /// The date of a response's "Date" header: the fixed HTTP form
    /// "Sun, 06 Nov 1994 08:49:37 GMT" (zone GMT or +0000), in UTC. Anything else gives nothing.
    static std::optional<QDateTime> parseDateHeader(const ZVHttpResponse &response, const QUrl &url);
    static std::optional<QDateTime> parseHttpDate(const QByteArray &value);

    /// Time-out of the HEAD request (tests shorten it).
    static void setTimeoutMs(int ms);
    static int timeoutMs();
};

}  // namespace zvservices
