// The device detail screen over a device manager that records what it is asked: the panel, the
// reactions to the engine, the context menu, and the module actions with their messages.
#include "tests/support/mockcloud/FakeAccountStores.h"
#include "tests/ui/DetailTestSupport.h"

#include "zvservices/cloud/ZVDataLookup.h"
#include "zvservices/engine/ZVDeviceSyncher.h"
#include "zvservices/engine/ZVReachability.h"
#include "zvservices/engine/ZVSessionFileRepository.h"
#include "zvservices/foundation/ZVNotificationCenter.h"
#include "zvservices/ui/MessageBoxViewController.h"
#include "zvservices/ui/ZVBusyIndicator.h"
#include "zvservices/ui/ZVDeviceActionFlows.h"
#include "zvservices/ui/ZVFolderRevealer.h"
#include "zvservices/ui/ZVProgressPacer.h"
#include "zvservices/ui/ZVStyleManager.h"
#include "zvservices/ui/ZVView.h"
#include "zvservices/ui/ZVZorvalinsViewController.h"

#include "zvconfig.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QVBoxLayout>

#include <map>

using namespace zvservices;
using namespace zvtest;

namespace {

const QString kSerial = QStringLiteral("ZV0000000000000042");
const QString kOther = QStringLiteral("ZV0000000000000043");

class DetailTest : public TemporaryHome {
protected:
    void SetUp() override {
        TemporaryHome::SetUp();
        // The fake manager records each request it gets as a string such as "sync <serial>".
        // Plugging kSerial lets it accept commands for that module; tests clear plugged to make it
        // refuse them at once.
        mgr = std::make_shared<FakeDeviceManager>();
        mgr->plugged.insert(kSerial);
        creds = std::make_shared<FakeCredentials>();
        creds->username = "coach@example.com";
        creds->password = "secret";
        // The signed-in user's id 1234 is the value the assign tests expect to see in the recorded
        // call "assign 1234 <serial>".
        creds->user = makeUser(1234, "Casey", "Coach");
        // HeldUsersService keeps user look-ups pending until a test calls answer(), unless
        // answerAtOnce is set, so each test decides when names arrive.
        service = std::make_shared<HeldUsersService>();
        lookup = std::make_unique<ZVDataLookup>(service);
        // The folder exists but starts empty, so no update is offered until a test adds a package
        // file to it.
        fwDir = home.path() + "/firmware";
        QDir().mkpath(fwDir);
        // Only the path is set here. The file is absent until installRamBsl() creates it, and its
        // presence decides whether old firmware counts as locked.
        ramBsl = home.path() + "/ram_bsl.txt";

        // The window is the Qt parent of the flows and the screen. Resetting it, in TearDown or in
        // a test, destroys both.
        window = std::make_unique<QWidget>();
        window->resize(960, 720);
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        // The device list's part: the modules' long actions, which outlive the screen.
        flows = new ZVDeviceActionFlows(window.get());
        flows->setDeviceMgr(mgr);
        // Taken before the screen is wired, so this snapshot holds only what the flows subscribed.
        // screenSubscribers() subtracts it to find the screen's own subscriptions.
        flowSubscribers = mgr->subscribers;
        screen = new ZVZorvalinsViewController(window.get());
        ui = detailWidgets(screen);
        layout->addWidget(screen);
        // Every collaborator and both paths are set before the first show(), because show()
        // initializes the view against them.
        screen->setActionFlows(flows);
        screen->setDeviceMgr(mgr);
        screen->setCredentialMgr(creds);
        screen->setDataLookup(lookup.get());
        screen->setFirmwareFolder(fwDir);
        screen->setRamBslPath(ramBsl);
        // The window is shown so that isVisible(), focus and column widths report real values. In
        // a hidden window every child would read as invisible.
        window->show();

        device = makeDevice(kSerial);
        // The three sessions are ordered newest start first (3000, 2000, 1000), with ready,
        // not-stored and failed statuses. Tests index rows 0 to 2 in this order, and none is
        // synced, so the count label reads "0/3".
        device->setSessions({makeSession(kSerial, 3000, ZVSessionSyncStatusReadyToSync),
                             makeSession(kSerial, 2000, ZVSessionSyncStatusNotStored),
                             makeSession(kSerial, 1000, ZVSessionSyncStatusSyncFailed)});
    }
    void TearDown() override {
        // The window is destroyed first, so the screen drops its subscriptions while the manager
        // and lookup still exist. The revealer is reset because tests replace the process-wide
        // one.
        window.reset();
        ZVFolderRevealer::setRevealer({});
        TemporaryHome::TearDown();
    }

    // What the device list does to show a record; the module is on the bus as the record says.
    void show(const std::shared_ptr<ZVDeviceInfo> &d) {
        // The fake learns the record's connected state before the screen reads it. Unsubscribing
        // before subscribing keeps a single subscription across repeated shows, which
        // ResultsAfterTheScreenHasGoneDoNothing counts. The spin lets queued work run before the
        // test checks anything.
        mgr->showOnTheBus(d);
        screen->setDeviceInfo(d);
        screen->unsubscribeToNotifications();
        screen->subscribeToNotifications();
        screen->initializeView();
        spin(30ms);
    }
    // The file is left empty; only its name counts. For example, zorvalin_1_3_0.zff is offered as
    // "1.3.0".
    void addPackage(const QString &name) { QFile(fwDir + "/" + name).open(QIODevice::WriteOnly); }
    void installRamBsl() { QFile(ramBsl).open(QIODevice::WriteOnly); }
    // Posts the way the engine does, onto the main thread. The spin then lets the queued
    // notification reach the screen before the test checks it.
    void post(const char *name, std::any object) {
        ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(name),
                                                                               std::move(object));
        spin(30ms);
    }
    // Returns empty when no box is showing, so a comparison with expected text fails instead of
    // reading a stale label.
    QString boxText() const { return screen->isMessageShown() ? ui.mbCtrl->labelMessage->text() : QString(); }
    // The subscribers the screen added to the device manager's results.
    std::vector<std::shared_ptr<ZVDeviceCommandDelegate>> screenSubscribers() const {
        // A set difference by pointer: any subscriber already present before the screen was wired
        // belongs to the flows.
        std::vector<std::shared_ptr<ZVDeviceCommandDelegate>> added;
        for (const auto &s : mgr->subscribers)
            if (std::find(flowSubscribers.begin(), flowSubscribers.end(), s) == flowSubscribers.end())
                added.push_back(s);
        return added;
    }
    // True only while the flows are running exactly this action for kSerial. It turns false once
    // the flow ends, whatever the action was.
    bool running(ZVDeviceActionFlow::Action action) const {
        return flows->isRunning(kSerial) && flows->action(kSerial) == action;
    }
    // All four buttons must be enabled. The sync button is checked on its own, because it switches
    // to CANCEL rather than being disabled.
    bool actionButtonsEnabled() const {
        return ui.buttonUpdate->isEnabled() && ui.buttonRestore->isEnabled() && ui.buttonErase->isEnabled() &&
               ui.buttonIdentify->isEnabled();
    }
    // Reads the model's display text rather than the view, so rows out of sight can still be
    // checked.
    QString cell(int row, int column) const {
        auto *m = screen->sessionModel();
        return m->data(m->index(row, column)).toString();
    }

