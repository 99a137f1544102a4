// The device tab over a device manager of the test's own: which of the table, a module's detail,
// the assignment screen and the sign-in placeholder shows, step by step; the rows following the
// engine's results; SYNC and CANCEL; and the sign-out on a refused upload, once and only for the
// cloud's Unauthorized.
#include "tests/support/mockcloud/FakeAccountStores.h"
#include "tests/support/testutils/FakeDeviceManager.h"
#include "tests/ui/DeviceScreensTestSupport.h"
#include "tests/ui/UiTestSupport.h"

#include "zvservices/ui/ZVAssignUserToDeviceViewController.h"
#include "zvservices/ui/ZVMainWindowController.h"
#include "zvservices/ui/ZVNoZorvalinViewController.h"
#include "zvservices/ui/ZVUserNameCache.h"
#include "zvservices/ui/ZVView.h"
#include "zvservices/ui/ZVZorvalinListModel.h"
#include "zvservices/ui/ZVZorvalinListViewController.h"

#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QTest>

using namespace zvservices;
using namespace zvtest;

namespace {

// Stands in for the device detail: records what the list asks of it.
class FakeDetail : public ZVBaseViewController {
public:
    ZVDeviceManagerProtocol::DeviceRecord shown;
    bool waitToReconnect = false;
    int shows = 0;
    int initializations = 0;
    int takedowns = 0;
    void initializeView() override { ++initializations; }
    void uninitializeView() override { ++takedowns; }
};

class DeviceListTest : public TemporaryHome {
protected:
    void SetUp() override {
        TemporaryHome::SetUp();
        lookup.setService(cloud);
        creds->username = "coach@example.org";
        creds->password = "pw";
        creds->user = makeAthlete(1, "Casey", "Coach");
        list = std::make_unique<ZVZorvalinListViewController>(&lookup);
        list->setCredentialMgr(creds);
        list->setDeviceMgr(mgr);
        list->setLogoutHandler([this] { ++logouts; });
        list->setDetailFactory([this](auto, auto, auto) {
            ZVZorvalinListViewController::DetailScreen screen;
            detail = new FakeDetail;
            screen.view = detail;
            screen.setDeviceInfo = [this](const ZVDeviceManagerProtocol::DeviceRecord &r) {
                detail->shown = r;
                ++detail->shows;
            };
            screen.shownSerial = [this] { return detail->shown ? detail->shown->serial() : QString(); };
            screen.haveToWaitToReconnect = [this] { return detail->waitToReconnect; };
            return screen;
        });
        list->resize(900, 600);
    }
    void TearDown() override {
        list.reset();
        cloud->joinAll();
        TemporaryHome::TearDown();
    }
    // Posts the list change and lets the screen hear it.
    void listChanged() {
        FakeDeviceManager::postListChanged();
        spin(20ms);
    }
    QString shownScreen() const {
        const int shown = int(list->isCurrentlyShowingList()) + int(list->isCurrentlyShowingDetail()) +
                          int(list->isCurrentlyShowingAssign()) + int(list->isCurrentlyShowingNoZorvalin());
        if (shown != 1)
            return QStringLiteral("%1 screens").arg(shown);
        if (list->isCurrentlyShowingList())
            return "list";
        if (list->isCurrentlyShowingDetail())
            return "detail " + (detail->shown ? detail->shown->serial() : QString("(none)"));
        return list->isCurrentlyShowingAssign() ? "assign" : "placeholder";
    }
    QString cell(int row, int column) const { return list->model()->index(row, column).data().toString(); }
    void postSessionFailure(const QString &serial, const char *domain, int32_t code) {
        auto session = std::make_shared<ZVSession>();
        session->setDeviceSerial(serial);
        session->setSyncStatus(ZVSessionSyncStatusSyncFailed);
        session->setSyncError("refused", zvapiusb::ZvError(domain, code, "refused"));
        ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(
            QString::fromLatin1(kOnSessionSyncStatusChanged), session);
    }

    std::shared_ptr<ScriptedCloud> cloud = std::make_shared<ScriptedCloud>();
    ZVDataLookup lookup;
    std::shared_ptr<FakeCredentials> creds = std::make_shared<FakeCredentials>();
    std::shared_ptr<FakeDeviceManager> mgr = std::make_shared<FakeDeviceManager>();
    std::unique_ptr<ZVZorvalinListViewController> list;
    FakeDetail *detail = nullptr;
    int logouts = 0;
};

}  // namespace

