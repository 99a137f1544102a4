// The background update check: without a feed it does nothing and says so once; with one it
// reports only a newer version and repeats at its interval while automatic checks stay on.
#include "tests/ui/CapturedLog.h"
#include "tests/ui/UiTestSupport.h"

#include "zvservices/foundation/ZVHelper.h"
#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/foundation/ZVPreferencesManager.h"
#include "zvservices/ui/ZVFeedUpdateChecker.h"

#include <QFile>
#include <QSignalSpy>
#include <QUrl>

using namespace zvservices;
using namespace zvtest;

namespace {

// Logging is switched on and captured, so tests compare exact log lines. TearDown removes the
// outputs so the shared logger stops writing into a finished test's log.
class UpdateChecker : public TemporaryHome {
protected:
    void SetUp() override {
        TemporaryHome::SetUp();
        ZVLogger::turnLogOn();
        ZVLogger::sharedInstance().addOutput(log);
    }
    void TearDown() override {
        ZVLogger::sharedInstance().removeAllOutputs();
        TemporaryHome::TearDown();
    }
    // Every call overwrites the same feed.json and returns its file URL. EXPECT rather than
    // ASSERT, because gtest's ASSERT macros only work in functions that return void.
    QString writeFeed(const QByteArray &json) {
        const QString path = home.path() + "/feed.json";
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(json);
        return QUrl::fromLocalFile(path).toString();
    }

    std::shared_ptr<CapturedLog> log = std::make_shared<CapturedLog>();
    // Cases switch automatic checks through this object before each checker is made.
    ZVPreferencesManager prefs{QStringLiteral("/opt/zv/bin/ZvServicesHelper")};
};

// Two requests give no finish, no timer and a single log line, so the notice is given once per
// checker.
TEST_F(UpdateChecker, WithoutAFeedNothingIsFetchedAndTheLogSaysSoOnce) {
    ZVFeedUpdateChecker checker{QString()};
    QSignalSpy finished(&checker, &ZVFeedUpdateChecker::checkFinished);
    checker.checkForUpdatesInBackground();
    checker.checkForUpdatesInBackground();
    spin(50ms);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_FALSE(checker.repeatTimer().isActive());
    EXPECT_EQ(log->take(),
              QStringList{"No update feed is configured (build setting ZV_UPDATE_FEED_URL): updates are not checked"});
}

TEST_F(UpdateChecker, ANewerVersionIsAnnouncedAndChecksRepeatWhileSwitchedOn) {
    struct Case {
        const char *name;
        QByteArray feed;
        bool automatic;
        bool announced;
    };
    const QByteArray newer = R"({"version": "99.0.0", "url": "https://example.org/zvservices-99.0.0"})";
    // A feed announcing the running version, which must not count as an update.
    const QByteArray same = R"({"version": ")" + QByteArray(ZVHelper::getApplicationVersion().toUtf8()) + R"("})";
    const Case cases[] = {
        {"newer", newer, true, true},
        {"the running version", same, true, false},
        {"older", R"({"version": "0.0.1"})", true, false},
        {"no version", R"({"url": "x"})", true, false},
        {"not JSON", "<html>", true, false},
        {"newer, checks off", newer, false, true},
    };
    // An update is announced only when the feed is newer. Same, older, missing and non-JSON feeds
    // all finish quietly. The last case shows that an explicit check still announces when
    // automatic checks are off, but starts no timer.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        prefs.setAutoUpdate(c.automatic);
        ZVFeedUpdateChecker checker(writeFeed(c.feed));
        QSignalSpy finished(&checker, &ZVFeedUpdateChecker::checkFinished);
        QSignalSpy available(&checker, &ZVFeedUpdateChecker::updateAvailable);
        checker.checkForUpdatesInBackground();
        ASSERT_TRUE(waitFor([&] { return finished.count() == 1; }));
        // ASSERT, so available[0] is read only when exactly one signal came.
        ASSERT_EQ(available.count(), c.announced ? 1 : 0);
        if (c.announced) {
            EXPECT_EQ(available[0][0].toString(), "99.0.0");
            EXPECT_EQ(available[0][1].toString(), "https://example.org/zvservices-99.0.0");
        }
        EXPECT_EQ(checker.repeatTimer().isActive(), c.automatic);
        if (c.automatic) {
            // 3600 * 1000 ms = 3,600,000 ms, one hour between checks.
            EXPECT_EQ(checker.repeatTimer().interval(), 3600 * 1000);
        }
    }
}

// A missing file still ends the check once, with no announcement, exactly one log line and the
// timer running for a later try.
TEST_F(UpdateChecker, AnUnreachableFeedIsLoggedAndTriedAgainLater) {
    prefs.setAutoUpdate(true);
    ZVFeedUpdateChecker checker(QUrl::fromLocalFile(home.path() + "/missing.json").toString());
    QSignalSpy finished(&checker, &ZVFeedUpdateChecker::checkFinished);
    QSignalSpy available(&checker, &ZVFeedUpdateChecker::updateAvailable);
    checker.checkForUpdatesInBackground();
    ASSERT_TRUE(waitFor([&] { return finished.count() == 1; }));
    EXPECT_EQ(available.count(), 0);
    EXPECT_TRUE(checker.repeatTimer().isActive());
    const QStringList lines = log->take();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith("The update check failed: ")) << lines[0].toStdString();
}

}  // namespace
