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
#include "zvservices/ui/ZVFolderRevealer.h"
#include "zvservices/ui/ZVStyleManager.h"
#include "zvservices/ui/ZVView.h"
#include "zvservices/ui/ZVZorvalinsViewController.h"

#include "zvconfig.h"

#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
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
        mgr = std::make_shared<FakeDeviceManager>();
        mgr->plugged.insert(kSerial);
        creds = std::make_shared<FakeCredentials>();
        creds->username = "coach@example.com";
        creds->password = "secret";
        creds->user = makeUser(1234, "Casey", "Coach");
        service = std::make_shared<HeldUsersService>();
        lookup = std::make_unique<ZVDataLookup>(service);
        fwDir = home.path() + "/firmware";
        QDir().mkpath(fwDir);
        ramBsl = home.path() + "/ram_bsl.txt";

        window = std::make_unique<QWidget>();
        window->resize(960, 720);
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        screen = new ZVZorvalinsViewController(window.get());
        layout->addWidget(screen);
        screen->setDeviceMgr(mgr);
        screen->setCredentialMgr(creds);
        screen->setDataLookup(lookup.get());
        screen->setFirmwareFolder(fwDir);
        screen->setRamBslPath(ramBsl);
        window->show();

        device = makeDevice(kSerial);
        device->setSessions({makeSession(kSerial, 3000, ZVSessionSyncStatusReadyToSync),
                             makeSession(kSerial, 2000, ZVSessionSyncStatusNotStored),
                             makeSession(kSerial, 1000, ZVSessionSyncStatusSyncFailed)});
    }
    void TearDown() override {
        window.reset();
        ZVFolderRevealer::setRevealer({});
        TemporaryHome::TearDown();
    }

    // What the device list does to show a record.
    void show(const std::shared_ptr<ZVDeviceInfo> &d) {
        screen->setDeviceInfo(d);
        screen->unsubscribeToNotifications();
        screen->subscribeToNotifications();
        screen->initializeView();
        spin(30);
    }
    void addPackage(const QString &name) { QFile(fwDir + "/" + name).open(QIODevice::WriteOnly); }
    void installRamBsl() { QFile(ramBsl).open(QIODevice::WriteOnly); }
    void post(const char *name, std::any object) {
        ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(name),
                                                                               std::move(object));
        spin(30);
    }
    QString boxText() const { return screen->isMessageShown() ? screen->mbCtrl->labelMessage->text() : QString(); }
    bool actionButtonsEnabled() const {
        return screen->buttonUpdate->isEnabled() && screen->buttonRestore->isEnabled() &&
               screen->buttonErase->isEnabled() && screen->buttonIdentify->isEnabled();
    }
    QString cell(int row, int column) const {
        auto *m = screen->sessionModel();
        return m->data(m->index(row, column)).toString();
    }

    std::shared_ptr<FakeDeviceManager> mgr;
    std::shared_ptr<FakeCredentials> creds;
    std::shared_ptr<HeldUsersService> service;
    std::unique_ptr<ZVDataLookup> lookup;
    std::unique_ptr<QWidget> window;
    ZVZorvalinsViewController *screen = nullptr;
    std::shared_ptr<ZVDeviceInfo> device;
    QString fwDir;
    QString ramBsl;
};

