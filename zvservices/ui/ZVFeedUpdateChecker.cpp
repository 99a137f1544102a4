/*
 * Checks the update feed: fetch reads a file address from disk on a network worker and any other
 * address over HTTP, and both answers come back on the main thread to handleFeed. handleFeed
 * compares the feed's version with the running one, emits updateAvailable for a newer one and,
 * while automatic checks are on, re-arms the single-shot repeat timer. inFlight_ keeps one fetch
 * at a time. checkFinished ends each check that gets past the empty-feed and in-flight tests.
 */
#include "zvservices/ui/ZVFeedUpdateChecker.h"

#include "zvservices/cloud/ZVNetworkThread.h"
#include "zvservices/foundation/ZVHelper.h"
#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/foundation/ZVNotificationCenter.h"
#include "zvservices/foundation/ZVUserDefaults.h"

#include "zvconfig.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QUrl>

#include <algorithm>
#include <limits>

namespace zvservices {

namespace {

constexpr char kAutomaticChecks[] = "SoftwareUpdate/AutomaticChecks";
constexpr char kCheckInterval[] = "SoftwareUpdate/CheckInterval";
// Used when the stored interval is missing, zero or negative.
constexpr int kDefaultIntervalSeconds = 3600;
constexpr int kFeedTimeoutMs = 30000;
// A feed is a small JSON object: more of a local file is not read.
constexpr qint64 kMaxLocalFeedSize = 1024 * 1024;

}  // namespace

ZVFeedUpdateChecker::ZVFeedUpdateChecker(QObject *parent)
    : ZVFeedUpdateChecker(QString::fromUtf8(zvconfig::kUpdateFeedUrl), parent) {}

ZVFeedUpdateChecker::ZVFeedUpdateChecker(QString feedUrl, QObject *parent)
    : QObject(parent), feedUrl_(std::move(feedUrl)) {
    // Single shot, re-armed only at the end of handleFeed: the next check counts from the last
    // answer, not from the last start.
    repeat_.setSingleShot(true);
    connect(&repeat_, &QTimer::timeout, this, [this] {
        // The flag is read when the timer fires: once it is off, a pending timer fetches nothing.
        if (automaticChecks())
            fetch();
    });
}

bool ZVFeedUpdateChecker::isAutomaticChecksSet() {
    return ZVUserDefaults::open()->contains(QLatin1String(kAutomaticChecks));
}

bool ZVFeedUpdateChecker::automaticChecks() {
    return ZVUserDefaults::open()->value(QLatin1String(kAutomaticChecks), false).toBool();
}

int ZVFeedUpdateChecker::checkInterval() {
    // A missing or non-numeric value reads as 0 and so takes the default.
    const int seconds = ZVUserDefaults::open()->value(QLatin1String(kCheckInterval), 0).toInt();
    return seconds > 0 ? seconds : kDefaultIntervalSeconds;
}

void ZVFeedUpdateChecker::checkForUpdatesInBackground() {
    // Later, so that the caller's start-up (the logger's outputs among it) goes on first.
    QTimer::singleShot(0, this, &ZVFeedUpdateChecker::fetch);
}

void ZVFeedUpdateChecker::fetch() {
    // A check started by hand resets the schedule; handleFeed arms it again.
    repeat_.stop();
    if (feedUrl_.isEmpty()) {
        // Logged once per checker; no checkFinished and no repeat, so nothing runs again.
        if (!saidNoFeed_) {
            saidNoFeed_ = true;
            ZVLOG("No update feed is configured (build setting ZV_UPDATE_FEED_URL): updates are not checked");
        }
        return;
    }
    // Dropped without checkFinished; the running check's answer re-arms the timer.
    if (inFlight_)
        return;
    const QUrl url(feedUrl_);
    // A relative address such as "feed.json" ends the check without arming a repeat.
    if (!url.isValid() || url.isRelative()) {
        ZVLOG("The update feed address is not usable: %s", qPrintable(feedUrl_));
        emit checkFinished();
        return;
    }
    inFlight_ = true;
    // The QPointer becomes null when the checker is destroyed, so a late answer is dropped.
    QPointer<ZVFeedUpdateChecker> self(this);
    // Back to the main thread, where the checker lives; dropped when it is gone.
    const auto answer = [self](const QByteArray &body, const QString &error) {
        ZVNotificationCenter::runOnMainThread([self, body, error] {
            if (self)
                self->handleFeed(body, error);
        });
    };
    if (url.isLocalFile()) {
        // A feed of this build on this machine is read from disk: the network layer reads no
        // local file.
        ZVNetworkThread::instance().runOnWorker([answer, path = url.toLocalFile()] {
            QFile feed(path);
            if (!feed.open(QIODevice::ReadOnly))
                answer(QByteArray(), feed.errorString());
            else
                answer(feed.read(kMaxLocalFeedSize), QString());
        });
        return;
    }
    ZVUrlRequest request;
    request.url = url;
    request.timeoutMs = kFeedTimeoutMs;
    ZVNetworkThread::instance().send(request, [answer](const ZVHttpResponse &response) {
        QString error;
        // Network error first, then any status outside 200 to 299, e.g. 404 gives "HTTP 404"; a
        // status of 0 is not an error.
        if (response.networkError != QNetworkReply::NoError)
            error = response.errorString;
        else if (response.statusCode != 0 && (response.statusCode < 200 || response.statusCode > 299))
            error = QStringLiteral("HTTP %1").arg(response.statusCode);
        answer(response.body, error);
    });
}

void ZVFeedUpdateChecker::handleFeed(const QByteArray &body, const QString &error) {
    // Cleared before anything else, so every answer, failed or not, lets the next fetch run.
    inFlight_ = false;
    if (!error.isEmpty()) {
        ZVLOG("The update check failed: %s", qPrintable(error));
    } else {
        // A body that is not a JSON object gives an empty object, so version is empty.
        const QJsonObject feed = QJsonDocument::fromJson(body).object();
        const QString version = feed.value(QLatin1String("version")).toString();
        const QString url = feed.value(QLatin1String("url")).toString();
        if (version.isEmpty()) {
            ZVLOG("The update feed holds no version");
        } else if (ZVHelper::compareVersionText(version, ZVHelper::getApplicationVersion()) > 0) {
            ZVLOG("ZvServices %s is available: %s", qPrintable(version), qPrintable(url));
            emit updateAvailable(version, url);
        } else {
            ZVLOG("ZvServices is up to date (feed version %s)", qPrintable(version));
        }
    }
    if (automaticChecks())
        repeat_.start(int(std::min<qint64>(qint64(checkInterval()) * 1000, std::numeric_limits<int>::max())));
    // Emitted after the timer is armed, so a test on checkFinished sees its interval.
    emit checkFinished();
}

}  // namespace zvservices
