#pragma once
// The update check against the update feed of this build (build setting ZV_UPDATE_FEED_URL):
// a JSON object {"version": "1.2.0", "url": "<where to get it>"} fetched over the cloud client's
// network thread (a feed at a file: address of this machine is read from disk on its worker). A version newer than the
// running one is logged and announced through updateAvailable. With no feed configured (the default) nothing is ever
// fetched, and the log says so once.
//
// Its settings live in their own group "SoftwareUpdate" of the settings file: "AutomaticChecks"
// (the flag, which the settings store's setAutoUpdate writes) and "CheckInterval" (seconds
// between checks; 3600 when unset or not positive). While the flag is on, a check is repeated at
// that interval; once it is off, no further check is made.

#include "zvservices/ui/ZVUpdateChecker.h"

#include <QObject>
#include <QString>
#include <QTimer>

namespace zvservices {

class ZVFeedUpdateChecker : public QObject, public ZVUpdateChecker {
    Q_OBJECT
public:
    /// feedUrl: the feed; the build's when not given.
    explicit ZVFeedUpdateChecker(QObject *parent = nullptr);
    ZVFeedUpdateChecker(QString feedUrl, QObject *parent = nullptr);

    void checkForUpdatesInBackground() override;

    /// The settings group's flag: whether it was ever stored, and its value.
    static bool isAutomaticChecksSet();
    static bool automaticChecks();
    /// Seconds between two automatic checks.
    static int checkInterval();

    QString feedUrl() const { return feedUrl_; }
    /// Where the next automatic check is scheduled from (tests read its interval).
    const QTimer &repeatTimer() const { return repeat_; }

signals:
    /// A newer version than the running one; url is where the feed says to get it.
    void updateAvailable(const QString &version, const QString &url);
    /// One check ended (also without an answer); for tests.
    void checkFinished();

private:
    void fetch();
    void handleFeed(const QByteArray &body, const QString &error);

    QString feedUrl_;
    bool saidNoFeed_ = false;
    bool inFlight_ = false;
    QTimer repeat_;
};

}  // namespace zvservices