TEST_F(DetailTest, PanelOfAConnectedModule) {
    show(device);
    EXPECT_EQ(screen->textFieldSerialNumber->text(), kSerial);
    EXPECT_EQ(screen->textFieldModelNumber->text(), "ZV-M2");
    EXPECT_EQ(screen->textFieldHardwareRevision->text(), "3.1");
    EXPECT_EQ(screen->textFieldFirmwareRevision->text(), "1.2.0");
    EXPECT_EQ(screen->labelConnected->text(), "(Connected)");
    EXPECT_EQ(screen->labelConnected->palette().color(QPalette::WindowText),
              ZVStyleManager::getZorvalin_ConnectedColor());
    EXPECT_EQ(screen->textFieldBattery->text(), "80%");
    EXPECT_TRUE(screen->labelSessionCounts->isVisible());
    EXPECT_EQ(screen->labelSessionCounts->text(), "0/3");
    ASSERT_EQ(screen->sessionModel()->rowCount(), 3);
    EXPECT_EQ(cell(0, ZVSessionTableModel::StatusColumn), "Ready to Sync");
    EXPECT_EQ(cell(2, ZVSessionTableModel::StatusColumn), "Failed Syncing");
    EXPECT_TRUE(actionButtonsEnabled());
    EXPECT_EQ(screen->buttonRestore->toolTip(), "Restore your Zorvalin Device to its original state");
    EXPECT_TRUE(waitUntil([&] { return screen->buttonSync->text() == "SYNC"; }));

    // Taken down: the values say N/A and nothing is observed any more.
    screen->uninitializeView();
    EXPECT_EQ(screen->textFieldSerialNumber->text(), "N/A");
    EXPECT_TRUE(screen->buttonUpdate->toolTip().isEmpty());
    EXPECT_TRUE(mgr->subscribers.empty());
}

TEST_F(DetailTest, NarrowTablesKeepTheUserColumnReadable) {
    device->sessions()[0]->setUserId(11);
    show(device);
    auto *model = screen->sessionModel();
    const auto *first = model->rowAt(0);
    const QDateTime when = QDateTime::fromSecsSinceEpoch(qint64(first->start->ticks() / 256));
    const struct {
        int windowWidth;
        bool compact;
    } cases[] = {{1400, false}, {640, true}, {1400, false}};
    std::map<bool, int> startWidth;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.windowWidth);
        window->resize(c.windowWidth, 720);
        spin(50);
        EXPECT_EQ(cell(0, ZVSessionTableModel::StartColumn), model->startText(when, c.compact));
        startWidth[c.compact] = screen->tableViewSessions->columnWidth(ZVSessionTableModel::StartColumn);
    }
    // Short dates leave their room to the users' names.
    EXPECT_LT(startWidth[true] + 60, startWidth[false]);
}

TEST_F(DetailTest, DisconnectedModuleAndNoSessions) {
    device->setIsConnected(false);
    device->setSessions({});
    show(device);
    EXPECT_EQ(screen->labelConnected->text(), "(Disconnected)");
    EXPECT_EQ(screen->labelConnected->palette().color(QPalette::WindowText),
              ZVStyleManager::getZorvalin_DisconnectedColor());
    EXPECT_EQ(screen->textFieldBattery->text(), "N/A");
    EXPECT_EQ(screen->textFieldBattery2->text(), "N/A");
    EXPECT_EQ(screen->textFieldDefaultUser->text(), "N/A");
    EXPECT_EQ(screen->textFieldFirmwareRevision->text(), "N/A");
    EXPECT_FALSE(screen->labelSessionCounts->isVisible());
    EXPECT_FALSE(screen->buttonIdentify->isEnabled());
    EXPECT_FALSE(screen->buttonUpdate->isEnabled());
}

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
        {100, "100%", "Charged", 21, good}, {16, "16%", "Charging", 3, good},   {15, "15%", "Charging", 3, low},
        {0, "0%", "Charging", 0, low},      {-1, "N/A", "N/A", 0, low},        {99, "99%", "Charging", 20, good},
        {255, "255%", "Charging", 21, good},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        // As the device manager's battery read reports it.
        mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onGetBatteryLevelCompleted(*makeDevice(kSerial), c.level); });
        ASSERT_TRUE(waitUntil([&] { return device->batteryLevel() == c.level; }));
        EXPECT_EQ(screen->textFieldBattery->text(), c.text);
        EXPECT_EQ(screen->textFieldBattery2->text(), c.charge);
        EXPECT_EQ(screen->batteryLevelView->width(), c.width);
        EXPECT_EQ(screen->batteryLevelView->backgroundColor().color(), c.colour);
    }
    // Another module's reading changes nothing.
    mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onGetBatteryLevelCompleted(*makeDevice(kOther), 50); });
    spin(30);
    EXPECT_EQ(screen->textFieldBattery->text(), "255%");
}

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
        EXPECT_EQ(screen->buttonErase->toolTip().isEmpty(), !c.enabled);
        const bool busy = c.synching || c.storing;
        EXPECT_TRUE(waitUntil([&] { return screen->buttonSync->text() == (busy ? "CANCEL" : "SYNC"); }));
        EXPECT_EQ(screen->buttonSyncTag(), busy ? 1 : 0);
    }
}