    std::shared_ptr<FakeDeviceManager> mgr;
    std::shared_ptr<FakeCredentials> creds;
    std::shared_ptr<HeldUsersService> service;
    std::unique_ptr<ZVDataLookup> lookup;
    std::unique_ptr<QWidget> window;
    // Raw pointers, because the window owns these widgets.
    ZVZorvalinsViewController *screen = nullptr;
    // Widget handles taken from detailWidgets(); they are valid only while the window lives.
    ZVZorvalinsViewUi ui;
    ZVDeviceActionFlows *flows = nullptr;
    std::vector<std::shared_ptr<ZVDeviceCommandDelegate>> flowSubscribers;
    std::shared_ptr<ZVDeviceInfo> device;
    QString fwDir;
    QString ramBsl;
};

// Shows the connected default record and checks every field, the colours, the table statuses and
// the tooltips. It then takes the view down and checks that the fields are cleared.
TEST_F(DetailTest, PanelOfAConnectedModule) {
    show(device);
    EXPECT_EQ(ui.textFieldSerialNumber->text(), kSerial);
    EXPECT_EQ(ui.textFieldModelNumber->text(), "ZV-M2");
    EXPECT_EQ(ui.textFieldHardwareRevision->text(), "3.1");
    EXPECT_EQ(ui.textFieldFirmwareRevision->text(), "1.2.0");
    EXPECT_EQ(ui.labelConnected->text(), "(Connected)");
    EXPECT_EQ(ui.labelConnected->palette().color(QPalette::WindowText), ZVStyleManager::getZorvalin_ConnectedColor());
    EXPECT_EQ(ui.textFieldBattery->text(), "80%");
    EXPECT_TRUE(ui.labelSessionCounts->isVisible());
    EXPECT_EQ(ui.labelSessionCounts->text(), "0/3");
    ASSERT_EQ(screen->sessionModel()->rowCount(), 3);
    EXPECT_EQ(cell(0, ZVSessionTableModel::StatusColumn), "Ready to Sync");
    EXPECT_EQ(cell(2, ZVSessionTableModel::StatusColumn), "Failed Syncing");
    EXPECT_TRUE(actionButtonsEnabled());
    EXPECT_EQ(ui.buttonRestore->toolTip(), "Restore your Zorvalin Device to its original state");
    // The sync label is awaited because it may be set after initialization returns rather than
    // during it.
    EXPECT_TRUE(waitFor([&] { return ui.buttonSync->text() == "SYNC"; }));

    // Taken down: the values say N/A and nothing is observed any more.
    screen->uninitializeView();
    // Once taken down, the values read N/A and the tooltips are cleared. The screen's
    // subscriptions are gone while the flows' stay.
    EXPECT_EQ(ui.textFieldSerialNumber->text(), "N/A");
    EXPECT_TRUE(ui.buttonUpdate->toolTip().isEmpty());
    EXPECT_TRUE(screenSubscribers().empty());
}

// The start column's text switches to a compact form in a narrow window and back in a wide one.
// The second 1400 case checks the switch back.
TEST_F(DetailTest, NarrowTablesKeepTheUserColumnReadable) {
    device->sessions()[0]->setUserId(11);
    show(device);
    auto *model = screen->sessionModel();
    const auto *first = model->rowAt(0);
    // The expected text comes from the model's own startText() on the first row's start, so only
    // the compact choice is under test, not the date format.
    const QDateTime when = QDateTime::fromSecsSinceEpoch(qint64(first->start->ticks() / 256));
    const struct {
        int windowWidth;
        bool compact;
    } cases[] = {{1400, false}, {640, true}, {1400, false}};
    // One width is kept per mode; both wide cases write the same key, and the last one wins.
    std::map<bool, int> startWidth;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.windowWidth);
        window->resize(c.windowWidth, 720);
        spin(50ms);
        EXPECT_EQ(cell(0, ZVSessionTableModel::StartColumn), model->startText(when, c.compact));
        startWidth[c.compact] = ui.tableViewSessions->columnWidth(ZVSessionTableModel::StartColumn);
    }
    // Short dates leave their room to the users' names.
    EXPECT_LT(startWidth[true] + 60, startWidth[false]);
}

// A disconnected module shows N/A for its readings and user, and hides the session-count label.
// Identify and update cannot be started.
TEST_F(DetailTest, DisconnectedModuleAndNoSessions) {
    device->setIsConnected(false);
    device->setSessions({});
    show(device);
    EXPECT_EQ(ui.labelConnected->text(), "(Disconnected)");
    EXPECT_EQ(ui.labelConnected->palette().color(QPalette::WindowText),
              ZVStyleManager::getZorvalin_DisconnectedColor());
    EXPECT_EQ(ui.textFieldBattery->text(), "N/A");
    EXPECT_EQ(ui.textFieldBattery2->text(), "N/A");
    EXPECT_EQ(ui.textFieldDefaultUser->text(), "N/A");
    EXPECT_EQ(ui.textFieldFirmwareRevision->text(), "N/A");
    EXPECT_FALSE(ui.labelSessionCounts->isVisible());
    EXPECT_FALSE(ui.buttonIdentify->isEnabled());
    EXPECT_FALSE(ui.buttonUpdate->isEnabled());
}

// Each case delivers a battery result and checks the text, the charge word, the bar width and the
// colour. 15 is low and 16 good. Only 100 reads Charged; 99 and 255 read Charging. 255 shows
// "255%" but keeps the full width of 21, like 100. -1 shows N/A with an empty low bar.
TEST_F(DetailTest, BatteryLevels) {
    show(device);
    const QColor good = ZVStyleManager::getGoodBatteryColor();
    const QColor low = ZVStyleManager::getLowBatteryColor();
    const struct {
        int level;
        const char *text;
        const char *charge;
        int width;
        QColor colour;
    } cases[] = {
        {100, "100%", "Charged", 21, good},  {16, "16%", "Charging", 3, good}, {15, "15%", "Charging", 3, low},
        {0, "0%", "Charging", 0, low},       {-1, "N/A", "N/A", 0, low},       {99, "99%", "Charging", 20, good},
        {255, "255%", "Charging", 21, good},
    };
    // The cases run in order on one showing, so each one starts from the previous case's display.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        // As the device manager's battery read reports it.
        mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onGetBatteryLevelCompleted(*makeDevice(kSerial), c.level); });
        // The result carries a fresh record with the same serial. The shown record is the one
        // whose level must change, so the screen matches results by serial.
        ASSERT_TRUE(waitFor([&] { return device->batteryLevel() == c.level; }));
        EXPECT_EQ(ui.textFieldBattery->text(), c.text);
        EXPECT_EQ(ui.textFieldBattery2->text(), c.charge);
        EXPECT_EQ(ui.batteryLevelView->width(), c.width);
        EXPECT_EQ(ui.batteryLevelView->backgroundColor().color(), c.colour);
    }
    // Another module's reading changes nothing.
    mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onGetBatteryLevelCompleted(*makeDevice(kOther), 50); });
    spin(30ms);
    // Only a different serial was delivered, so the text stays at the last case's "255%".
    EXPECT_EQ(ui.textFieldBattery->text(), "255%");
}

