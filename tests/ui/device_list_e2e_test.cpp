// The device tab in the whole application, on the real engine with emulated modules and the
// mock cloud: signed out, one module and then two, unplugging, identify, names that arrive late
// while the rows re-sort, and uploads refused by the cloud.
#include "tests/ui/DeviceScreensE2eSupport.h"

#include "zvservices/ui/ZVNoZorvalinViewController.h"
#include "zvservices/ui/ZVUserNameCache.h"
#include "zvservices/ui/ZVView.h"
#include "zvservices/ui/ZVZorvalinListModel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTableView>
#include <QTest>

using namespace zvservices;
using namespace zvtest;

namespace {

const QString kSerialA = QStringLiteral("ZV0000000000000042");
const QString kSerialB = QStringLiteral("ZV0000000000000043");
const QString kSerialC = QStringLiteral("ZV0000000000000044");
constexpr uint32_t kLocationA = 0x14200000;
constexpr uint32_t kLocationB = 0x14300000;
constexpr uint32_t kLocationC = 0x14400000;

// Stands in for the device detail: remembers the module it shows.
class StandInDetail : public ZVBaseViewController {
public:
    ZVDeviceManagerProtocol::DeviceRecord shown;
};

class DeviceListE2e : public DeviceScreensE2e {
protected:
    void SetUp() override {
        DeviceScreensE2e::SetUp();
        detailFactory = [this](auto, auto, auto) {
            ZVZorvalinListViewController::DetailScreen screen;
            detail = new StandInDetail;
            screen.view = detail;
            screen.setDeviceInfo = [this](const ZVDeviceManagerProtocol::DeviceRecord &r) { detail->shown = r; };
            screen.shownSerial = [this] { return detail->shown ? detail->shown->serial() : QString(); };
            screen.haveToWaitToReconnect = [] { return false; };
            return screen;
        };
    }
    QString cell(int row, int column) const { return list->model()->index(row, column).data().toString(); }
    QStringList column(int c) const {
        QStringList out;
        for (int r = 0; r < list->model()->rowCount(); ++r)
            out << cell(r, c);
        return out;
    }
    // Signed in, both modules plugged in and read, the first with that many stored sessions.
    void startWithTwoModules(int sessionsOfA) {
        startApp();
        signIn();
        // The stored sessions are checked with the cloud (found ready to upload) before the
        // modules come.
        ASSERT_TRUE(waitUntil([&] {
            const auto r = record(kSerialA);
            return r && int(r->sessions().size()) == sessionsOfA &&
                   std::all_of(r->sessions().begin(), r->sessions().end(), [](const auto &s) {
                       return s->syncStatus() == ZVSessionSyncStatusReadyToSync;
                   });
        }));
        plug(kSerialA, kLocationA, 11);
        plug(kSerialB, kLocationB, 12);
        ASSERT_TRUE(waitUntil([&] {
            return connected(kSerialA) && connected(kSerialB) && list->model()->rowCount() == 2 &&
                   list->model()->rows()[0].sessionCount == sessionsOfA && !manager->isStoringSessions();
        }));
    }
    bool shows(const QString &serial) const {
        return list->isCurrentlyShowingDetail() && detail && detail->shown && detail->shown->serial() == serial;
    }

    StandInDetail *detail = nullptr;
};

} // namespace

TEST_F(DeviceListE2e, SignedOutAsksToSignIn) {
    startApp();
    window()->selectZorvalin();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->isCurrentlyShowingNoZorvalin());
    EXPECT_EQ(list->noZorvalinsCtrl()->labelInformation->text(), "Please login");
    // A module plugged in while signed out changes nothing on the tab.
    plug(kSerialA, kLocationA);
    spin(300);
    EXPECT_TRUE(list->isCurrentlyShowingNoZorvalin());
}

TEST_F(DeviceListE2e, OneModuleThenTwoThenUnplugged) {
    startApp();
    signIn();
    E2eModule &a = plug(kSerialA, kLocationA, 11);
    ASSERT_TRUE(waitUntil([&] { return shows(kSerialA); }));
    EXPECT_FALSE(list->backButtonContainerView->isHidden());

    E2eModule &b = plug(kSerialB, kLocationB, 12);
    ASSERT_TRUE(waitUntil([&] { return connected(kSerialB); }));
    spin(100);
    EXPECT_TRUE(shows(kSerialA));  // the detail stays
    QTest::mouseClick(list->backButtonView, Qt::LeftButton);
    ASSERT_TRUE(list->isCurrentlyShowingList());
    EXPECT_EQ(column(ZVZorvalinListModel::ColumnSerial), QStringList({kSerialA, kSerialB}));
    ASSERT_TRUE(waitUntil([&] {
        return column(ZVZorvalinListModel::ColumnUser) == QStringList({"Ada Byron", "Ben Carter"});
    }));
    EXPECT_EQ(column(ZVZorvalinListModel::ColumnConnection), QStringList({"Connected", "Connected"}));
    EXPECT_EQ(column(ZVZorvalinListModel::ColumnBattery), QStringList({"Charged", "Charged"}));
    EXPECT_EQ(column(ZVZorvalinListModel::ColumnSessions), QStringList({"No sessions", "No sessions"}));
    EXPECT_TRUE(list->buttonCancelSync->isEnabled());

    // Identify reaches the module.
    list->onPingClick(kSerialB);
    ASSERT_TRUE(waitUntil([&] {
        int count = 0;
        b.emulator.withState([&](EmulatedModuleState &s) { count = s.identifyCount; });
        return count == 1;
    }));

    // Unplugged: the row stays, disconnected.
    unplug(b);
    ASSERT_TRUE(waitUntil([&] { return cell(1, ZVZorvalinListModel::ColumnConnection) == "Disconnected"; }));
    EXPECT_EQ(cell(1, ZVZorvalinListModel::ColumnBattery), "N/A");
    EXPECT_FALSE(list->model()->index(1, 0).data(ZVZorvalinListModel::IdentifyEnabledRole).toBool());
    EXPECT_TRUE(list->model()->index(0, 0).data(ZVZorvalinListModel::IdentifyEnabledRole).toBool());
    EXPECT_TRUE(list->isCurrentlyShowingList());
    (void)a;
}