TEST_F(DetailTest, SyncButtonFollowsStoringAndUploading) {
    show(device);
    screen->buttonSync->click();
    EXPECT_EQ(mgr->calls.last(), "sync " + kSerial);

    mgr->storing.insert(kSerial);
    post(kOnDeviceSessionFetchStatusChanged, device);
    ASSERT_TRUE(waitUntil([&] { return screen->buttonSync->text() == "CANCEL"; }));
    EXPECT_FALSE(actionButtonsEnabled());
    screen->buttonSync->click();
    EXPECT_TRUE(mgr->calls.contains("cancelStoring " + kSerial));
    EXPECT_TRUE(mgr->calls.contains("cancelSync " + kSerial));

    mgr->storing.clear();
    post(kOnDeviceSessionFetchStatusChanged, device);
    EXPECT_TRUE(waitUntil([&] { return screen->buttonSync->text() == "SYNC"; }));
    EXPECT_TRUE(actionButtonsEnabled());
}

TEST_F(DetailTest, UploadRunsOfTheModuleHoldTheActions) {
    show(device);
    const auto syncher = ZVDeviceSyncher::initWithDevice(device, {});
    const auto otherSyncher = ZVDeviceSyncher::initWithDevice(makeDevice(kOther), {});
    mgr->synching.insert(kSerial);
    post(kOnDeviceSyncStart, syncher);
    EXPECT_FALSE(actionButtonsEnabled());
    EXPECT_TRUE(waitUntil([&] { return screen->buttonSync->text() == "CANCEL"; }));

    // Another module's run ending changes nothing here.
    addPackage("zorvalin_1_3_0.zff");
    post(kOnDeviceSyncDone, otherSyncher);
    EXPECT_FALSE(actionButtonsEnabled());
    EXPECT_FALSE(screen->isMessageShown());

    // The run's end: the actions come back, the button reads SYNC, and the waiting offer shows.
    mgr->synching.clear();
    post(kOnDeviceSyncDone, syncher);
    EXPECT_TRUE(actionButtonsEnabled());
    EXPECT_TRUE(waitUntil([&] { return screen->buttonSync->text() == "SYNC"; }));
    EXPECT_EQ(boxText(), ZVZorvalinsViewController::updateOfferText("1.3.0"));
}

