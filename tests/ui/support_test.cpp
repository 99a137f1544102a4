// The Support tab: the logging switch, the log archive and deleting every local session, with
// the engine's side played by a fake.
#include "tests/ui/UiTestSupport.h"

#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/foundation/ZVPreferencesManager.h"
#include "zvservices/ui/ZVLocalStoreControlProtocol.h"
#include "zvservices/ui/ZVSupportViewController.h"

#include "zvconfig.h"

#include <QCheckBox>
#include <QDateTime>
#include <QFile>
#include <QPushButton>
#include <QRegularExpression>

#include <memory>
#include <optional>

using namespace zvservices;
using namespace zvtest;

namespace {

// Stands in for the engine side of the Support tab. Its three flags answer the guard questions the
// tab asks before a delete, and its counters record each call, so a test can check which steps ran
// and how often.
class FakeLocalStore : public ZVLocalStoreControlProtocol {
public:
    bool connected = false;
    bool synching = false;
    bool storing = false;
    // When set, deleteAllSessionsInfo reports this error to its handler. When empty, the handler
    // gets success.
    std::optional<zvapiusb::ZvError> failure;
    int deletes = 0;
    int listsEmptied = 0;
    int cleans = 0;

    bool isAnyDeviceConnected() override { return connected; }
    bool isSynching() override { return synching; }
    bool isStoring() override { return storing; }
    // Counts the call, then copies failure before posting, so the handler gets the outcome set
    // when the call was made even if the test changes failure later. The handler runs later on the
    // main thread, not inside the call, so tests must wait (waitFor or spin) before checking what
    // followed.
    void deleteAllSessionsInfo(DeleteHandler handler) override {
        ++deletes;
        const auto f = failure;
        ZVNotificationCenter::runOnMainThread(
            [handler, f] { handler(f ? zvapiusb::ZvResult<void>(*f) : zvapiusb::ZvResult<void>::success()); });
    }
    // ConfirmedDeleteEmptiesTheListsOnlyWhenTheStoreIsGone expects this count to rise only after a
    // delete that succeeded.
    void removeAllSessionsFromDevices() override { ++listsEmptied; }
    void cleanStorage() override { ++cleans; }
};

// Each test gets a fresh TemporaryHome, preferences, fake store and a shown tab wired to both. The
// preferences and store are set before initializeView, so the view starts from what prefs holds.
class SupportTab : public TemporaryHome {
protected:
    void SetUp() override {
        TemporaryHome::SetUp();
        prefs = std::make_shared<ZVPreferencesManager>();
        store = std::make_shared<FakeLocalStore>();
        tab = std::make_unique<ZVSupportViewController>();
        tab->setPreferences(prefs);
        tab->setDeviceManager(store);
        tab->resize(640, 480);
        tab->show();
        tab->initializeView();
    }
    void TearDown() override {
        // The tab is destroyed before the base teardown, so none of it outlives the temporary
        // home.
        tab.reset();
        TemporaryHome::TearDown();
    }

    QString logsFolder() const { return ZVLogger::defaultLogsDirectory(); }
    // Nothing creates this folder in SetUp. Each test decides whether it exists, and
    // WithoutADesktopFolderTheArchiveStaysInTheLogFolder relies on its absence.
    QString desktopFolder() const { return homePath() + "/Desktop"; }
    void writeLogFile() {
        ASSERT_TRUE(QDir().mkpath(logsFolder()));
        QFile f(logsFolder() + "/log-DEV-1.txt");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[2024-01-01 10:00:00] [1] \tapplicationDidFinishLaunching\n");
    }
    // QDir::Files leaves out directories with matching names, such as the ones
    // AnArchiveThatCannotBeMovedShowsErrorAndStaysInTheLogFolder plants on the desktop.
    QStringList archivesIn(const QString &folder) const {
        return QDir(folder).entryList({"ZvServices_logs_*.zip"}, QDir::Files);
    }
    // After the first alert appears, spins 20 ms so that a second alert showing right after is
    // also seen. Returns nullptr unless exactly one alert is open, so a duplicate alert fails the
    // test.
    QMessageBox *waitForOneAlert() {
        if (!waitFor([] { return !openAlerts().isEmpty(); }))
            return nullptr;
        spin(20ms);
        const auto alerts = openAlerts();
        return alerts.size() == 1 ? alerts[0] : nullptr;
    }
    // The exact text expected, with the archive path and the configured support address filled in.
    // It must match character for character, including " \n\n".
    QString messageFor(const QString &path) const {
        return QString("A zip file containing the logs have been created and saved at %1. \n\nPlease send the log "
                       "archive to %2 and describe them your issue. Thank you.")
            .arg(path, QString::fromUtf8(zvconfig::kSupportEmail));
    }

