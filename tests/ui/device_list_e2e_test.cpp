// The device tab in the whole application, on the real engine with emulated modules and the
// mock cloud: signed out, one module and then two, unplugging, identify, names that arrive late
// while the rows re-sort, uploads refused by the cloud, and a firmware update that outlives a
// sign-out.
#include "tests/support/fixtures/FirmwareFixtures.h"
#include "tests/ui/DeviceScreensE2eSupport.h"

#include "zvservices/foundation/ZVHelper.h"
#include "zvservices/ui/MessageBoxViewController.h"
#include "zvservices/ui/ZVAccountViewController.h"
#include "zvservices/ui/ZVDeviceActionFlows.h"
#include "zvservices/ui/ZVMainWindowController.h"
#include "zvservices/ui/ZVNoZorvalinViewController.h"
#include "zvservices/ui/ZVUserNameCache.h"
#include "zvservices/ui/ZVView.h"
#include "zvservices/ui/ZVZorvalinListModel.h"
#include "zvservices/ui/ZVZorvalinsViewController.h"

#include "zvapiusb/firmware/ZorvalinFirmwareUpdate.h"
#include "zvapiusb/firmware/ZorvalinUSBDeviceFirmware.h"

#include <QDir>
#include <QLabel>
#include <QTableView>
#include <QTest>

using namespace zvservices;
using namespace zvtest;

namespace {

const QString kSerialA = QStringLiteral("ZV0000000000000042");
const QString kSerialB = QStringLiteral("ZV0000000000000043");
const QString kSerialC = QStringLiteral("ZV0000000000000044");
// The three location values are distinct, so each module is plugged at its own place beside its
// own serial; a module plugged again later reuses the same pair.
constexpr uint32_t kLocationA = 0x14200000;
constexpr uint32_t kLocationB = 0x14300000;
constexpr uint32_t kLocationC = 0x14400000;

class DeviceListE2e : public DeviceScreensE2e {
protected:
    // Reads the display data of one cell as a string; the row and column are indexes into the
    // list's current model, so a re-sort changes which module a row number names.
    QString cell(int row, int column) const { return list->model()->index(row, column).data().toString(); }
    // Collects one column from the first row to the last, so comparing with a list checks both the
    // values and their row order at once.
    QStringList column(int c) const {
        QStringList out;
        for (int r = 0; r < list->model()->rowCount(); ++r)
            out << cell(r, c);
        return out;
    }
    // Signed in, both modules plugged in, their sessions stored and their uploads over.
    void startWithTwoModules(const std::vector<uint32_t> &sessionsOfA, const std::vector<uint32_t> &sessionsOfB) {
        startApp();
        signIn();
        plug(kSerialA, kLocationA, 11, sessionsOfA);
        plug(kSerialB, kLocationB, 12, sessionsOfB);
    }
    // True only when both modules are connected and the manager is neither storing sessions nor
    // syncing, the point where the rows stop changing.
    bool settled() {
        return connected(kSerialA) && connected(kSerialB) && !manager->isStoringSessions() && !manager->isSynching();
    }
    // The device detail shows that module.
    bool shows(const QString &serial) const {
        // qobject_cast gives null when the detail controller is of another type, and the && chain
        // stops before any null is dereferenced.
        const auto *detail = qobject_cast<ZVZorvalinsViewController *>(list->detailCtrl());
        return list->isCurrentlyShowingDetail() && detail && detail->deviceInfo() &&
               detail->deviceInfo()->serial() == serial;
    }
};

// Firmware updates through an update object of the test's own: the shared one would outlive the
// test with its threads.
class DeviceListUpdateE2e : public DeviceListE2e {
protected:
    void SetUp() override {
        // The base setup runs first; then a private update object is built with an environment
        // that lists no HID devices and ignores the one it is handed.
        DeviceListE2e::SetUp();
        updater = std::make_unique<zvapiusb::ZorvalinFirmwareUpdate>(zvapiusb::ZorvalinFirmwareUpdate::Environment{
            [] { return std::vector<std::shared_ptr<zvapiusb::ZorvalinHIDDevice>>{}; },
            [](const std::shared_ptr<zvapiusb::ZorvalinHIDDevice> &) {}});
        // The executor's flasher is replaced, so every flash started by the app goes through this
        // test's updater rather than the shared one.
        options.executor.firmwareFlasher = [this](const std::shared_ptr<zvapiusb::ZorvalinUSBDevice> &device,
                                                  const std::string &path,
                                                  std::shared_ptr<zvapiusb::ZorvalinFirmwareUpdateProtocol> delegate) {
            return updater->flashDevice(zvapiusb::firmwareUpdateTarget(device), path, true, std::move(delegate));
        };
    }
    std::unique_ptr<zvapiusb::ZorvalinFirmwareUpdate> updater;  // outlives the engine (TearDown)
};

}  // namespace