TEST_F(DetailTest, StatusChangesRefreshTheirOwnRow) {
    show(device);
    auto &sessions = device->sessions();
    auto first = sessions[0];
    // 3 (upload started) leaves the row as it was; 4 shows the progress.
    first->setSyncStatus(ZVSessionSyncStatusSyncStarted);
    post(kOnSessionSyncStatusChanged, first);
    EXPECT_EQ(cell(0, ZVSessionTableModel::StatusColumn), "Ready to Sync");
    first->setSyncStatus(ZVSessionSyncStatusSyncing, 37.9);
    post(kOnSessionSyncStatusChanged, first);
    EXPECT_EQ(cell(0, ZVSessionTableModel::StatusColumn), "Syncing \t\t37%");

    // The engine puts a newer session on top without telling yet: the synced one is still found.
    sessions.insert(sessions.begin(), makeSession(kSerial, 4000, ZVSessionSyncStatusNotStored));
    first->setSyncStatus(ZVSessionSyncStatusSynced);
    post(kOnSessionSyncStatusChanged, first);
    EXPECT_EQ(cell(0, ZVSessionTableModel::StatusColumn), "Synced");
    EXPECT_EQ(screen->labelSessionCounts->text(), "1/3");

    // Not stored: the whole table is read again.
    sessions[0]->setSyncStatus(ZVSessionSyncStatusNotStored);
    post(kOnSessionSyncStatusChanged, sessions[0]);
    ASSERT_EQ(screen->sessionModel()->rowCount(), 4);
    EXPECT_EQ(cell(1, ZVSessionTableModel::StatusColumn), "Synced");
    EXPECT_EQ(screen->labelSessionCounts->text(), "1/4");

    // Sessions of another module change nothing.
    auto foreign = makeSession(kOther, 4000, ZVSessionSyncStatusSynced);
    post(kOnSessionSyncStatusChanged, foreign);
    EXPECT_EQ(cell(0, ZVSessionTableModel::StatusColumn), "Waiting for Storing");
}

TEST_F(DetailTest, ContextMenuActsOnTheSessionItWasOpenedFor) {
    show(device);
    auto *table = screen->tableViewSessions;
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
    ASSERT_EQ(mgr->forced.size(), 1u);
    EXPECT_EQ(mgr->forced[0], target);
    menu->close();

    // Show in Folder: the session's own folder.
    ZVStoreError error;
    ZVSessionFileRepository store;
    ASSERT_TRUE(store.addSession(*target, &error));
    QStringList revealed;
    ZVFolderRevealer::setRevealer([&](const QString &folder) { revealed << folder; });
    menu = screen->showSessionMenu(rowPos(1));
    ASSERT_NE(menu, nullptr);
    menu->actions()[1]->trigger();
    EXPECT_EQ(revealed, QStringList{store.getDirectoryPathForSession(*target, &error)});
    menu->close();

    // A session gone from the module (erased) is not acted on.
    menu = screen->showSessionMenu(rowPos(0));
    ASSERT_NE(menu, nullptr);
    sessions.clear();
    menu->actions()[0]->trigger();
    menu->actions()[1]->trigger();
    EXPECT_EQ(mgr->forced.size(), 1u);
    EXPECT_EQ(revealed.size(), 1);
    menu->close();
}

// --- Firmware -----------------------------------------------------------------------------------

TEST_F(DetailTest, FirmwareOfferDeclinedUntilShownDisconnected) {
    addPackage("zorvalin_1_3_0.zff");
    show(device);
    EXPECT_EQ(boxText(), ZVZorvalinsViewController::updateOfferText("1.3.0"));
    EXPECT_TRUE(screen->mbCtrl->okButton->isVisibleTo(screen->mbCtrl));
    EXPECT_TRUE(screen->mbCtrl->cancelButton->isVisibleTo(screen->mbCtrl));
    // The whole message shows, on as many lines as it takes.
    QLabel *label = screen->mbCtrl->labelMessage;
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    screen->mbCtrl->cancelButton->click();
    EXPECT_FALSE(screen->isMessageShown());
    show(device);
    EXPECT_FALSE(screen->isMessageShown());
    // The button still offers it.
    screen->buttonUpdate->click();
    EXPECT_EQ(boxText(), ZVZorvalinsViewController::updateConfirmText("1.3.0"));
    screen->mbCtrl->cancelButton->click();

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
    screen->mbCtrl->okButton->click();
    EXPECT_EQ(mgr->calls.last(), "update zorvalin_1_3_0.zff " + kSerial);
    EXPECT_TRUE(screen->isFirmwareUpdate);
    EXPECT_TRUE(screen->haveToWaitToReconnect());
    EXPECT_TRUE(boxText().startsWith("Please wait while your device firmware is being updated."));
    EXPECT_TRUE(screen->mbCtrl->circularProgressIndicator->isAnimating());
    EXPECT_FALSE(actionButtonsEnabled());

    // The module restarts: shown disconnected, the box stays; back connected, it completes.
    auto away = makeDevice(kSerial);
    away->setIsConnected(false);
    show(away);
    EXPECT_TRUE(boxText().startsWith("Please wait"));
    auto back = makeDevice(kSerial, "1.3.0");
    show(back);
    EXPECT_EQ(boxText(), "Updating the Zorvalin Device completed.");
    EXPECT_FALSE(screen->haveToWaitToReconnect());
    EXPECT_FALSE(screen->mbCtrl->circularProgressIndicator->isVisibleTo(screen->mbCtrl));
    screen->mbCtrl->okButton->click();
    EXPECT_FALSE(screen->isMessageShown());
    EXPECT_TRUE(actionButtonsEnabled());
}