    // Shared, because the tab holds the same preferences and store the test inspects.
    std::shared_ptr<ZVPreferencesManager> prefs;
    std::shared_ptr<FakeLocalStore> store;
    std::unique_ptr<ZVSupportViewController> tab;
};

}  // namespace

// Re-running initializeView after setAllowLog(false) shows that the box follows the stored value.
// Each click flips both the stored setting and the logger.
TEST_F(SupportTab, AllowLogShowsAndStoresTheSetting) {
    prefs->setAllowLog(false);
    tab->initializeView();
    EXPECT_FALSE(tab->checkAllowLog->isChecked());
    tab->checkAllowLog->click();
    EXPECT_TRUE(prefs->getAllowLog());
    EXPECT_TRUE(ZVLogger::isOn());
    tab->checkAllowLog->click();
    EXPECT_FALSE(prefs->getAllowLog());
    EXPECT_FALSE(ZVLogger::isOn());
}

TEST_F(SupportTab, TheLogArchiveLandsOnTheDesktopWithItsMessage) {
    writeLogFile();
    ASSERT_TRUE(QDir().mkpath(desktopFolder()));
    tab->buttonSendLogs->click();
    EXPECT_FALSE(tab->buttonSendLogs->isEnabled());  // one archive at a time
    QMessageBox *alert = waitForOneAlert();
    ASSERT_TRUE(alert);
    const QStringList onDesktop = archivesIn(desktopFolder());
    ASSERT_EQ(onDesktop.size(), 1);
    // Fourteen digits, as in the yyyyMMddHHmmss stamp that
    // AnArchiveThatCannotBeMovedShowsErrorAndStaysInTheLogFolder builds.
    EXPECT_TRUE(QRegularExpression("^ZvServices_logs_\\d{14}\\.zip$").match(onDesktop[0]).hasMatch());
    EXPECT_TRUE(archivesIn(logsFolder()).isEmpty());
    EXPECT_EQ(alert->text(), "Log files");
    EXPECT_EQ(alert->informativeText(), messageFor(desktopFolder() + "/" + onDesktop[0]));
    EXPECT_EQ(buttonTexts(alert), QStringList{"OK"});
    EXPECT_TRUE(tab->buttonSendLogs->isEnabled());
    EXPECT_TRUE(QFile::exists(logsFolder() + "/log-DEV-1.txt"));  // the logs themselves stay
}

TEST_F(SupportTab, WithoutADesktopFolderTheArchiveStaysInTheLogFolder) {
    writeLogFile();
    tab->buttonSendLogs->click();
    QMessageBox *alert = waitForOneAlert();
    ASSERT_TRUE(alert);
    const QStringList kept = archivesIn(logsFolder());
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(alert->text(), "Log files");
    EXPECT_EQ(alert->informativeText(), messageFor(logsFolder() + "/" + kept[0]));
    EXPECT_FALSE(QFileInfo::exists(desktopFolder()));  // none is made
}

TEST_F(SupportTab, AnArchiveThatCannotBeMovedShowsErrorAndStaysInTheLogFolder) {
    writeLogFile();
    // Whatever second the archive is named after, its name is taken on the desktop.
    const QDateTime now = QDateTime::currentDateTime();
    // s from -2 to 20 gives 23 names, from two seconds before now to twenty after. For example,
    // now 12:00:00 gives ..._115958.zip through ..._120020.zip, each made as a directory.
    for (int s = -2; s <= 20; ++s)
        ASSERT_TRUE(
            QDir().mkpath(desktopFolder() + "/ZvServices_logs_" + now.addSecs(s).toString("yyyyMMddHHmmss") + ".zip"));
    tab->buttonSendLogs->click();
    QMessageBox *alert = waitForOneAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text(), "Error");
    EXPECT_FALSE(alert->informativeText().isEmpty());
    // The archive was made but not moved, so exactly one stays in the logs folder.
    EXPECT_EQ(archivesIn(logsFolder()).size(), 1);
}