TEST_F(DeviceListE2e, SignedOutAsksToSignIn) {
    startApp();
    window()->selectZorvalin();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->isCurrentlyShowingNoZorvalin());
    // With no one signed in the tab shows the no-device screen with a sign-in prompt instead of a
    // list.
    EXPECT_EQ(list->noZorvalinsCtrl()->labelInformation->text(), "Please login");
    // A module plugged in while signed out changes nothing on the tab.
    plug(kSerialA, kLocationA);
    // The wait gives the engine time to react to the plug, so the check below would catch a late
    // switch of the tab.
    spin(300ms);
    EXPECT_TRUE(list->isCurrentlyShowingNoZorvalin());
}

TEST_F(DeviceListE2e, AfterASignInWithReturnOneMenuEntryLooksSelected) {
    startApp();
    ZVMainWindowController *w = window();
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    // The module is plugged before sign-in, so the tab already has a device to show once sign-in
    // succeeds.
    plug(kSerialA, kLocationA, 11, {11});
    // The menu entries highlighted as the current tab or showing the keyboard's focus ring.
    const auto looksSelected = [&] {
        QStringList entries;
        // The loop walks the enum values from Devices to About inclusive and so relies on the menu
        // entries in between being consecutive integers.
        for (int e = ZVMainWindowController::Devices; e <= ZVMainWindowController::About; ++e) {
            const auto entry = ZVMainWindowController::MenuEntry(e);
            ZVView *view = w->clickableViewMenu(entry);
            // An entry counts as selected when its background uses a texture pattern or it shows a
            // focus ring, so a focus ring left behind by the Return key would show up as a second
            // entry.
            if (view->backgroundColor().style() == Qt::TexturePattern || view->showsFocusRing())
                entries << w->labelMenu(entry)->text();
        }
        return entries;
    };

    w->selectAccount();
    ZVAccountViewController *account = w->accountViewCtrl();
    account->textFieldUsername->setText(QStringLiteral("casey@example.org"));
    account->secureTextFieldPassword->setFocus();
    QTest::keyClicks(account->secureTextFieldPassword, QStringLiteral("s3cret pw"));
    QTest::keyClick(account->secureTextFieldPassword, Qt::Key_Return);
    // Both conditions are needed: the user can already be signed in while the account screen is
    // still finishing its sign-in.
    ASSERT_TRUE(waitFor([&] { return delegate->credentialMgr()->isUserSignedIn() && !account->isSigningIn(); }));
    // With a module connected, a finished sign-in is expected to lead straight to that module's
    // detail.
    ASSERT_TRUE(waitFor([&] { return list && list->isCurrentlyShowingDetail(); }));
    EXPECT_EQ(looksSelected(), QStringList{"Devices"});

    // Another entry clicked, then the module's tab again: each time that entry alone.
    for (const auto entry :
         {ZVMainWindowController::Account, ZVMainWindowController::Preferences, ZVMainWindowController::Devices}) {
        // Clicking each entry in turn, with Devices last, checks that the highlight moves rather
        // than piling up.
        QTest::mouseClick(w->clickableViewMenu(entry), Qt::LeftButton);
        EXPECT_EQ(looksSelected(), QStringList{w->labelMenu(entry)->text()});
    }
}

