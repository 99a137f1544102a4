/*
 * Fetches the current time from a time host's HEAD response. timeRequest builds the request using
 * the time-out in effect at that moment. readNetworkDate sends it through the network thread, and
 * dateOf turns the response into a date or an error. getNetworkDateAsync reduces that result to an
 * optional date, and getNetworkDate blocks on it. parseDateHeader logs the raw header and its
 * epoch value, then returns parseHttpDate's strict parse. The only shared state is the atomic
 * time-out; it is read when each request is built, so a change affects later requests only.
 */
#include "zvservices/cloud/ZVNetworkTime.h"

#include "zvservices/cloud/ZVCloudLog.h"
#include "zvservices/cloud/ZVCloudSettings.h"

#include <QCoreApplication>
#include <QDate>
#include <QThread>
#include <QTime>
#include <QTimeZone>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>

namespace zvservices {

namespace {

// Atomic so that the setter and request building can run on different threads without a lock; it
// starts at 15000 ms.
std::atomic<int> gTimeoutMs{15000};

// Linear search with an exact, case-sensitive match, so "mon" or "NOV" gives -1 just as an unknown
// name does.
int indexOf(const char *const names[], int count, const QByteArray &token) {
    for (int i = 0; i < count; ++i) {
        if (token == names[i])
            return i;
    }
    return -1;
}

// Both length bounds are inclusive and only ASCII digits pass, so a sign, space or empty token
// fails and the later toInt calls always see plain digits.
bool allDigits(const QByteArray &t, int minLen, int maxLen) {
    if (t.size() < minLen || t.size() > maxLen)
        return false;
    for (char c : t) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

ZVUrlRequest timeRequest() {
    ZVUrlRequest r;
    r.url = QUrl(ZVCloudSettings::timeHostUrl());
    r.method = "HEAD";
    r.timeoutMs = gTimeoutMs.load();
    return r;
}

// The date of a time host's answer, or why there is none.
zvapiusb::ZvResult<QDateTime> dateOf(const ZVHttpResponse &response, const QUrl &url) {
    const QString context = QStringLiteral("reading network time from %1").arg(url.toString());
    // Status 0 is taken as no HTTP answer at all, so the error comes from the response's network
    // failure and the host URL is its context.
    if (response.statusCode == 0) {
        ZVCloudLog::log(QStringLiteral("Unable to get network date from url: %1").arg(url.toString()));
        return ZVNetworkErrorFor(response).withContext(context.toStdString());
    }
    if (std::optional<QDateTime> date = ZVNetworkTime::parseDateHeader(response, url))
        return *date;
    return ZVMakeServiceError(kZVNetworkErrorDomain, ZVNetworkErrorBadServerResponse,
                              QStringLiteral("The time host sent no usable Date header"), context);
}

// False when no QCoreApplication exists yet, so before the application is created no thread is
// treated as the main one.
bool onMainThread() {
    const QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

}  // namespace

void ZVNetworkTime::setTimeoutMs(int ms) { gTimeoutMs = ms; }

int ZVNetworkTime::timeoutMs() { return gTimeoutMs; }

std::optional<QDateTime> ZVNetworkTime::parseHttpDate(const QByteArray &raw) {
    static const char *const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    QByteArray value = raw.trimmed();
    // Replaces every "GMT" in the text, so both "... 08:49:37 GMT" and "... 08:49:37 +0000" end in
    // "+0000" and pass the zone check further down.
    value.replace("GMT", "+0000");
    // "EEE, dd MMM yyyy HH:mm:ss +0000"
    const QList<QByteArray> parts = value.split(' ');
    // "Sun, 06 Nov 1994 08:49:37 +0000" splits into "Sun,", "06", "Nov", "1994", "08:49:37",
    // "+0000". A double space or a missing field changes the count and the date is rejected.
    if (parts.size() != 6)
        return std::nullopt;
    // The day name must carry its comma and be one of the seven names; it is not compared with the
    // weekday of the date itself.
    if (!parts[0].endsWith(',') || indexOf(days, 7, parts[0].chopped(1)) < 0)
        return std::nullopt;
    // The day may have one or two digits, so "6" and "06" both pass; the year must have exactly
    // four.
    if (!allDigits(parts[1], 1, 2) || !allDigits(parts[3], 4, 4))
        return std::nullopt;
    int month = indexOf(months, 12, parts[2]);
    if (month < 0)
        return std::nullopt;
    const QList<QByteArray> hms = parts[4].split(':');
    if (hms.size() != 3 || !allDigits(hms[0], 2, 2) || !allDigits(hms[1], 2, 2) || !allDigits(hms[2], 2, 2))
        return std::nullopt;
    if (parts[5] != "+0000")
        return std::nullopt;
    // The month index is zero-based, so "Nov" gives 10 and QDate receives 11. QDate and QTime
    // reject impossible values such as day 31 of February or hour 24, and those give nothing.
    QDate date(parts[3].toInt(), month + 1, parts[1].toInt());
    QTime time(hms[0].toInt(), hms[1].toInt(), hms[2].toInt());
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, QTimeZone::utc());
}

std::optional<QDateTime> ZVNetworkTime::parseDateHeader(const ZVHttpResponse &response, const QUrl &url) {
    // A response with no headers at all is logged and gives nothing. With headers but no usable
    // Date, the parse below fails and the raw text is still logged.
    if (response.headers.isEmpty()) {
        ZVCloudLog::log(QStringLiteral("NO Clock value returned by URL %1").arg(url.toString()));
        return std::nullopt;
    }
    const QByteArray raw = response.header("Date");
    std::optional<QDateTime> date = parseHttpDate(raw);
    ZVCloudLog::log(
        QStringLiteral("Clock value returned by URL : %1 (%2)").arg(QString::fromUtf8(raw), url.toString()));
    // Epoch seconds with six decimals, e.g. 784111777.000000 for the example date; 0 is logged
    // when the parse failed.
    const double epoch = date ? static_cast<double>(date->toMSecsSinceEpoch()) / 1000.0 : 0.0;
    ZVCloudLog::log(QStringLiteral("Epoch Clock value returned by URL : %1 (%2)")
                        .arg(QString::number(epoch, 'f', 6), url.toString()));
    return date;
}

void ZVNetworkTime::readNetworkDate(std::function<void(const zvapiusb::ZvResult<QDateTime> &)> handler) {
    ZVUrlRequest request = timeRequest();
    const QUrl url = request.url;
    // The URL is copied into the callback so dateOf can name the host whatever thread the response
    // arrives on.
    ZVNetworkThread::instance().send(
        request, [handler = std::move(handler), url](const ZVHttpResponse &r) { handler(dateOf(r, url)); });
}

void ZVNetworkTime::getNetworkDateAsync(DateHandler handler) {
    readNetworkDate([handler = std::move(handler)](const zvapiusb::ZvResult<QDateTime> &date) {
        // An empty handler is skipped; an error result is reduced to an empty optional, so the
        // reason is lost here.
        if (handler)
            handler(date.ok() ? std::optional<QDateTime>(*date) : std::nullopt);
    });
}

zvapiusb::ZvResult<QDateTime> ZVNetworkTime::getNetworkDate() {
    const ZVNetworkThread &net = ZVNetworkThread::instance();
    // The checks run in this order, so the message names the network thread first, then the
    // worker, then the main thread.
    if (net.isNetworkThread() || net.isWorkerThread() || onMainThread()) {
        const char *where = net.isNetworkThread()  ? "the network thread"
                            : net.isWorkerThread() ? "a worker of the cloud client"
                                                   : "the main thread";
        return ZVMakeServiceError(kZVServiceErrorDomain, ZVServiceErrorWouldBlock,
                                  QStringLiteral("Network time cannot be waited for on this thread"),
                                  QStringLiteral("reading network time synchronously on %1").arg(QLatin1String(where)));
    }
    // Held in a shared_ptr because std::promise is move-only, and the lambda stored in a
    // std::function must be copyable.
    auto promise = std::make_shared<std::promise<zvapiusb::ZvResult<QDateTime>>>();
    auto future = promise->get_future();
    readNetworkDate([promise](const zvapiusb::ZvResult<QDateTime> &d) { promise->set_value(d); });
    // Blocks until the callback sets the value; if the callback is never called, this call never
    // returns.
    return future.get();
}

}  // namespace zvservices