// A fresh record is shown per case, after setting the fake's synching and storing sets. Either set
// makes the module busy: actions off, the sync button reads CANCEL with tag 1. A disconnected idle
// module also has its actions off but keeps SYNC with tag 0.
TEST_F(DetailTest, ActionButtonsOnlyForAnIdleConnectedModule) {
    const struct {
        bool connected, synching, storing, enabled;
    } cases[] = {
        {true, false, false, true},
        {true, true, false, false},
        {true, false, true, false},
        {false, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.connected << c.synching << c.storing);
        mgr->synching.clear();
        mgr->storing.clear();
        if (c.synching)
            mgr->synching.insert(kSerial);
        if (c.storing)
            mgr->storing.insert(kSerial);
        auto d = makeDevice(kSerial);
        d->setIsConnected(c.connected);
        show(d);
        EXPECT_EQ(actionButtonsEnabled(), c.enabled);
        // The erase tooltip is present exactly when the actions are enabled.
        EXPECT_EQ(ui.buttonErase->toolTip().isEmpty(), !c.enabled);
        const bool busy = c.synching || c.storing;
        EXPECT_TRUE(waitFor([&] { return ui.buttonSync->text() == (busy ? "CANCEL" : "SYNC"); }));
        EXPECT_EQ(screen->buttonSyncTag(), busy ? 1 : 0);
    }
}

TEST_F(DetailTest, SyncButtonFollowsStoringAndUploading) {
    show(device);
    // While idle, the SYNC button asks the manager to sync this serial.
    ui.buttonSync->click();
    EXPECT_EQ(mgr->calls.last(), "sync " + kSerial);

    mgr->storing.insert(kSerial);
    post(kOnDeviceSessionFetchStatusChanged, device);
    ASSERT_TRUE(waitFor([&] { return ui.buttonSync->text() == "CANCEL"; }));
    EXPECT_FALSE(actionButtonsEnabled());
    // CANCEL during storing cancels both the storing and the sync for the serial.
    ui.buttonSync->click();
    EXPECT_TRUE(mgr->calls.contains("cancelStoring " + kSerial));
    EXPECT_TRUE(mgr->calls.contains("cancelSync " + kSerial));

    mgr->storing.clear();
    post(kOnDeviceSessionFetchStatusChanged, device);
    EXPECT_TRUE(waitFor([&] { return ui.buttonSync->text() == "SYNC"; }));
    EXPECT_TRUE(actionButtonsEnabled());
}

TEST_F(DetailTest, UploadRunsOfTheModuleHoldTheActions) {
    show(device);
    // Each syncher wraps one device record. Only the run of the shown module's record holds or
    // frees its actions.
    const auto syncher = ZVDeviceSyncher::initWithDevice(device, {});
    const auto otherSyncher = ZVDeviceSyncher::initWithDevice(makeDevice(kOther), {});
    mgr->synching.insert(kSerial);
    post(kOnDeviceSyncStart, syncher);
    EXPECT_FALSE(actionButtonsEnabled());
    EXPECT_TRUE(waitFor([&] { return ui.buttonSync->text() == "CANCEL"; }));

    // Another module's run ending changes nothing here.
    addPackage("zorvalin_1_3_0.zff");
    // The package is added while the actions are held. The offer waits for the run's own end and
    // is not released by the other module's end.
    post(kOnDeviceSyncDone, otherSyncher);
    EXPECT_FALSE(actionButtonsEnabled());
    EXPECT_FALSE(screen->isMessageShown());

    // The run's end: the actions come back, the button reads SYNC, and the waiting offer shows.
    mgr->synching.clear();
    post(kOnDeviceSyncDone, syncher);
    EXPECT_TRUE(actionButtonsEnabled());
    EXPECT_TRUE(waitFor([&] { return ui.buttonSync->text() == "SYNC"; }));
    EXPECT_EQ(boxText(), ZVZorvalinsViewController::updateOfferText("1.3.0"));
}

// Walks one session through the status notifications and checks which ones update its row in place
// and which one makes the whole table read again. The count label follows the synced sessions.
TEST_F(DetailTest, StatusChangesRefreshTheirOwnRow) {
    show(device);
    auto &sessions = device->sessions();
    auto first = sessions[0];
    // 3 (upload started) leaves the row as it was; 4 shows the progress.
    first->setSyncStatus(ZVSessionSyncStatusSyncStarted);
    post(kOnSessionSyncStatusChanged, first);
    EXPECT_EQ(cell(0, ZVSessionTableModel::StatusColumn), "Ready to Sync");
    // 37.9 shows as 37%: the fraction is dropped, not rounded.
    first->setSyncStatus(ZVSessionSyncStatusSyncing, 37.9);
    post(kOnSessionSyncStatusChanged, first);
    EXPECT_EQ(cell(0, ZVSessionTableModel::StatusColumn), "Syncing \t\t37%");

    // The engine puts a newer session on top without telling yet: the synced one is still found.
    sessions.insert(sessions.begin(), makeSession(kSerial, 4000, ZVSessionSyncStatusNotStored));
    first->setSyncStatus(ZVSessionSyncStatusSynced);
    post(kOnSessionSyncStatusChanged, first);
    EXPECT_EQ(cell(0, ZVSessionTableModel::StatusColumn), "Synced");
    // "1/3": the synced session counts, while the inserted session is not in the table yet.
    EXPECT_EQ(ui.labelSessionCounts->text(), "1/3");

    // Not stored: the whole table is read again.
    sessions[0]->setSyncStatus(ZVSessionSyncStatusNotStored);
    post(kOnSessionSyncStatusChanged, sessions[0]);
    // After the reread there are four rows, and the synced session moves down to row 1.
    ASSERT_EQ(screen->sessionModel()->rowCount(), 4);
    EXPECT_EQ(cell(1, ZVSessionTableModel::StatusColumn), "Synced");
    EXPECT_EQ(ui.labelSessionCounts->text(), "1/4");

    // Sessions of another module change nothing.
    auto foreign = makeSession(kOther, 4000, ZVSessionSyncStatusSynced);
    post(kOnSessionSyncStatusChanged, foreign);
    // Row 0 now holds the not-stored session, shown as "Waiting for Storing", untouched by the
    // foreign session.
    EXPECT_EQ(cell(0, ZVSessionTableModel::StatusColumn), "Waiting for Storing");
}