TEST_F(DeviceListE2e, OneModuleThenTwoThenUnplugged) {
    startApp();
    signIn();
    E2eModule &a = plug(kSerialA, kLocationA, 11);
    ASSERT_TRUE(waitFor([&] { return shows(kSerialA); }));
    // The back button is visible only in the detail, and it is the way out to the list.
    EXPECT_FALSE(list->backButtonContainerView->isHidden());

    E2eModule &b = plug(kSerialB, kLocationB, 12);
    ASSERT_TRUE(waitFor([&] { return connected(kSerialB); }));
    // The short pause lets the second connection settle before the check that the first module's
    // detail is still open.
    spin(100ms);
    EXPECT_TRUE(shows(kSerialA));  // the detail stays
    QTest::mouseClick(list->backButtonView, Qt::LeftButton);
    ASSERT_TRUE(list->isCurrentlyShowingList());
    // Rows are ordered A then B, matching the plug order here.
    EXPECT_EQ(column(ZVZorvalinListModel::ColumnSerial), QStringList({kSerialA, kSerialB}));
    ASSERT_TRUE(waitFor([&] {
        return column(ZVZorvalinListModel::ColumnUser) == QStringList({"Ada Byron", "Ben Carter"});
    }));
    EXPECT_EQ(column(ZVZorvalinListModel::ColumnConnection), QStringList({"Connected", "Connected"}));
    EXPECT_EQ(column(ZVZorvalinListModel::ColumnBattery), QStringList({"Charged", "Charged"}));
    EXPECT_EQ(column(ZVZorvalinListModel::ColumnSessions), QStringList({"No sessions", "No sessions"}));
    // With both modules connected and idle the sync button can be pressed.
    EXPECT_TRUE(list->buttonCancelSync->isEnabled());

    // Identify reaches the module.
    list->onPingClick(kSerialB);
    ASSERT_TRUE(waitFor([&] {
        int count = 0;
        // withState hands the emulator state to the callback; the count is copied out so the
        // comparison runs outside it.
        b.emulator.withState([&](EmulatedModuleState &s) { count = s.identifyCount; });
        return count == 1;
    }));

    // Unplugged: the row stays, disconnected.
    unplug(b);
    // Row 1 is module B; its row is kept and only the connection text changes.
    ASSERT_TRUE(waitFor([&] { return cell(1, ZVZorvalinListModel::ColumnConnection) == "Disconnected"; }));
    EXPECT_EQ(cell(1, ZVZorvalinListModel::ColumnBattery), "N/A");
    // Identify is disabled only for the disconnected row, while module A's row keeps it.
    EXPECT_FALSE(list->model()->index(1, 0).data(ZVZorvalinListModel::IdentifyEnabledRole).toBool());
    EXPECT_TRUE(list->model()->index(0, 0).data(ZVZorvalinListModel::IdentifyEnabledRole).toBool());
    EXPECT_TRUE(list->isCurrentlyShowingList());
    (void)a;
}

TEST_F(DeviceListE2e, SlowNamesLandOnTheirRowsWhileTheRowsReSort) {
    startApp();
    signIn();
    // The shared lookup is reset so the names must be fetched again, and the delayed route holds
    // that fetch back; the assertion below relies on the lookup still being unloaded.
    ZVDataLookup::sharedInstance().reset();
    ASSERT_TRUE(mock.addRoute(R"({"method": "GET", "path": "/api/bundle_permission/", "delay": 1.5})"));
    // C and B are plugged first, so module A, plugged later, has to be inserted above rows that
    // already exist.
    plug(kSerialC, kLocationC, 13);
    plug(kSerialB, kLocationB, 12);
    ASSERT_TRUE(waitFor([&] { return connected(kSerialB) && connected(kSerialC); }));
    // The first module may have opened its detail by itself.
    ASSERT_TRUE(waitFor([&] { return list->model()->rowCount() == 2; }));
    // Going back works whether or not the detail was opened, and the following check confirms the
    // list is shown.
    list->onBackClick();
    ASSERT_TRUE(list->isCurrentlyShowingList());
    EXPECT_FALSE(ZVDataLookup::sharedInstance().areUsersLoaded());
    // A third module sorts first while the names are still on their way.
    plug(kSerialA, kLocationA, 11);
    ASSERT_TRUE(waitFor([&] { return list->model()->rowCount() == 3 && connected(kSerialA); }));
    // The new row lands first, and the row order is checked before the names have arrived.
    EXPECT_EQ(column(ZVZorvalinListModel::ColumnSerial), QStringList({kSerialA, kSerialB, kSerialC}));
    ASSERT_TRUE(waitFor([&] { return ZVDataLookup::sharedInstance().areUsersLoaded(); }));
    // After loading, each name must sit on its module's row in the new order; the third name is
    // built from UTF-8 because it has non-ASCII letters.
    ASSERT_TRUE(waitFor([&] {
        return column(ZVZorvalinListModel::ColumnUser) ==
               QStringList({"Ada Byron", "Ben Carter", QString::fromUtf8("Zoë Åberg")});
    }));
}