// In the first case all three flags are true, yet only the connected alert shows. So connection is
// checked first, then syncing, then storing.
TEST_F(SupportTab, EachGuardRefusesWithItsOwnAlert) {
    struct Case {
        const char *name;
        bool connected, synching, storing;
        QString message, informative;
    };
    const Case cases[] = {
        {"module plugged in", true, true, true, "Zorvalins connected.",
         "In order to delete local session, all Zorvalins must be unplugged."},
        {"upload running", false, true, true, "Syncing",
         "In order to delete local session, all sessions syncing must be aborted."},
        {"sessions being stored", false, false, true, "Storing",
         "In order to delete local session, all sessions storing must be finished."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        store->connected = c.connected;
        store->synching = c.synching;
        store->storing = c.storing;
        tab->buttonDelete->click();
        const auto alerts = openAlerts();
        ASSERT_EQ(alerts.size(), 1);
        EXPECT_EQ(alerts[0]->text(), c.message);
        EXPECT_EQ(alerts[0]->informativeText(), c.informative);
        EXPECT_EQ(buttonTexts(alerts[0]), QStringList{"OK"});
        // Closing the alert keeps the next case's count of exactly one open alert true.
        closeAllAlerts();
    }
    // No guard lets the request reach the store.
    EXPECT_EQ(store->deletes, 0);
}

TEST_F(SupportTab, CancelDeletesNothing) {
    tab->buttonDelete->click();
    auto alerts = openAlerts();
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_EQ(alerts[0]->text(), "Delete ALL local sessions?");
    EXPECT_EQ(alerts[0]->informativeText(), "Deleted sessions cannot be restored.");
    EXPECT_EQ(alerts[0]->icon(), QMessageBox::Critical);
    EXPECT_EQ(buttonTexts(alerts[0]), (QStringList{"OK", "Cancel"}));
    ASSERT_TRUE(pressAlertButton(alerts[0], "Cancel"));
    // Gives any posted work time to run before the counters are read.
    spin(50ms);
    EXPECT_EQ(store->deletes, 0);
    EXPECT_EQ(store->listsEmptied, 0);
    EXPECT_EQ(store->cleans, 0);
}

// On success, each of the three store steps runs once and no alert follows. On failure, the
// error's message is shown, listsEmptied and cleans stay at 1, and the button is enabled again.
TEST_F(SupportTab, ConfirmedDeleteEmptiesTheListsOnlyWhenTheStoreIsGone) {
    tab->buttonDelete->click();
    ASSERT_TRUE(pressAlertButton(openAlerts().value(0), "OK"));
    // The fake answers on a later turn of the event loop, so this waits for the tab to finish
    // deleting.
    ASSERT_TRUE(waitFor([&] { return !tab->isDeleting(); }));
    EXPECT_EQ(store->deletes, 1);
    EXPECT_EQ(store->listsEmptied, 1);
    EXPECT_EQ(store->cleans, 1);
    spin(20ms);
    EXPECT_TRUE(openAlerts().isEmpty());

    // An undeletable store: "Error" with the reason, and the lists are left alone.
    store->failure = zvapiusb::ZvError("com.drelmontlabs.deviceManager", 13, "Permission denied: DEV/ZV0042");
    tab->buttonDelete->click();
    ASSERT_TRUE(pressAlertButton(openAlerts().value(0), "OK"));
    QMessageBox *alert = waitForOneAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text(), "Error");
    EXPECT_EQ(alert->informativeText(), "Permission denied: DEV/ZV0042");
    EXPECT_EQ(store->deletes, 2);
    EXPECT_EQ(store->listsEmptied, 1);
    EXPECT_EQ(store->cleans, 1);
    EXPECT_TRUE(tab->buttonDelete->isEnabled());
}

// The guards are checked again after confirmation: a module that connects while the question is
// open stops the delete at OK.
TEST_F(SupportTab, AModulePluggedInWhileAskingStopsTheDelete) {
    tab->buttonDelete->click();
    QMessageBox *ask = openAlerts().value(0);
    ASSERT_TRUE(ask);
    store->connected = true;
    ASSERT_TRUE(pressAlertButton(ask, "OK"));
    QMessageBox *alert = waitForOneAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text(), "Zorvalins connected.");
    EXPECT_EQ(store->deletes, 0);
}