TEST_F(DetailTest, CopyProgressIsRepaintedAFewTimesASecond) {
    show(device);
    auto first = device->sessions()[0];
    QSignalSpy changed(screen->sessionModel(), &QAbstractItemModel::dataChanged);
    // A copy's progress as fast as the engine may tell it; the row ends on the newest figure.
    QElapsedTimer copy;
    copy.start();
    // 200 pages of 512 bytes each. On the last page, 102400 / 1048576 = 0.09765625 MB, which
    // displays as "0.098 MB".
    for (int page = 1; page <= 200; ++page) {
        first->setSyncStatus(ZVSessionSyncStatusStoring, page * 512 / 1024.0 / 1024.0);
        ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(
            QString::fromLatin1(kOnSessionSyncStatusChanged), std::any(first));
        // Spinning every 20 posts lets the pacer's timer fire partway through the copy.
        if (page % 20 == 0)
            spin(5ms);
    }
    ASSERT_TRUE(waitFor([&] { return cell(0, ZVSessionTableModel::StatusColumn) == "0.098 MB"; }));
    // The repaint bound is one per pacer interval elapsed plus slack. With 4.5 intervals elapsed
    // it is 2 + 4 + 1 = 7 dataChanged signals.
    const double intervals = double(copy.elapsed()) / double(ZVProgressPacer::kInterval.count());
    EXPECT_LE(changed.count(), 2 + int(intervals) + 1)
        << changed.count() << " repaints of one row in " << copy.elapsed() << " ms";
    // The copy ends: the row says so at once.
    first->setSyncStatus(ZVSessionSyncStatusStored, 0.098);
    // Stored is applied without pacing, so the row leaves the progress figure as soon as the
    // notification is handled.
    post(kOnSessionSyncStatusChanged, first);
    EXPECT_NE(cell(0, ZVSessionTableModel::StatusColumn), "0.098 MB");
}

// The menu's actions are tied to the session under the click, not to a row index, and do nothing
// once that session has left the module.
TEST_F(DetailTest, ContextMenuActsOnTheSessionItWasOpenedFor) {
    show(device);
    auto *table = ui.tableViewSessions;
    // The centre of the row's first cell, in viewport coordinates, which is what showSessionMenu
    // takes.
    const auto rowPos = [&](int row) { return table->visualRect(screen->sessionModel()->index(row, 0)).center(); };
    EXPECT_EQ(screen->showSessionMenu(QPoint(5, table->viewport()->height() - 3)), nullptr);  // below the rows

    const auto target = device->sessions()[1];
    QMenu *menu = screen->showSessionMenu(rowPos(1));
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[0]->text(), "Sync Now");
    EXPECT_EQ(menu->actions()[1]->text(), "Show in Folder");
    // Meanwhile the engine adds a newer session and re-sorts.
    auto &sessions = device->sessions();
    sessions.insert(sessions.begin(), makeSession(kSerial, 4000, ZVSessionSyncStatusNotStored));
    menu->actions()[0]->trigger();
    // After the insert, row 1 holds a different session, yet the forced sync goes to the session
    // the menu was opened for.
    ASSERT_EQ(mgr->forced.size(), 1u);
    EXPECT_EQ(mgr->forced[0], target);
    menu->close();

    // Show in Folder: the session's own folder.
    QTemporaryDir storeHome;
    const auto store = std::make_shared<ZVSessionFileRepository>(storeHome.path());
    // The screen asks the manager's store for the session's folder, so the session is added first
    // to give it a path.
    mgr->store = store;
    ASSERT_TRUE(store->addSession(*target).ok());
    QStringList revealed;
    // Replaces the process-wide revealer to capture the folder instead of opening it. TearDown
    // restores the default.
    ZVFolderRevealer::setRevealer([&](const QString &folder) { revealed << folder; });
    menu = screen->showSessionMenu(rowPos(1));
    ASSERT_NE(menu, nullptr);
    menu->actions()[1]->trigger();
    EXPECT_EQ(revealed, QStringList{store->getDirectoryPathForSession(*target).value_or(QString())});
    menu->close();

    // A session gone from the module (erased) is not acted on.
    menu = screen->showSessionMenu(rowPos(0));
    ASSERT_NE(menu, nullptr);
    // With every session gone, both actions find nothing: forced and revealed each stay at 1.
    sessions.clear();
    menu->actions()[0]->trigger();
    menu->actions()[1]->trigger();
    EXPECT_EQ(mgr->forced.size(), 1u);
    EXPECT_EQ(revealed.size(), 1);
    menu->close();
}

// --- Firmware -----------------------------------------------------------------------------------

TEST_F(DetailTest, FirmwareOfferDeclinedUntilShownDisconnected) {
    // A newer package than the shown 1.2.0 makes the first connected showing offer the update,
    // with OK and Cancel.
    addPackage("zorvalin_1_3_0.zff");
    show(device);
    EXPECT_EQ(boxText(), ZVZorvalinsViewController::updateOfferText("1.3.0"));
    EXPECT_TRUE(ui.mbCtrl->okButton->isVisibleTo(ui.mbCtrl));
    EXPECT_TRUE(ui.mbCtrl->cancelButton->isVisibleTo(ui.mbCtrl));
    // The whole message shows, on as many lines as it takes.
    QLabel *label = ui.mbCtrl->labelMessage;
    // The label is at least as tall as its wrapped text needs at its current width.
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    ui.mbCtrl->cancelButton->click();
    EXPECT_FALSE(screen->isMessageShown());
    // Re-showing while still connected does not bring back a declined offer.
    show(device);
    EXPECT_FALSE(screen->isMessageShown());
    // The button still offers it.
    ui.buttonUpdate->click();
    EXPECT_EQ(boxText(), ZVZorvalinsViewController::updateConfirmText("1.3.0"));
    ui.mbCtrl->cancelButton->click();

    // A disconnected showing clears the declined state, so the next connected showing offers
    // again. No update is ever sent.
    auto gone = makeDevice(kSerial);
    gone->setIsConnected(false);
    show(gone);
    EXPECT_FALSE(screen->isMessageShown());
    show(device);
    EXPECT_EQ(boxText(), ZVZorvalinsViewController::updateOfferText("1.3.0"));
    EXPECT_TRUE(mgr->calls.filter("update").isEmpty());
}

TEST_F(DetailTest, FirmwareUpdateRunsAndCompletesWhenTheModuleIsBack) {
    addPackage("zorvalin_1_3_0.zff");
    addPackage("zorvalin_1_2_9.zff");
    show(device);
    // OK on the offer updates with the newest package: 1_3_0 is chosen over 1_2_9.
    ui.mbCtrl->okButton->click();
    EXPECT_EQ(mgr->calls.last(), "update zorvalin_1_3_0.zff " + kSerial);
    EXPECT_TRUE(running(ZVDeviceActionFlow::Action::Update));
    // After the write, the screen waits for the module to come back before reporting anything.
    EXPECT_TRUE(screen->haveToWaitToReconnect());
    EXPECT_TRUE(boxText().startsWith("Please wait while your device firmware is being updated."));
    EXPECT_TRUE(ui.mbCtrl->circularProgressIndicator->isAnimating());
    EXPECT_FALSE(actionButtonsEnabled());

    // The write reports success; the module restarts: shown disconnected, the box stays; back
    // connected, it completes.
    mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onUpdateDeviceCompleted(*makeDevice(kSerial), true); });
    spin(30ms);
    EXPECT_TRUE(boxText().startsWith("Please wait"));
    auto away = makeDevice(kSerial);
    away->setIsConnected(false);
    // A success followed by a disconnected showing still waits; the restart is expected.
    show(away);
    EXPECT_TRUE(boxText().startsWith("Please wait"));
    auto back = makeDevice(kSerial, "1.3.0");
    // The module comes back connected, now reporting 1.3.0, and that showing completes the update.
    show(back);
    EXPECT_EQ(boxText(), "Updating the Zorvalin Device completed.");
    EXPECT_FALSE(screen->haveToWaitToReconnect());
    EXPECT_FALSE(ui.mbCtrl->circularProgressIndicator->isVisibleTo(ui.mbCtrl));
    EXPECT_FALSE(actionButtonsEnabled());  // until its OK
    ui.mbCtrl->okButton->click();
    EXPECT_FALSE(screen->isMessageShown());
    EXPECT_TRUE(actionButtonsEnabled());
}