TEST_F(DeviceListE2e, AnUploadRefusedAsUnauthorizedSignsOutOnce) {
    // Every upload is refused as Unauthorized: the sessions stored from both modules fail.
    ASSERT_TRUE(mock.addRoute(R"({"method": "POST", "path": "/api/record/", "status": 401})"));
    // The counter is created before the app starts, so every sign-out notification posted during
    // the test is counted.
    NotificationCounter signOuts(kOnSignOut);
    // Module A stores three sessions and B one, four uploads in all, each refused with 401.
    startWithTwoModules({11, 12, 13}, {12});
    ASSERT_TRUE(waitFor([&] { return window()->currentViewController() == window()->accountViewCtrl(); }));
    spin(500ms);  // the other refusals arrive meanwhile
    EXPECT_EQ(signOuts.count(), 1);
    EXPECT_FALSE(delegate->credentialMgr()->isUserSignedIn());
    // After the sign-out the list is empty, because no modules are kept for a signed-out user.
    EXPECT_EQ(list->model()->rowCount(), 0);
}

TEST_F(DeviceListE2e, AnUploadRefusedWithAServerErrorChangesOnlyTheRow) {
    ASSERT_TRUE(mock.addRoute(R"({"method": "POST", "path": "/api/record/", "status": 500})"));
    NotificationCounter signOuts(kOnSignOut);
    startWithTwoModules({11, 12}, {});
    // The wait ends once module A's record holds both of its sessions and every one of them is
    // marked SyncFailed.
    ASSERT_TRUE(waitFor([&] {
        const auto r = record(kSerialA);
        return r && r->sessions().size() == 2 &&
               std::all_of(r->sessions().begin(), r->sessions().end(),
                           [](const auto &s) { return s->syncStatus() == ZVSessionSyncStatusSyncFailed; });
    }));
    ASSERT_TRUE(waitFor([&] { return settled(); }));
    spin(100ms);
    EXPECT_EQ(signOuts.count(), 0);
    EXPECT_TRUE(delegate->credentialMgr()->isUserSignedIn());
    // "0/2" means none of A's two sessions was synced; a server error only marks the row and does
    // not sign the user out.
    EXPECT_EQ(cell(0, ZVZorvalinListModel::ColumnSessions), "0/2");
    EXPECT_EQ(list->model()->index(0, 0).data(ZVZorvalinListModel::SyncStateRole).toInt(),
              int(ZVZorvalinRow::SyncState::Hidden));
    EXPECT_EQ(list->buttonCancelSync->text(), "SYNC");
}