TEST_F(DeviceListTest, SignedOutShowsThePlaceholder) {
    creds->user.reset();
    mgr->add("ZV-1");
    list->initializeView();
    EXPECT_EQ(shownScreen(), "placeholder");
    EXPECT_EQ(list->noZorvalinsCtrl()->labelInformation->text(), "Please login");
    EXPECT_EQ(list->noZorvalinsCtrl()->textInformation->text(),
              "There is no user currently logged in ZvServices.\nPlease login within the Account tab.");
    // A list change while signed out changes nothing.
    listChanged();
    EXPECT_EQ(shownScreen(), "placeholder");
    EXPECT_TRUE(list->backButtonContainerView->isHidden());
}

TEST_F(DeviceListTest, TheSwitchingRuleStepByStep) {
    // Nothing known: the empty table, SYNC disabled.
    list->initializeView();
    EXPECT_EQ(shownScreen(), "list");
    EXPECT_FALSE(list->buttonCancelSync->isEnabled());
    EXPECT_EQ(list->buttonCancelSync->text(), "SYNC");

    // One module: its detail opens by itself, with the Back bar.
    mgr->add("ZV-2");
    listChanged();
    EXPECT_EQ(shownScreen(), "detail ZV-2");
    EXPECT_FALSE(list->backButtonContainerView->isHidden());
    EXPECT_EQ(detail->initializations, 1);

    // While the detail shows, a list change shows it again with the module's current record.
    mgr->add("ZV-1");
    listChanged();
    EXPECT_EQ(shownScreen(), "detail ZV-2");
    EXPECT_EQ(detail->shows, 2);

    // Back: the table, two rows by serial; the detail is taken down.
    QTest::mouseClick(list->backButtonView, Qt::LeftButton);
    EXPECT_EQ(shownScreen(), "list");
    EXPECT_EQ(detail->takedowns, 1);
    ASSERT_EQ(list->model()->rowCount(), 2);
    EXPECT_EQ(cell(0, ZVZorvalinListModel::ColumnSerial), "ZV-1");
    EXPECT_EQ(cell(1, ZVZorvalinListModel::ColumnSerial), "ZV-2");
    EXPECT_TRUE(list->backButtonContainerView->isHidden());

    // Two or more: the table stays.
    listChanged();
    EXPECT_EQ(shownScreen(), "list");

    // The assignment screen refreshes itself on a list change and stays.
    list->buttonAssign->click();
    EXPECT_EQ(shownScreen(), "assign");
    const int asks = mgr->calls.count("getuser ZV-1");
    listChanged();
    EXPECT_EQ(shownScreen(), "assign");
    EXPECT_GT(mgr->calls.count("getuser ZV-1"), asks);
}

TEST_F(DeviceListTest, ARecoveringModuleKeepsTheTable) {
    const auto record = mgr->add("0x14200000", false);
    record->setIsInRecovery(true);
    mgr->recovering.insert("0x14200000");
    list->initializeView();
    EXPECT_EQ(shownScreen(), "list");
    // Clicking a row in recovery opens nothing; a connected module's row opens its detail.
    list->onRowClick(0);
    EXPECT_EQ(shownScreen(), "list");
    mgr->recovering.clear();
    mgr->add("ZV-3");
    listChanged();
    ASSERT_EQ(list->model()->rowCount(), 2);
    list->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(list.get()));
    const QRect zv3 = list->tableViewDevices->visualRect(list->model()->index(1, ZVZorvalinListModel::ColumnSerial));
    QTest::mouseClick(list->tableViewDevices->viewport(), Qt::LeftButton, {}, zv3.center());
    EXPECT_EQ(shownScreen(), "detail ZV-3");
}

TEST_F(DeviceListTest, ADetailWaitingForItsModuleIsKeptUntilItIsBack) {
    const auto record = mgr->add("ZV-5");
    list->initializeView();
    ASSERT_EQ(shownScreen(), "detail ZV-5");
    detail->waitToReconnect = true;
    mgr->setConnected(record, false);  // the module restarts after a factory reset
    listChanged();
    EXPECT_EQ(detail->shows, 1);
    mgr->setConnected(record, true);
    listChanged();
    EXPECT_EQ(detail->shows, 2);
    EXPECT_EQ(shownScreen(), "detail ZV-5");

    // Without a wait, a disconnected module's detail is shown again (it says so itself).
    detail->waitToReconnect = false;
    mgr->setConnected(record, false);
    listChanged();
    EXPECT_EQ(detail->shows, 3);
}