// Covers a failed update with a recovery, a failed update with no module to recover, and an update
// the manager refuses at once.
TEST_F(DetailTest, FailedUpdateTriesARecoveryThenSaysSo) {
    addPackage("zorvalin_1_3_0.zff");
    show(device);
    ui.mbCtrl->okButton->click();
    // Failure with the module in its boot loader: recovery with the newest package.
    mgr->bootLoaders.insert(device->locationId());
    mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onUpdateDeviceCompleted(*makeDevice(kSerial), false); });
    // The recovery starts asynchronously after the failure, hence the wait.
    ASSERT_TRUE(waitFor([&] { return mgr->calls.last().startsWith("recover"); }));
    EXPECT_EQ(mgr->calls.last(), "recover zorvalin_1_3_0.zff " + kSerial);
    EXPECT_TRUE(running(ZVDeviceActionFlow::Action::Update));
    EXPECT_TRUE(boxText().startsWith("Please wait"));

    // The recovery fails too: the failure text.
    mgr->deliver(
        [&](ZVDeviceCommandDelegate &d) { d.onRecoverDeviceCompleted(bootLoaderModule(device->locationId()), false); });
    // A failed recovery ends the flow, frees the actions and shows the failure text.
    ASSERT_TRUE(waitFor([&] { return boxText().startsWith("Failed to update device."); }));
    EXPECT_FALSE(running(ZVDeviceActionFlow::Action::Update));
    EXPECT_TRUE(actionButtonsEnabled());
    ui.mbCtrl->okButton->click();
    EXPECT_FALSE(screen->isMessageShown());

    // Failure with no boot-loader module to recover: the failure text.
    mgr->bootLoaders.clear();
    ui.buttonUpdate->click();
    ui.mbCtrl->okButton->click();
    mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onUpdateDeviceCompleted(*makeDevice(kSerial), false); });
    ASSERT_TRUE(waitFor([&] { return boxText().startsWith("Failed to update device."); }));
    EXPECT_FALSE(running(ZVDeviceActionFlow::Action::Update));
    EXPECT_TRUE(actionButtonsEnabled());
    ui.mbCtrl->okButton->click();
    EXPECT_FALSE(screen->isMessageShown());

    // An update the device manager refuses (module gone) fails at once.
    mgr->plugged.clear();
    ui.buttonUpdate->click();
    ui.mbCtrl->okButton->click();
    EXPECT_TRUE(boxText().startsWith("Failed to update device."));
}

TEST_F(DetailTest, EraseFirstAndUpToDateSendNothing) {
    // Newest package 1.0.4 and a module with sessions: erase first, offer and button alike.
    installRamBsl();
    // The module is on 1.0.3 with sessions, and the RAM loader is installed, so the 1.0.4 package
    // is not locked.
    addPackage("zorvalin_1_0_4.zff");
    auto old = makeDevice(kSerial, "1.0.3");
    old->setSessions(device->sessions());
    show(old);
    EXPECT_EQ(boxText(), ZVZorvalinsViewController::eraseFirstOfferText("1.0.4"));
    // The erase-first offer has only OK, which dismisses it without sending anything.
    EXPECT_FALSE(ui.mbCtrl->cancelButton->isVisibleTo(ui.mbCtrl));
    ui.mbCtrl->okButton->click();
    // The update button gives its own erase-first text, and its OK likewise sends no update.
    ui.buttonUpdate->click();
    EXPECT_EQ(boxText(), ZVZorvalinsViewController::eraseFirstButtonText("1.0.4"));
    ui.mbCtrl->okButton->click();
    EXPECT_FALSE(screen->isMessageShown());
    EXPECT_TRUE(mgr->calls.filter("update").isEmpty());

    // No package newer than the module: "Already up to date".
    QFile::remove(fwDir + "/zorvalin_1_0_4.zff");
    // The shown record reports 1.2.0 and no package file remains.
    show(device);
    ui.buttonUpdate->click();
    EXPECT_EQ(boxText(), "Already up to date");
    ui.mbCtrl->okButton->click();
    EXPECT_TRUE(mgr->calls.filter("update").isEmpty());
}

// For each old revision, checks the lock and its alert without the RAM loader, then the offer once
// the loader is installed. Ends with a revision at 1.1.0, which is never locked.
TEST_F(DetailTest, OldFirmwareIsLockedWithoutTheRamBootLoader) {
    addPackage("zorvalin_1_3_0.zff");
    // Both spellings of the old revision are expected to be read as older than 1.1.0 and locked.
    for (const char *revision : {"1.0.9", "109"}) {
        SCOPED_TRACE(revision);
        // Removed at the start of each round because the previous round installed it.
        QFile::remove(ramBsl);
        auto old = makeDevice(kSerial, QString::fromLatin1(revision));
        show(old);
        EXPECT_TRUE(screen->checkIsFwLocked());
        EXPECT_FALSE(screen->isMessageShown());  // no offer
        ui.buttonUpdate->click();
        // A locked module gets a modal alert instead of the box. It names the missing loader and
        // includes the support address.
        auto alerts = openAlerts();
        ASSERT_EQ(alerts.size(), 1);
        EXPECT_EQ(alerts[0]->text(), "Firmware update");
        EXPECT_TRUE(alerts[0]->informativeText().contains("RAM boot loader, which is not installed"));
        EXPECT_TRUE(alerts[0]->informativeText().contains(QString::fromUtf8(zvconfig::kSupportEmail)));
        closeAllAlerts();
        EXPECT_FALSE(screen->isMessageShown());

        // With TI's RAM boot loader in place the update is offered.
        installRamBsl();
        // The lock is re-read from the file at call time; no new showing is needed.
        EXPECT_FALSE(screen->checkIsFwLocked());
        show(old);
        EXPECT_EQ(boxText(), ZVZorvalinsViewController::updateOfferText("1.3.0"));
        ui.mbCtrl->cancelButton->click();
        // Shown unplugged, the declined offer is forgotten.
        auto gone = makeDevice(kSerial);
        gone->setIsConnected(false);
        show(gone);
    }
    // 1.1.0 and later go through the module's own boot loader: never locked.
    QFile::remove(ramBsl);
    show(makeDevice(kSerial, "1.1.0"));
    EXPECT_FALSE(screen->checkIsFwLocked());
}