TEST_F(DeviceListE2e, SyncTurnsToCancelWhileStoringAndCancelStopsIt) {
    startApp();
    signIn();
    // Slow USB frames: storing two sessions of 80 pages takes seconds.
    plug(kSerialA, kLocationA, 11, {11, 12}, 80, std::chrono::milliseconds(10));
    plug(kSerialB, kLocationB, 12);
    // Tag 1 goes with the CANCEL text and tag 0 with SYNC; the tag shows which action the button
    // will run.
    ASSERT_TRUE(waitFor([&] { return list->syncButtonTag() == 1; }));
    EXPECT_EQ(list->buttonCancelSync->text(), "CANCEL");
    EXPECT_TRUE(manager->isStoringSessions());
    ASSERT_TRUE(waitFor([&] {
        return list->model()->index(0, 0).data(ZVZorvalinListModel::SyncStateRole).toInt() ==
               int(ZVZorvalinRow::SyncState::Storing);
    }));

    list->buttonCancelSync->click();
    ASSERT_TRUE(waitFor([&] { return settled(); }));
    ASSERT_TRUE(waitFor([&] { return list->syncButtonTag() == 0; }));
    EXPECT_EQ(list->buttonCancelSync->text(), "SYNC");
    spin(300ms);
    // No request whose method is POST appears in the mock's log even after a further pause, so
    // cancelling stopped the sessions before any upload.
    EXPECT_EQ(mock.requestLog().find("\"POST\""), std::string::npos) << "nothing was uploaded";
    const auto a = record(kSerialA);
    ASSERT_TRUE(a);
    // Whatever was stored before the cancel stays unsynced.
    for (const auto &session : a->sessions())
        EXPECT_NE(session->syncStatus(), ZVSessionSyncStatusSynced);
}

TEST_F(DeviceListUpdateE2e, SignedOutWhileTheModuleRestartsItsReturnEndsTheUpdateAndTheNextSignInShowsIt) {
    using State = ZVDeviceActionFlow::State;
    // The firmware folder is created first, then a package for 3.5.0 is written into it, so the
    // detail has an update to offer.
    QDir().mkpath(ZVHelper::firmwareFolderPath());
    ASSERT_TRUE(zvfixtures::writeFixtureFile(ZVHelper::firmwareFolderPath() + "/zorvalin_3_5_0.zff",
                                             zvfixtures::samplePackage(QStringLiteral("3.5.0"))));
    startApp();
    signIn();
    E2eModule &a = plug(kSerialA, kLocationA, 11);
    ASSERT_TRUE(waitFor([&] { return shows(kSerialA); }));
    auto *detail = qobject_cast<ZVZorvalinsViewController *>(list->detailCtrl());
    // The message box is found by its object name below the detail controller.
    auto *box = detail->findChild<MessageBoxViewController *>(QStringLiteral("mbCtrl"));
    // It returns an empty string while no message is shown, so a stale label is never matched.
    const auto boxText = [&] { return detail->isMessageShown() ? box->labelMessage->text() : QString(); };
    ASSERT_TRUE(waitFor([&] { return boxText() == ZVZorvalinsViewController::updateOfferText("3.5.0"); }));
    box->okButton->click();
    ZVDeviceActionFlows *flows = list->actionFlows();
    // The long timeout covers the whole flash through the test's updater up to the module's
    // restart.
    ASSERT_TRUE(waitFor([&] { return flows->state(kSerialA) == State::Restarting; }, 60s));

    // Signed out while the module restarts; it comes back with the package's firmware meanwhile.
    window()->selectAccount();
    window()->accountViewCtrl()->buttonSignIn->click();  // "Sign Out"
    ASSERT_TRUE(waitFor([&] { return !delegate->credentialMgr()->isUserSignedIn(); }));
    unplug(a);
    spin(200ms);
    // The module comes back already reporting the package version 3.5.0, which is what the flow
    // waits for to finish the update.
    plug(kSerialA, kLocationA, 11, {}, 4, {}, "3.5.0");
    // The flow reaches Succeeded even though no one is signed in.
    EXPECT_TRUE(waitFor([&] { return flows->state(kSerialA) == State::Succeeded; }));

    // Signed in again: the detail says the update completed; its OK frees the module's actions.
    signIn();
    ASSERT_TRUE(waitFor([&] { return shows(kSerialA) && connected(kSerialA); }));
    EXPECT_TRUE(waitFor([&] { return boxText() == "Updating the Zorvalin Device completed."; }));
    box->okButton->click();
    // The OK returns the flow to Idle at once, with no waiting.
    EXPECT_EQ(flows->state(kSerialA), State::Idle);
    EXPECT_FALSE(detail->isMessageShown());
}