TEST_F(DeviceListTest, RowsFollowTheEngine) {
    mgr->add("ZV-1");
    const auto second = mgr->add("ZV-2");
    const auto recovering = mgr->add("0x1234", false);
    recovering->setIsInRecovery(true);
    recovering->setLocationId(0x1234);
    list->initializeView();
    ASSERT_EQ(list->model()->rowCount(), 3);  // "0x1234" < "ZV-1" < "ZV-2"

    // A battery result lands on its module's row; the row is repainted, no other.
    ZVDeviceInfo copy;
    copy.setSerial("ZV-2");
    mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onGetBatteryLevelCompleted(copy, 100); });
    ASSERT_TRUE(waitFor([&] { return cell(2, ZVZorvalinListModel::ColumnBattery) == "Charged"; }));
    EXPECT_EQ(second->batteryLevel(), 100);
    EXPECT_EQ(cell(1, ZVZorvalinListModel::ColumnBattery), "Charging");

    // A recovery's progress, matched by the boot-loader module's location.
    list->model()->setRecoveryProgress(0x1234, 0.42);
    EXPECT_EQ(cell(0, ZVZorvalinListModel::ColumnConnection), "Recovering 42%");

    // Storing, then uploading, then done: the sync mark and the button follow.
    auto session = std::make_shared<ZVSession>();
    session->setDeviceSerial("ZV-2");
    session->setSyncStatus(ZVSessionSyncStatusReadyToSync);
    second->setSessions({session});
    mgr->storing.insert("ZV-2");
    ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(
        QString::fromLatin1(kOnDeviceSessionFetchStatusChanged), std::shared_ptr<ZVDeviceInfo>(second));
    spin(20ms);
    EXPECT_EQ(list->model()->index(2, 0).data(ZVZorvalinListModel::SyncStateRole).toInt(),
              int(ZVZorvalinRow::SyncState::Storing));
    EXPECT_EQ(list->buttonCancelSync->text(), "CANCEL");
    EXPECT_EQ(cell(2, ZVZorvalinListModel::ColumnSessions), "0/1");
    mgr->storing.clear();
    mgr->synching.insert("ZV-2");
    ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(kOnDeviceSyncStart));
    spin(20ms);
    EXPECT_EQ(list->model()->index(2, 0).data(ZVZorvalinListModel::SyncStateRole).toInt(),
              int(ZVZorvalinRow::SyncState::InProgress));
    EXPECT_EQ(list->syncButtonTag(), 1);
    mgr->synching.clear();
    session->setSyncStatus(ZVSessionSyncStatusSynced);
    ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(kOnDeviceSyncDone));
    spin(20ms);
    EXPECT_EQ(list->model()->index(2, 0).data(ZVZorvalinListModel::SyncStateRole).toInt(),
              int(ZVZorvalinRow::SyncState::Complete));
    EXPECT_EQ(cell(2, ZVZorvalinListModel::ColumnSessions), "1/1");
    EXPECT_EQ(list->buttonCancelSync->text(), "SYNC");
    EXPECT_EQ(list->syncButtonTag(), 0);
}

TEST_F(DeviceListTest, SyncAndCancelFollowTheTag) {
    mgr->add("ZV-1");
    mgr->add("ZV-2");
    list->initializeView();
    list->buttonCancelSync->click();
    EXPECT_EQ(mgr->calls.count("syncAll"), 1);
    EXPECT_EQ(mgr->calls.count("cancelAll"), 0);
    mgr->storing.insert("ZV-1");
    list->toggleSyncButton();
    list->buttonCancelSync->click();
    EXPECT_EQ(mgr->calls.count("cancelAll"), 1);
    EXPECT_EQ(mgr->calls.count("syncAll"), 1);
}

TEST_F(DeviceListTest, IdentifyOnlyForConnectedModules) {
    mgr->add("ZV-1");
    mgr->add("ZV-2", false);
    list->initializeView();
    list->onPingClick("ZV-2");
    list->onPingClick("ZV-1");
    list->onPingClick("ZV-9");
    EXPECT_EQ(mgr->calls.filter("identify "), QStringList{"identify ZV-1"});
    EXPECT_FALSE(list->model()->index(1, 0).data(ZVZorvalinListModel::IdentifyEnabledRole).toBool());
}

TEST_F(DeviceListTest, SignOutOnceAndOnlyForTheCloudsUnauthorized) {
    const auto record = mgr->add("ZV-1");
    mgr->add("ZV-2");
    list->initializeView();
    auto session = std::make_shared<ZVSession>();
    session->setSyncStatus(ZVSessionSyncStatusSynced);
    record->setSessions({session});

    // Code 2 of another domain, and the cloud's 500: only the row is refreshed.
    postSessionFailure("ZV-1", "com.drelmontlabs.sessionsyncher", 2);
    postSessionFailure("ZV-1", kZVServiceErrorDomain, 500);
    spin(30ms);
    EXPECT_EQ(logouts, 0);
    EXPECT_EQ(cell(0, ZVZorvalinListModel::ColumnSessions), "1/1");

    // Three sessions refused as Unauthorized: one sign-out.
    for (int i = 0; i < 3; ++i)
        postSessionFailure("ZV-1", kZVServiceErrorDomain, ZVServiceErrorUnauthorized);
    spin(30ms);
    EXPECT_EQ(logouts, 1);

    // After a new sign-in a new refusal signs out again.
    ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(kOnSignIn));
    postSessionFailure("ZV-2", kZVServiceErrorDomain, ZVServiceErrorUnauthorized);
    spin(30ms);
    EXPECT_EQ(logouts, 2);
}