TEST_F(DetailTest, AShowingInTheMiddleOfAnUpdateShowsItRunning) {
    addPackage("zorvalin_1_3_0.zff");
    show(device);
    ui.mbCtrl->okButton->click();  // the offer
    ASSERT_EQ(mgr->calls.last(), "update zorvalin_1_3_0.zff " + kSerial);
    // A syncher for the shown record, used by the "upload run ended" occasion.
    const auto syncher = ZVDeviceSyncher::initWithDevice(device, {});
    // The module stays connected while its images are written; whatever shows it meanwhile shows
    // the update running: no completion, no action to start.
    const struct {
        const char *occasion;
        std::function<void()> happen;
    } occasions[] = {
        {"shown again (Devices clicked, a module plugged)", [&] { show(device); }},
        {"its sessions read again", [&] { post(kOnDeviceSessionFetchStatusChanged, device); }},
        {"a session's status",
         [&] {
             device->sessions()[0]->setSyncStatus(ZVSessionSyncStatusSynced);
             post(kOnSessionSyncStatusChanged, device->sessions()[0]);
         }},
        {"an upload run ended", [&] { post(kOnDeviceSyncDone, syncher); }},
        {"taken down and shown again (Back, then the row)",
         [&] {
             screen->uninitializeView();
             show(device);
         }},
    };
    // The occasions run one after another against the same update in progress. Each must leave the
    // wait box, the spinner, every action disabled and the reconnect wait in place.
    for (const auto &o : occasions) {
        SCOPED_TRACE(o.occasion);
        o.happen();
        EXPECT_TRUE(boxText().startsWith("Please wait while your device firmware is being updated."))
            << boxText().toStdString();
        EXPECT_TRUE(ui.mbCtrl->circularProgressIndicator->isAnimating());
        EXPECT_FALSE(ui.mbCtrl->okButton->isVisibleTo(ui.mbCtrl));
        for (QPushButton *b : {ui.buttonUpdate, ui.buttonRestore, ui.buttonErase, ui.buttonIdentify})
            EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
        // The sync button is awaited because its state may be set after the notification is
        // handled.
        EXPECT_TRUE(waitFor([&] { return !ui.buttonSync->isEnabled(); }));
        EXPECT_TRUE(screen->haveToWaitToReconnect());
    }
    // (Only its success, then the module's restart, complete it: FirmwareUpdateRunsAndCompletes...)
}

// Drives an erase from the keyboard alone. While the box shows, focus must stay inside it, and
// only one erase call may ever be made.
TEST_F(DetailTest, DuringAnEraseNoActionCanBeStartedFromMouseOrKeyboard) {
    show(device);
    const auto syncher = ZVDeviceSyncher::initWithDevice(device, {});
    const auto focus = [&] { return window->focusWidget(); };
    // True when the focused widget is the box or one of its children.
    const auto inBox = [&] { return focus() && (focus() == ui.mbCtrl || ui.mbCtrl->isAncestorOf(focus())); };
    // Space on the focused Erase button asks; the keyboard stays in the question.
    ui.buttonErase->setFocus();
    QTest::keyClick(ui.buttonErase, Qt::Key_Space);
    ASSERT_EQ(boxText(), "Are you sure you wish to erase all data on the Zorvalin device?");
    // Tab and Backtab alternate so that focus cannot leave the box in either direction.
    for (int tab = 0; tab < 5; ++tab) {
        QTest::keyClick(focus(), tab % 2 ? Qt::Key_Backtab : Qt::Key_Tab);
        EXPECT_TRUE(inBox()) << tab;
    }
    ui.mbCtrl->okButton->setFocus();
    QTest::keyClick(ui.mbCtrl->okButton, Qt::Key_Space);
    ASSERT_EQ(mgr->calls.last(), "erase " + kSerial);
    ASSERT_EQ(boxText(), "Please wait while it is erasing the data on the Zorvalin device.");

    // The module's statuses keep coming while it erases.
    device->sessions()[0]->setSyncStatus(ZVSessionSyncStatusSynced);
    post(kOnSessionSyncStatusChanged, device->sessions()[0]);
    post(kOnDeviceSessionFetchStatusChanged, device);
    post(kOnDeviceSyncDone, syncher);
    for (QPushButton *b : {ui.buttonUpdate, ui.buttonRestore, ui.buttonErase, ui.buttonIdentify})
        EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
    EXPECT_TRUE(waitFor([&] { return !ui.buttonSync->isEnabled(); }));

    // Tab and Space, however often, start nothing; a covered widget given the focus hands it back.
    for (int key = 0; key < 12; ++key) {
        // Every third key is Space, pressing whatever has focus inside the box. The recorded calls
        // show that none of these presses starts anything.
        QTest::keyClick(focus(), key % 3 == 2 ? Qt::Key_Space : Qt::Key_Tab);
        EXPECT_TRUE(inBox()) << key;
    }
    // A table hidden under the box that is given focus hands it straight back.
    ui.tableViewSessions->setFocus();
    EXPECT_TRUE(inBox());
    EXPECT_EQ(mgr->calls, QStringList{"erase " + kSerial});

    // Erased: the outcome has the keyboard; its OK frees the actions.
    mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onEraseDeviceCompleted(*makeDevice(kSerial), true); });
    ASSERT_TRUE(waitFor([&] { return boxText() == "Erasing the data on the Zorvalin device completed."; }));
    // The outcome's OK button gets the focus, so Space dismisses it.
    EXPECT_EQ(focus(), ui.mbCtrl->okButton);
    QTest::keyClick(ui.mbCtrl->okButton, Qt::Key_Space);
    EXPECT_FALSE(screen->isMessageShown());
    EXPECT_TRUE(actionButtonsEnabled());
}

TEST_F(DetailTest, AnOfferNeverReplacesABoxStillShowing) {
    show(device);
    ui.buttonErase->click();
    EXPECT_EQ(boxText(), "Are you sure you wish to erase all data on the Zorvalin device?");
    ui.mbCtrl->okButton->click();
    EXPECT_EQ(mgr->calls.last(), "erase " + kSerial);
    EXPECT_EQ(boxText(), "Please wait while it is erasing the data on the Zorvalin device.");
    mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onEraseDeviceCompleted(*makeDevice(kSerial), true); });
    ASSERT_TRUE(waitFor([&] { return boxText() == "Erasing the data on the Zorvalin device completed."; }));

    // A package arrives and the engine reports: the completion stays with its OK.
    addPackage("zorvalin_1_3_0.zff");
    // A notification that would otherwise make an offer leaves the completion box in place.
    post(kOnDeviceSessionFetchStatusChanged, device);
    EXPECT_EQ(boxText(), "Erasing the data on the Zorvalin device completed.");
    ui.mbCtrl->okButton->click();
    EXPECT_FALSE(screen->isMessageShown());
    EXPECT_TRUE(actionButtonsEnabled());
    // The next occasion offers.
    post(kOnDeviceSessionFetchStatusChanged, device);
    // Once the box is dismissed, the same notification offers the waiting package.
    EXPECT_EQ(boxText(), ZVZorvalinsViewController::updateOfferText("1.3.0"));
}