TEST_F(DetailTest, FailedUpdateTriesARecoveryThenSaysSo) {
    addPackage("zorvalin_1_3_0.zff");
    show(device);
    screen->mbCtrl->okButton->click();
    // Failure with the module in its boot loader: recovery with the newest package.
    mgr->bootLoaders.insert(device->locationId());
    mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onUpdateDeviceCompleted(*makeDevice(kSerial), false); });
    ASSERT_TRUE(waitUntil([&] { return mgr->calls.last().startsWith("recover"); }));
    EXPECT_EQ(mgr->calls.last(), "recover zorvalin_1_3_0.zff " + kSerial);
    EXPECT_TRUE(screen->isFirmwareUpdate);
    EXPECT_TRUE(boxText().startsWith("Please wait"));

    // Failure with no boot-loader module to recover: the failure text.
    mgr->bootLoaders.clear();
    mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onUpdateDeviceCompleted(*makeDevice(kSerial), false); });
    ASSERT_TRUE(waitUntil([&] { return boxText().startsWith("Failed to update device."); }));
    EXPECT_FALSE(screen->isFirmwareUpdate);
    EXPECT_TRUE(actionButtonsEnabled());
    screen->mbCtrl->okButton->click();
    EXPECT_FALSE(screen->isMessageShown());

    // An update the device manager refuses (module gone) fails at once.
    mgr->plugged.clear();
    screen->buttonUpdate->click();
    screen->mbCtrl->okButton->click();
    EXPECT_TRUE(boxText().startsWith("Failed to update device."));
}

TEST_F(DetailTest, EraseFirstAndUpToDateSendNothing) {
    // Newest package 1.0.4 and a module with sessions: erase first, offer and button alike.
    installRamBsl();
    addPackage("zorvalin_1_0_4.zff");
    auto old = makeDevice(kSerial, "1.0.3");
    old->setSessions(device->sessions());
    show(old);
    EXPECT_EQ(boxText(), ZVZorvalinsViewController::eraseFirstOfferText("1.0.4"));
    EXPECT_FALSE(screen->mbCtrl->cancelButton->isVisibleTo(screen->mbCtrl));
    screen->mbCtrl->okButton->click();
    screen->buttonUpdate->click();
    EXPECT_EQ(boxText(), ZVZorvalinsViewController::eraseFirstButtonText("1.0.4"));
    screen->mbCtrl->okButton->click();
    EXPECT_FALSE(screen->isMessageShown());
    EXPECT_TRUE(mgr->calls.filter("update").isEmpty());

    // No package newer than the module: "Already up to date".
    QFile::remove(fwDir + "/zorvalin_1_0_4.zff");
    show(device);
    screen->buttonUpdate->click();
    EXPECT_EQ(boxText(), "Already up to date");
    screen->mbCtrl->okButton->click();
    EXPECT_TRUE(mgr->calls.filter("update").isEmpty());
}