TEST_F(DeviceListE2e, SlowNamesLandOnTheirRowsWhileTheRowsReSort) {
    startApp();
    signIn();
    ZVDataLookup::sharedInstance().reset();
    ASSERT_TRUE(mock.addRoute(R"({"method": "GET", "path": "/api/bundle_permission/", "delay": 1.5})"));
    plug(kSerialC, kLocationC, 13);
    plug(kSerialB, kLocationB, 12);
    ASSERT_TRUE(waitUntil([&] { return connected(kSerialB) && connected(kSerialC); }));
    // The first module may have opened its detail by itself.
    ASSERT_TRUE(waitUntil([&] { return list->model()->rowCount() == 2; }));
    list->onBackClick();
    ASSERT_TRUE(list->isCurrentlyShowingList());
    EXPECT_FALSE(ZVDataLookup::sharedInstance().areUsersLoaded());
    // A third module sorts first while the names are still on their way.
    plug(kSerialA, kLocationA, 11);
    ASSERT_TRUE(waitUntil([&] { return list->model()->rowCount() == 3 && connected(kSerialA); }));
    EXPECT_EQ(column(ZVZorvalinListModel::ColumnSerial), QStringList({kSerialA, kSerialB, kSerialC}));
    ASSERT_TRUE(waitUntil([&] { return ZVDataLookup::sharedInstance().areUsersLoaded(); }));
    ASSERT_TRUE(waitUntil([&] {
        return column(ZVZorvalinListModel::ColumnUser) ==
               QStringList({"Ada Byron", "Ben Carter", QString::fromUtf8("Zoë Åberg")});
    }));
}

namespace {

// Sessions of the module saved in the local store with their data, ready to upload.
void storeSessions(const QString &serial, int count, qint64 user) {
    ZVSessionFileRepository repo;
    for (int i = 0; i < count; ++i) {
        ZVSession s;
        const uint64_t start = (1'700'000'000ull + uint64_t(i) * 7200) * 256;
        s.setStart(zvapiusb::ZorvalinTime(start));
        s.setEnd(zvapiusb::ZorvalinTime(start + 600 * 256));
        s.setStartPage(uint64_t(100 + i * 10));
        s.setEndPage(uint64_t(101 + i * 10));
        s.setPageCount(2);
        s.setUserId(user);
        s.setData(QByteArray(64, '\x01'));
        s.setDeviceSerial(serial);
        s.setSyncStatus(ZVSessionSyncStatusReadyToSync);
        ZVStoreError error;
        ASSERT_TRUE(repo.addSession(s, &error));
        const QString path = repo.getSessionDataFilePath(s, &error);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile data(path);
        ASSERT_TRUE(data.open(QIODevice::WriteOnly));
        data.write(QByteArray(1024, '\x5a'));
    }
}

} // namespace

TEST_F(DeviceListE2e, AnUploadRefusedAsUnauthorizedSignsOutOnce) {
    storeSessions(kSerialA, 3, 11);
    storeSessions(kSerialB, 1, 12);
    ASSERT_NO_FATAL_FAILURE(startWithTwoModules(3));
    // Every upload is refused as Unauthorized.
    ASSERT_TRUE(mock.addRoute(R"({"method": "POST", "path": "/api/record/", "status": 401})"));
    NotificationCounter signOuts(kOnSignOut);
    list->buttonCancelSync->click();
    ASSERT_TRUE(waitUntil([&] { return window()->currentViewController() == window()->accountViewCtrl(); }));
    spin(500);  // the other refusals arrive meanwhile
    EXPECT_EQ(signOuts.count(), 1);
    EXPECT_FALSE(delegate->credentialMgr()->isUserSignedIn());
    EXPECT_EQ(list->model()->rowCount(), 0);
}

TEST_F(DeviceListE2e, AnUploadRefusedWithAServerErrorChangesOnlyTheRow) {
    storeSessions(kSerialA, 2, 11);
    ASSERT_NO_FATAL_FAILURE(startWithTwoModules(2));
    ASSERT_TRUE(mock.addRoute(R"({"method": "POST", "path": "/api/record/", "status": 500})"));
    NotificationCounter signOuts(kOnSignOut);
    list->buttonCancelSync->click();
    ASSERT_TRUE(waitUntil([&] {
        const auto r = record(kSerialA);
        return r && std::all_of(r->sessions().begin(), r->sessions().end(), [](const auto &s) {
                   return s->syncStatus() == ZVSessionSyncStatusSyncFailed;
               });
    }));
    ASSERT_TRUE(waitUntil([&] { return !manager->isSynching(); }));
    spin(100);
    EXPECT_EQ(signOuts.count(), 0);
    EXPECT_TRUE(delegate->credentialMgr()->isUserSignedIn());
    EXPECT_EQ(cell(0, ZVZorvalinListModel::ColumnSessions), "0/2");
    EXPECT_EQ(list->model()->index(0, 0).data(ZVZorvalinListModel::SyncStateRole).toInt(),
              int(ZVZorvalinRow::SyncState::Hidden));
    EXPECT_EQ(list->buttonCancelSync->text(), "SYNC");
}