// --- Restore, Erase, Identify -------------------------------------------------------------------

TEST_F(DetailTest, RestoreWaitsForTheModuleOrFails) {
    // The record holds user 7, so the completion's re-read of the user can be told apart from the
    // start.
    device->setDefaultUserId(7);
    show(device);
    ui.buttonRestore->click();
    EXPECT_TRUE(boxText().startsWith("Are you sure you wish to restore"));
    ui.mbCtrl->cancelButton->click();
    EXPECT_FALSE(screen->isMessageShown());
    EXPECT_TRUE(mgr->calls.filter("reset").isEmpty());

    // The first failure freed the actions, so restore can be started again straight away.
    ui.buttonRestore->click();
    ui.mbCtrl->okButton->click();
    EXPECT_EQ(mgr->calls.last(), "reset " + kSerial);
    EXPECT_TRUE(running(ZVDeviceActionFlow::Action::Restore));
    EXPECT_EQ(boxText(), "Please wait while it is restoring the device original state.");
    // A failure report: the text, the buttons back.
    mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onResetDeviceCompleted(*makeDevice(kSerial), false); });
    ASSERT_TRUE(waitFor([&] { return boxText().startsWith("Failed to restore device."); }));
    EXPECT_FALSE(running(ZVDeviceActionFlow::Action::Restore));
    EXPECT_TRUE(actionButtonsEnabled());
    ui.mbCtrl->okButton->click();

    // Success: the module restarts and comes back; the completion then reads its user again.
    ui.buttonRestore->click();
    ui.mbCtrl->okButton->click();
    // Success alone does not complete the restore; the box keeps waiting through the restart.
    mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onResetDeviceCompleted(*makeDevice(kSerial), true); });
    spin(30ms);
    EXPECT_EQ(boxText(), "Please wait while it is restoring the device original state.");
    auto away = makeDevice(kSerial);
    away->setIsConnected(false);
    show(away);
    EXPECT_EQ(boxText(), "Please wait while it is restoring the device original state.");
    auto back = makeDevice(kSerial);
    // The record that comes back has no default user. The completion reads this and prompts for an
    // assignment only after its OK.
    back->setDefaultUserId(ZVZorvalinsViewController::kNoDefaultUser);
    show(back);
    EXPECT_TRUE(boxText().startsWith("Restoring the Zorvalin Device to its original state completed."));
    // No alert while the completion box shows; the prompt waits for OK.
    EXPECT_TRUE(openAlerts().isEmpty());
    ui.mbCtrl->okButton->click();
    EXPECT_FALSE(screen->isMessageShown());
    auto alerts = openAlerts();
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_EQ(alerts[0]->text(), "No user assigned on the Zorvalin");
}

TEST_F(DetailTest, EraseFailuresAndIdentify) {
    show(device);
    ui.buttonErase->click();
    ui.mbCtrl->okButton->click();
    mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onEraseDeviceCompleted(*makeDevice(kSerial), false); });
    ASSERT_TRUE(waitFor([&] { return boxText().startsWith("Failed to erase device."); }));
    EXPECT_TRUE(actionButtonsEnabled());
    ui.mbCtrl->okButton->click();

    // The module went before OK: refused at once.
    mgr->plugged.clear();
    ui.buttonErase->click();
    ui.mbCtrl->okButton->click();
    EXPECT_TRUE(boxText().startsWith("Failed to erase device."));
    ui.mbCtrl->okButton->click();

    // With the module plugged back in, identify sends its call without any box.
    mgr->plugged.insert(kSerial);
    ui.buttonIdentify->click();
    EXPECT_EQ(mgr->calls.last(), "identify " + kSerial);
    EXPECT_FALSE(screen->isMessageShown());
}

// --- Default user -------------------------------------------------------------------------------

TEST_F(DetailTest, AssignTheSignedInUserToAModuleWithoutOne) {
    // A module without a default user makes the showing prompt to assign the signed-in account.
    device->setDefaultUserId(ZVZorvalinsViewController::kNoDefaultUser);
    show(device);
    auto alerts = openAlerts();
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_EQ(alerts[0]->informativeText(), "Would you like the Zorvalin to be assigned to your account?");
    EXPECT_EQ(buttonTexts(alerts[0]), (QStringList{"OK", "Cancel"}));
    show(device);  // once per showing
    // Showing again does not add a second prompt; the one still open remains the only alert.
    EXPECT_EQ(openAlerts().size(), 1);
    ASSERT_TRUE(pressAlertButton(alerts[0], "OK"));
    EXPECT_EQ(mgr->calls.last(), "assign 1234 " + kSerial);

    // On a successful result, the screen stores id 1234 in the shown record and asks the lookup
    // for the name. The field fills in once the service answers.
    mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onAssignDefaultUser(*makeDevice(kSerial), true, 1234); });
    ASSERT_TRUE(waitFor([&] { return device->defaultUserId() == 1234u && service->waiting() > 0; }));
    service->answer({makeUser(1234, "Casey", "Coach"), makeUser(7, "Al", "Alm")});
    EXPECT_TRUE(waitFor([&] { return ui.textFieldDefaultUser->text() == "Casey Coach"; }));
}

TEST_F(DetailTest, AssignRefusedAtOnceIsSaidAndOfferedAgain) {
    device->setDefaultUserId(ZVZorvalinsViewController::kNoDefaultUser);
    show(device);
    mgr->plugged.clear();  // unplugged before OK
    // The manager refuses at once because kSerial is no longer plugged, and the prompt gives way
    // to an error alert.
    ASSERT_TRUE(pressAlertButton(openAlerts().value(0), "OK"));
    auto alerts = openAlerts();
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_EQ(alerts[0]->text(), "Error while assigning");
    closeAllAlerts();
    // The next showing offers again.
    mgr->plugged.insert(kSerial);
    show(device);
    alerts = openAlerts();
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_EQ(alerts[0]->text(), "No user assigned on the Zorvalin");
    closeAllAlerts();

    // A failure report says the same.
    mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onAssignDefaultUser(*makeDevice(kSerial), false, kZVNoUserId); });
    // A failure result delivered without any prompt open also raises the error alert.
    ASSERT_TRUE(waitFor([&] { return openAlerts().size() == 1; }));
    EXPECT_EQ(openAlerts()[0]->text(), "Error while assigning");
}