TEST_F(DetailTest, OldFirmwareIsLockedWithoutTheRamBootLoader) {
    addPackage("zorvalin_1_3_0.zff");
    for (const char *revision : {"1.0.9", "109"}) {
        SCOPED_TRACE(revision);
        QFile::remove(ramBsl);
        auto old = makeDevice(kSerial, QString::fromLatin1(revision));
        show(old);
        EXPECT_TRUE(screen->checkIsFwLocked());
        EXPECT_FALSE(screen->isMessageShown());  // no offer
        screen->buttonUpdate->click();
        auto alerts = openAlerts();
        ASSERT_EQ(alerts.size(), 1);
        EXPECT_EQ(alerts[0]->text(), "Firmware update");
        EXPECT_TRUE(alerts[0]->informativeText().contains("RAM boot loader, which is not installed"));
        EXPECT_TRUE(alerts[0]->informativeText().contains(QString::fromUtf8(zvconfig::kSupportEmail)));
        closeAllAlerts();
        EXPECT_FALSE(screen->isMessageShown());

        // With TI's RAM boot loader in place the update is offered.
        installRamBsl();
        EXPECT_FALSE(screen->checkIsFwLocked());
        show(old);
        EXPECT_EQ(boxText(), ZVZorvalinsViewController::updateOfferText("1.3.0"));
        screen->mbCtrl->cancelButton->click();
        screen->ignoreFwUpdateDic.clear();
    }
    // 1.1.0 and later go through the module's own boot loader: never locked.
    QFile::remove(ramBsl);
    show(makeDevice(kSerial, "1.1.0"));
    EXPECT_FALSE(screen->checkIsFwLocked());
}

TEST_F(DetailTest, AnOfferNeverReplacesABoxStillShowing) {
    show(device);
    screen->buttonErase->click();
    EXPECT_EQ(boxText(), "Are you sure you wish to erase all data on the Zorvalin device?");
    screen->mbCtrl->okButton->click();
    EXPECT_EQ(mgr->calls.last(), "erase " + kSerial);
    EXPECT_EQ(boxText(), "Please wait while it is erasing the data on the Zorvalin device.");
    mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onEraseDeviceCompleted(*makeDevice(kSerial), true); });
    ASSERT_TRUE(waitUntil([&] { return boxText() == "Erasing the data on the Zorvalin device completed."; }));

    // A package arrives and the engine reports: the completion stays with its OK.
    addPackage("zorvalin_1_3_0.zff");
    post(kOnDeviceSessionFetchStatusChanged, device);
    EXPECT_EQ(boxText(), "Erasing the data on the Zorvalin device completed.");
    screen->mbCtrl->okButton->click();
    EXPECT_FALSE(screen->isMessageShown());
    EXPECT_TRUE(actionButtonsEnabled());
    // The next occasion offers.
    post(kOnDeviceSessionFetchStatusChanged, device);
    EXPECT_EQ(boxText(), ZVZorvalinsViewController::updateOfferText("1.3.0"));
}

// --- Restore, Erase, Identify -------------------------------------------------------------------

TEST_F(DetailTest, RestoreWaitsForTheModuleOrFails) {
    device->setDefaultUserId(7);
    show(device);
    screen->buttonRestore->click();
    EXPECT_TRUE(boxText().startsWith("Are you sure you wish to restore"));
    screen->mbCtrl->cancelButton->click();
    EXPECT_FALSE(screen->isMessageShown());
    EXPECT_TRUE(mgr->calls.filter("reset").isEmpty());

    screen->buttonRestore->click();
    screen->mbCtrl->okButton->click();
    EXPECT_EQ(mgr->calls.last(), "reset " + kSerial);
    EXPECT_TRUE(screen->isResetting);
    EXPECT_EQ(boxText(), "Please wait while it is restoring the device original state.");
    // A failure report: the text, the buttons back.
    mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onResetDeviceCompleted(*makeDevice(kSerial), false); });
    ASSERT_TRUE(waitUntil([&] { return boxText().startsWith("Failed to restore device."); }));
    EXPECT_FALSE(screen->isResetting);
    EXPECT_TRUE(actionButtonsEnabled());
    screen->mbCtrl->okButton->click();

    // Success: the module restarts and comes back; the completion then reads its user again.
    screen->buttonRestore->click();
    screen->mbCtrl->okButton->click();
    mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onResetDeviceCompleted(*makeDevice(kSerial), true); });
    spin(30);
    EXPECT_EQ(boxText(), "Please wait while it is restoring the device original state.");
    auto back = makeDevice(kSerial);
    back->setDefaultUserId(ZVZorvalinsViewController::kNoDefaultUser);
    show(back);
    EXPECT_TRUE(boxText().startsWith("Restoring the Zorvalin Device to its original state completed."));
    EXPECT_TRUE(openAlerts().isEmpty());
    screen->mbCtrl->okButton->click();
    EXPECT_FALSE(screen->isMessageShown());
    auto alerts = openAlerts();
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_EQ(alerts[0]->text(), "No user assigned on the Zorvalin");
}