TEST_F(DeviceListTest, SignOutEmptiesTheTable) {
    mgr->add("ZV-1");
    mgr->add("ZV-2");
    list->initializeView();
    ASSERT_EQ(list->model()->rowCount(), 2);
    creds->user.reset();
    ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(kOnSignOut));
    spin(20ms);
    EXPECT_EQ(list->model()->rowCount(), 0);
    EXPECT_FALSE(list->buttonCancelSync->isEnabled());
    // Shown again, the tab asks for a sign-in.
    list->initializeView();
    EXPECT_EQ(shownScreen(), "placeholder");
}

// While the account's users cannot be loaded, the tab says so over whichever screen it shows (the
// table or a module's detail), in the engine's words, and hides it again once they load or the
// account signs out.
TEST_F(DeviceListTest, WhyNothingIsUploadedShowsWhileTheAccountsUsersCannotBeLoaded) {
    const auto postUsersChanged = [] {
        ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(
            QString::fromLatin1(kOnAccountUsersChanged));
        spin(20ms);
    };
    mgr->add("ZV-1");
    list->show();
    list->initializeView();
    EXPECT_EQ(shownScreen(), "detail ZV-1");
    EXPECT_FALSE(list->labelUsersProblem->isVisible());

    mgr->usersProblem = QStringLiteral("Internal Server Error");
    postUsersChanged();
    EXPECT_TRUE(list->labelUsersProblem->isVisible());
    EXPECT_TRUE(list->labelUsersProblem->text().contains("could not be loaded (Internal Server Error)"))
        << list->labelUsersProblem->text().toStdString();
    list->onBackClick();
    EXPECT_EQ(shownScreen(), "list");
    EXPECT_TRUE(list->labelUsersProblem->isVisible());

    mgr->usersProblem.clear();
    postUsersChanged();
    EXPECT_FALSE(list->labelUsersProblem->isVisible());

    mgr->usersProblem = QStringLiteral("Internal Server Error");
    postUsersChanged();
    EXPECT_TRUE(list->labelUsersProblem->isVisible());
    creds->user.reset();
    ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(kOnSignOut));
    spin(20ms);
    EXPECT_FALSE(list->labelUsersProblem->isVisible());
}

// The cloud's reason is outside text: a 502's HTML page or one long line in it is shown as plain,
// bounded text, and the real window keeps a width that fits the screen, before, while and after.
TEST_F(DeviceListTest, TheCloudsReasonNeverFormatsNorWidensTheWindow) {
    const QString token(5000, QLatin1Char('x'));
    const std::vector<std::pair<const char *, QString>> reasons{
        {"a pre line", "Error: Bad Gateway, <html><body><pre>" + token + "</pre></body></html>"},
        {"a long token", "Error: Bad Gateway, " + token},
        {"an nginx page", "Error: Bad Gateway, <html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
                          "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n"
                          "</html>\r\n"},
    };
    mgr->add("ZV-1");
    ZVZorvalinListViewController *tab = list.get();
    auto window = std::make_unique<ZVMainWindowController>();
    window->setCredentialMgr(creds);
    window->setZorvalinListViewControllerFactory([this] { return list.release(); });
    window->initializeView();
    window->show();
    spin(20ms);
    const int before = window->width();
    ASSERT_LT(window->sizeHint().width(), 2000);
    for (const auto &[name, reason] : reasons) {
        SCOPED_TRACE(name);
        mgr->usersProblem = reason;
        ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(
            QString::fromLatin1(kOnAccountUsersChanged));
        spin(20ms);
        ASSERT_TRUE(tab->labelUsersProblem->isVisible());
        const QString shown = tab->labelUsersProblem->text();
        EXPECT_EQ(tab->labelUsersProblem->textFormat(), Qt::PlainText);
        EXPECT_FALSE(shown.contains(QLatin1Char('<'))) << shown.toStdString();
        EXPECT_TRUE(shown.startsWith("The athletes of your account could not be loaded (Error: Bad Gateway, "));
        EXPECT_TRUE(shown.endsWith("Nothing is uploaded until they are; ZvServices keeps trying."));
        EXPECT_LT(shown.size(), 400);
        EXPECT_LT(window->sizeHint().width(), 2000);
        EXPECT_LT(window->minimumSizeHint().width(), 2000);
        EXPECT_EQ(window->width(), before);
    }
    mgr->usersProblem.clear();
    ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(kOnAccountUsersChanged));
    spin(20ms);
    EXPECT_FALSE(tab->labelUsersProblem->isVisible());
    EXPECT_EQ(window->width(), before);
}