// Only ids the module can store are sent. 0xFFFFFFFE is sent; 0xFFFFFFFF, anything above it and
// negatives are refused, with the error alert and no call.
TEST_F(DetailTest, UserIdsTheModuleCannotKeepAreNeverSent) {
    const struct {
        qint64 id;
        bool sent;
    } cases[] = {
        {0xFFFFFFFELL, true}, {0xFFFFFFFFLL, false}, {0x100000000LL, false}, {0x100001234LL, false}, {-5, false}};
    // Each round changes the signed-in user, takes the view down and shows again with no default
    // user, so a fresh prompt appears.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        // Cleared each round, so the filter only sees this round's calls.
        mgr->calls.clear();
        creds->user = makeUser(c.id, "Big", "Id");
        screen->uninitializeView();  // a new showing looks the user up again
        device->setDefaultUserId(ZVZorvalinsViewController::kNoDefaultUser);
        show(device);
        // value(0) returns a null pointer when no alert is open, and pressAlertButton is expected
        // to fail then, stopping the round.
        ASSERT_TRUE(pressAlertButton(openAlerts().value(0), "OK"));
        EXPECT_EQ(!mgr->calls.filter("assign").isEmpty(), c.sent);
        if (c.sent)
            EXPECT_EQ(mgr->calls.last(), QStringLiteral("assign %1 ").arg(c.id) + kSerial);
        else
            EXPECT_EQ(openAlerts().value(0) ? openAlerts()[0]->text() : QString(), "Error while assigning");
        closeAllAlerts();
    }
}

TEST_F(DetailTest, TheModulesUserReadAfterTheShowingIsShown) {
    // Answers come back at once here, so the name can appear as soon as the screen learns the user
    // id.
    service->answerAtOnce = QList<ZVUser>{makeUser(7, "Al", "Alm")};
    show(device);  // the module's user not read yet
    EXPECT_EQ(ui.textFieldDefaultUser->text(), "N/A");
    // The device manager stores the answer in its record, then the subscribers hear it.
    device->setDefaultUserId(7);
    mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onGetDefaultUser(*makeDevice(kSerial), true, 7); });
    EXPECT_TRUE(waitFor([&] { return ui.textFieldDefaultUser->text() == "Al Alm"; }));
}

// A look-up started for the first module's user 7 is answered after the screen has moved to the
// other module. Only the session row's user 8 may fill in; the other module's default-user field
// stays N/A.
TEST_F(DetailTest, LateUserNamesGoWhereTheyBelong) {
    device->setDefaultUserId(7);
    auto other = makeDevice(kOther);  // its default user is not read yet
    other->setSessions({makeSession(kOther, 5000, ZVSessionSyncStatusSynced, 8)});
    show(device);
    // Waits until the look-up is actually pending, so the answer arrives late.
    ASSERT_TRUE(waitFor([&] { return service->waiting() > 0; }));
    // The list shows the other module before the users arrive.
    screen->uninitializeView();
    show(other);
    service->answer({makeUser(7, "Al", "Alm"), makeUser(8, "Bea", "Berg")});
    ASSERT_TRUE(waitFor([&] { return cell(0, ZVSessionTableModel::UserColumn) == "Bea Berg"; }));
    // Gives a misplaced update time to appear before the check.
    spin(50ms);
    EXPECT_EQ(ui.textFieldDefaultUser->text(), "N/A");
    // Users loaded: names come at once.
    screen->uninitializeView();
    show(device);
    EXPECT_EQ(ui.textFieldDefaultUser->text(), "Al Alm");
    EXPECT_EQ(cell(0, ZVSessionTableModel::UserColumn), "Al Alm");
}

// Reachability as the test sets it.
class Reachability : public ZVReachability {
public:
    // Internet and host reachability both follow one flag, so a test can switch the network in one
    // step.
    bool isInternetReachable() const override { return reachable; }
    bool isHostReachable() const override { return reachable; }
    bool reachable = false;
};

TEST_F(DetailTest, TheNetworkBackAsksAgainForWhatCouldNotBeFound) {
    auto reachability = std::make_shared<Reachability>();
    // Set as the shared instance so the screen's reachability handling sees the test's flag.
    ZVReachability::setShared(reachability);
    ZVDataLookup offline;  // no cloud client: every look-up fails
    screen->setDataLookup(&offline);
    device->setDefaultUserId(7);
    show(device);
    ASSERT_TRUE(waitFor([&] { return cell(0, ZVSessionTableModel::UserColumn) == "Unknown"; }));
    ASSERT_TRUE(waitFor([&] { return ui.textFieldDefaultUser->text() == "Unknown"; }));

    // Back online with a cloud that knows the users; the change is heard only once both answer.
    offline.setService(service);
    service->answerAtOnce = QList<ZVUser>{makeUser(7, "Al", "Alm")};
    post(kOnReachabilityChanged, {});
    // The change was posted while still unreachable, so no retry happens. This check is immediate
    // because a retry would have been answered at once.
    EXPECT_EQ(cell(0, ZVSessionTableModel::UserColumn), "Unknown");
    reachability->reachable = true;
    post(kOnReachabilityChanged, {});
    EXPECT_TRUE(waitFor([&] { return cell(0, ZVSessionTableModel::UserColumn) == "Al Alm"; }));
    EXPECT_TRUE(waitFor([&] { return ui.textFieldDefaultUser->text() == "Al Alm"; }));
    // Cleared so later tests do not see this instance.
    ZVReachability::setShared(nullptr);
}

// Names the cloud could not give while the account's users failed to load are asked again once
// they load ("OnAccountUsersChanged"), not only when the network comes back.
TEST_F(DetailTest, TheAccountsUsersLoadedAsksAgainForWhatCouldNotBeFound) {
    // Without a service, the row and the field both settle on "Unknown".
    ZVDataLookup failing;  // no cloud client: every look-up fails
    screen->setDataLookup(&failing);
    device->setDefaultUserId(7);
    show(device);
    ASSERT_TRUE(waitFor([&] { return cell(0, ZVSessionTableModel::UserColumn) == "Unknown"; }));
    ASSERT_TRUE(waitFor([&] { return ui.textFieldDefaultUser->text() == "Unknown"; }));

    failing.setService(service);
    service->answerAtOnce = QList<ZVUser>{makeUser(7, "Al", "Alm")};
    // Only the account-users notification is posted here; no reachability change is involved.
    post(kOnAccountUsersChanged, {});
    EXPECT_TRUE(waitFor([&] { return cell(0, ZVSessionTableModel::UserColumn) == "Al Alm"; }));
    EXPECT_TRUE(waitFor([&] { return ui.textFieldDefaultUser->text() == "Al Alm"; }));
}

// Checks that results reaching a subscriber after the screen has gone change nothing.
TEST_F(DetailTest, ResultsAfterTheScreenHasGoneDoNothing) {
    show(device);
    // One showing leaves exactly one screen subscription.
    ASSERT_EQ(screenSubscribers().size(), 1u);
    const auto subscriber = screenSubscribers()[0];
    // Destroying the window takes the screen down, and that empties the manager's subscriber list.
    window.reset();
    EXPECT_TRUE(mgr->subscribers.empty());
    // The subscriber is called directly, as a late result would be. The shown record must keep its
    // battery level of 80.
    subscriber->onGetBatteryLevelCompleted(*makeDevice(kSerial), 10);
    subscriber->onEraseDeviceCompleted(*makeDevice(kSerial), false);
    spin(30ms);
    EXPECT_EQ(device->batteryLevel(), 80);
}

}  // namespace