TEST_F(DetailTest, EraseFailuresAndIdentify) {
    show(device);
    screen->buttonErase->click();
    screen->mbCtrl->okButton->click();
    mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onEraseDeviceCompleted(*makeDevice(kSerial), false); });
    ASSERT_TRUE(waitUntil([&] { return boxText().startsWith("Failed to erase device."); }));
    EXPECT_TRUE(actionButtonsEnabled());
    screen->mbCtrl->okButton->click();

    // The module went before OK: refused at once.
    mgr->plugged.clear();
    screen->buttonErase->click();
    screen->mbCtrl->okButton->click();
    EXPECT_TRUE(boxText().startsWith("Failed to erase device."));
    screen->mbCtrl->okButton->click();

    mgr->plugged.insert(kSerial);
    screen->buttonIdentify->click();
    EXPECT_EQ(mgr->calls.last(), "identify " + kSerial);
    EXPECT_FALSE(screen->isMessageShown());
}

// --- Default user -------------------------------------------------------------------------------

TEST_F(DetailTest, AssignTheSignedInUserToAModuleWithoutOne) {
    device->setDefaultUserId(ZVZorvalinsViewController::kNoDefaultUser);
    show(device);
    auto alerts = openAlerts();
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_EQ(alerts[0]->informativeText(), "Would you like the Zorvalin to be assigned to your account?");
    EXPECT_EQ(buttonTexts(alerts[0]), (QStringList{"OK", "Cancel"}));
    show(device);  // once per showing
    EXPECT_EQ(openAlerts().size(), 1);
    ASSERT_TRUE(pressAlertButton(alerts[0], "OK"));
    EXPECT_EQ(mgr->calls.last(), "assign 1234 " + kSerial);

    mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onAssignDefaultUser(*makeDevice(kSerial), true, 1234); });
    ASSERT_TRUE(waitUntil([&] { return device->defaultUserId() == 1234u && service->waiting() > 0; }));
    service->answer({makeUser(1234, "Casey", "Coach"), makeUser(7, "Al", "Alm")});
    EXPECT_TRUE(waitUntil([&] { return screen->textFieldDefaultUser->text() == "Casey Coach"; }));
}

TEST_F(DetailTest, AssignRefusedAtOnceIsSaidAndOfferedAgain) {
    device->setDefaultUserId(ZVZorvalinsViewController::kNoDefaultUser);
    show(device);
    mgr->plugged.clear();  // unplugged before OK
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
    ASSERT_TRUE(waitUntil([&] { return openAlerts().size() == 1; }));
    EXPECT_EQ(openAlerts()[0]->text(), "Error while assigning");
}

TEST_F(DetailTest, UserIdsTheModuleCannotKeepAreNeverSent) {
    const struct {
        qint64 id;
        bool sent;
    } cases[] = {
        {0xFFFFFFFELL, true}, {0xFFFFFFFFLL, false}, {0x100000000LL, false}, {0x100001234LL, false}, {-5, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        mgr->calls.clear();
        creds->user = makeUser(c.id, "Big", "Id");
        screen->userLoaded = false;
        device->setDefaultUserId(ZVZorvalinsViewController::kNoDefaultUser);
        show(device);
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
    service->answerAtOnce = QList<ZVUser>{makeUser(7, "Al", "Alm")};
    show(device);  // the module's user not read yet
    EXPECT_EQ(screen->textFieldDefaultUser->text(), "N/A");
    // The device manager stores the answer in its record, then the subscribers hear it.
    device->setDefaultUserId(7);
    mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onGetDefaultUser(*makeDevice(kSerial), true, 7); });
    EXPECT_TRUE(waitUntil([&] { return screen->textFieldDefaultUser->text() == "Al Alm"; }));
}

TEST_F(DetailTest, LateUserNamesGoWhereTheyBelong) {
    device->setDefaultUserId(7);
    auto other = makeDevice(kOther);  // its default user is not read yet
    other->setSessions({makeSession(kOther, 5000, ZVSessionSyncStatusSynced, 8)});
    show(device);
    ASSERT_TRUE(waitUntil([&] { return service->waiting() > 0; }));
    // The list shows the other module before the users arrive.
    screen->uninitializeView();
    show(other);
    service->answer({makeUser(7, "Al", "Alm"), makeUser(8, "Bea", "Berg")});
    ASSERT_TRUE(waitUntil([&] { return cell(0, ZVSessionTableModel::UserColumn) == "Bea Berg"; }));
    spin(50);
    EXPECT_EQ(screen->textFieldDefaultUser->text(), "N/A");
    // Users loaded: names come at once.
    screen->uninitializeView();
    show(device);
    EXPECT_EQ(screen->textFieldDefaultUser->text(), "Al Alm");
    EXPECT_EQ(cell(0, ZVSessionTableModel::UserColumn), "Al Alm");
}

// Reachability as the test sets it.
class Reachability : public ZVReachability {
public:
    bool isInternetReachable() const override { return reachable; }
    bool isHostReachable() const override { return reachable; }
    bool reachable = false;
};

TEST_F(DetailTest, TheNetworkBackAsksAgainForWhatCouldNotBeFound) {
    auto reachability = std::make_shared<Reachability>();
    ZVReachability::setShared(reachability);
    ZVDataLookup offline;  // no cloud client: every look-up fails
    screen->setDataLookup(&offline);
    device->setDefaultUserId(7);
    show(device);
    ASSERT_TRUE(waitUntil([&] { return cell(0, ZVSessionTableModel::UserColumn) == "Unknown"; }));
    ASSERT_TRUE(waitUntil([&] { return screen->textFieldDefaultUser->text() == "Unknown"; }));

    // Back online with a cloud that knows the users; the change is heard only once both answer.
    offline.setService(service);
    service->answerAtOnce = QList<ZVUser>{makeUser(7, "Al", "Alm")};
    post(kOnReachabilityChanged, {});
    EXPECT_EQ(cell(0, ZVSessionTableModel::UserColumn), "Unknown");
    reachability->reachable = true;
    post(kOnReachabilityChanged, {});
    EXPECT_TRUE(waitUntil([&] { return cell(0, ZVSessionTableModel::UserColumn) == "Al Alm"; }));
    EXPECT_TRUE(waitUntil([&] { return screen->textFieldDefaultUser->text() == "Al Alm"; }));
    ZVReachability::setShared(nullptr);
}

TEST_F(DetailTest, ResultsAfterTheScreenHasGoneDoNothing) {
    show(device);
    ASSERT_EQ(mgr->subscribers.size(), 1u);
    const auto subscriber = mgr->subscribers[0];
    window.reset();
    EXPECT_TRUE(mgr->subscribers.empty());
    subscriber->onGetBatteryLevelCompleted(*makeDevice(kSerial), 10);
    subscriber->onEraseDeviceCompleted(*makeDevice(kSerial), false);
    spin(30);
    EXPECT_EQ(device->batteryLevel(), 80);
}

} // namespace
