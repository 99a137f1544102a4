// The device list's rows without an engine: the texts and marks of a row as tables, rows kept
// sorted by serial and refreshed by serial, and user names that arrive late landing on the row
// that shows that user, wherever it is by then.
#include "tests/ui/DeviceScreensTestSupport.h"
#include "tests/ui/UiTestSupport.h"

#include "zvservices/ui/ZVStyleManager.h"
#include "zvservices/ui/ZVUserNameCache.h"
#include "zvservices/ui/ZVZorvalinCell.h"
#include "zvservices/ui/ZVZorvalinListModel.h"

#include <QHeaderView>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

using namespace zvservices;
using namespace zvtest;
using SyncState = ZVZorvalinRow::SyncState;

namespace {

// Connected rows get battery 80 and disconnected rows get -1. By BatteryBoundaries these read
// "Charging" and "N/A", so a row's battery cell shows whether it is connected.
ZVZorvalinRow makeRow(const QString &serial, std::optional<uint64_t> user = std::nullopt, bool connected = true) {
    ZVZorvalinRow row;
    row.serial = serial;
    row.connected = connected;
    row.batteryLevel = connected ? 80 : -1;
    row.defaultUserId = user;
    return row;
}

// Reads the serial column row by row, so the result shows the order the model keeps, not the order
// the rows were given in.
QStringList serials(const ZVZorvalinListModel &model) {
    QStringList out;
    for (int r = 0; r < model.rowCount(); ++r)
        out << model.index(r, ZVZorvalinListModel::ColumnSerial).data().toString();
    return out;
}

// Returns the display text of one cell. An invalid QVariant converts to an empty QString, so a
// cell with no text yet compares equal to "".
QString cell(const ZVZorvalinListModel &model, int row, int column) {
    return model.index(row, column).data().toString();
}

}  // namespace

// Connected wins over recovery: {true, true, 0.5} reads "Connected". A progress value shows only
// when disconnected and in recovery, so 0.3 on a plain disconnected row is ignored. 0.42 reads
// "42%", and 0.0 and 1.0 give the end percents.
TEST(ZorvalinRowTexts, ConnectionStates) {
    struct Case {
        bool connected;
        bool inRecovery;
        std::optional<double> progress;
        QString text;
        QColor color;
    };
    const QColor on = ZVStyleManager::getZorvalinList_ConnectedColor();
    const QColor off = ZVStyleManager::getZorvalinList_DisconnectedColor();
    const Case cases[] = {
        {true, false, std::nullopt, "Connected", on},      {true, true, 0.5, "Connected", on},
        {false, false, std::nullopt, "Disconnected", off}, {false, false, 0.3, "Disconnected", off},
        {false, true, std::nullopt, "Recovering", off},    {false, true, 0.42, "Recovering 42%", off},
        {false, true, 0.0, "Recovering 0%", off},          {false, true, 1.0, "Recovering 100%", off},
    };
    for (const Case &c : cases) {
        ZVZorvalinRow row = makeRow(QStringLiteral("S"), std::nullopt, c.connected);
        row.inRecovery = c.inRecovery;
        row.recoveryProgress = c.progress;
        EXPECT_EQ(ZVZorvalinCell::connectionText(row), c.text) << c.text.toStdString();
        EXPECT_EQ(ZVZorvalinCell::connectionColor(row), c.color) << c.text.toStdString();
    }
}

// The bands are -1 for unknown, 0 to 99 for charging and exactly 100 for charged. 15 and 99 check
// the middle and the upper edge of the charging band.
TEST(ZorvalinRowTexts, BatteryBoundaries) {
    const struct {
        int32_t level;
        const char *text;
        const char *image;
    } cases[] = {
        {-1, "N/A", "battery_na"},
        {0, "Charging", "battery_charging"},
        {15, "Charging", "battery_charging"},
        {99, "Charging", "battery_charging"},
        {100, "Charged", "battery_charged"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ZVZorvalinCell::batteryText(c.level), QString::fromLatin1(c.text)) << c.level;
        EXPECT_EQ(ZVZorvalinCell::batteryImageName(c.level), QString::fromLatin1(c.image)) << c.level;
    }
}

// With no sessions the state is Hidden even while storing and synching. Storing outranks both
// synching and a full count, as {4, 4, true, false} gives Storing. An incomplete idle row, 3/4, is
// Hidden rather than Incomplete.
TEST(ZorvalinRowTexts, SessionsAndSyncState) {
    const struct {
        int synced, total;
        bool storing, synching;
        const char *text;
        SyncState state;
    } cases[] = {
        {0, 0, false, false, "No sessions", SyncState::Hidden}, {0, 0, true, true, "No sessions", SyncState::Hidden},
        {4, 4, false, false, "4/4", SyncState::Complete},       {3, 4, false, false, "3/4", SyncState::Hidden},
        {3, 4, false, true, "3/4", SyncState::InProgress},      {3, 4, true, true, "3/4", SyncState::Storing},
        {4, 4, true, false, "4/4", SyncState::Storing},
    };
    for (const auto &c : cases) {
        ZVZorvalinRow row = makeRow(QStringLiteral("S"));
        row.syncedCount = c.synced;
        row.sessionCount = c.total;
        EXPECT_EQ(ZVZorvalinCell::sessionsText(row), QString::fromLatin1(c.text));
        // syncState takes the counts and flags directly, so the storing and synching columns never
        // go through the row.
        EXPECT_EQ(ZVZorvalinCell::syncState(c.synced, c.total, c.storing, c.synching), c.state) << c.text;
    }
    // Each state's mark and ground.
    const QColor brand = ZVStyleManager::color(ZVHelper::getZorvalinColor());
    // Incomplete has a mark and a ground here even though none of the cases above yields it.
    // Hidden has an empty image name and a transparent ground.
    const struct {
        SyncState state;
        const char *image;
        QColor ground;
    } marks[] = {
        {SyncState::Storing, "storing", brand},
        {SyncState::InProgress, "sync_inprogress", brand},
        {SyncState::Complete, "sync_done", ZVStyleManager::getZorvalin_SessionSyncCompletedColor()},
        {SyncState::Incomplete, "sync_notdone", ZVStyleManager::getZorvalin_SessionSyncIncompletedColor()},
        {SyncState::Hidden, "", QColor(Qt::transparent)},
    };
    for (const auto &m : marks) {
        EXPECT_EQ(ZVZorvalinCell::syncImageName(m.state), QString::fromLatin1(m.image));
        EXPECT_EQ(ZVZorvalinCell::syncBackground(m.state), m.ground) << m.image;
    }
}

// Members are built in declaration order, and each takes a pointer to the one before it: lookup,
// then the name cache, then the model. Reordering them would hand out pointers to unbuilt members.
class ZorvalinListModelTest : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedCloud> cloudOwner = std::make_shared<ScriptedCloud>();
    ScriptedCloud &cloud = *cloudOwner;
    ZVDataLookup lookup;
    ZVUserNameCache names{&lookup};
    ZVZorvalinListModel model{&names};

    void SetUp() override {
        lookup.setService(cloudOwner);
        // Only users 7 and 8 exist in the scripted cloud, so an id such as 99 never resolves to a
        // name.
        cloud.athletes = {makeAthlete(7, "Ada", "Byron"), makeAthlete(8, "Ben", "Carter")};
    }
    void TearDown() override { cloud.joinAll(); }
};

TEST_F(ZorvalinListModelTest, RowsSortedAndRefreshedBySerial) {
    model.setRows({makeRow("ZV-C"), makeRow("ZV-A"), makeRow("ZV-b"), makeRow("ZV-B")});
    // The sort is by code point and case-sensitive: 'b' (0x62) sorts after 'C' (0x43), so "ZV-b"
    // comes last.
    EXPECT_EQ(serials(model), QStringList({"ZV-A", "ZV-B", "ZV-C", "ZV-b"}));

    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    ZVZorvalinRow c = makeRow("ZV-C", std::nullopt, false);
    // ZV-C sits at row 2, so exactly one dataChanged is expected, with both corners in row 2.
    EXPECT_TRUE(model.updateRow(c));
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 2);
    EXPECT_EQ(changed[0][1].toModelIndex().row(), 2);
    EXPECT_EQ(cell(model, 2, ZVZorvalinListModel::ColumnConnection), "Disconnected");
    EXPECT_EQ(cell(model, 2, ZVZorvalinListModel::ColumnBattery), "N/A");
    // The disconnected row 2 has Identify disabled, while the connected ZV-B at row 1 keeps it.
    EXPECT_FALSE(model.index(2, 0).data(ZVZorvalinListModel::IdentifyEnabledRole).toBool());
    EXPECT_TRUE(model.index(1, 0).data(ZVZorvalinListModel::IdentifyEnabledRole).toBool());

    // An unchanged row repaints nothing; an unlisted serial changes nothing.
    EXPECT_TRUE(model.updateRow(c));
    // updateRow returns true for a listed serial even when nothing changed, but emits no signal.
    // An unknown serial returns false.
    EXPECT_FALSE(model.updateRow(makeRow("ZV-Z")));
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(ZorvalinListModelTest, RecoveryProgressFollowsTheModuleNotTheRow) {
    ZVZorvalinRow recovering = makeRow("0x14200000", std::nullopt, false);
    recovering.inRecovery = true;
    recovering.locationId = 0x14200000;
    // "0x14200000" sorts before "ZV-9" because '0' (0x30) is below 'Z' (0x5A), so the recovering
    // row is row 0.
    model.setRows({makeRow("ZV-9"), recovering});
    // Progress is matched by locationId, so a location no row has, such as 0x1234, updates nothing
    // and returns false.
    EXPECT_FALSE(model.setRecoveryProgress(0x1234, 0.5));
    EXPECT_TRUE(model.setRecoveryProgress(0x14200000, 0.42));
    EXPECT_EQ(cell(model, 0, ZVZorvalinListModel::ColumnConnection), "Recovering 42%");

    // A refresh of the list while the recovery goes on keeps the percent shown; once the module
    // is back the row is plain again.
    model.setRows({recovering, makeRow("ZV-0"), makeRow("ZV-9")});
    EXPECT_EQ(cell(model, 0, ZVZorvalinListModel::ColumnConnection), "Recovering 42%");
    ZVZorvalinRow back = makeRow("0x14200000");
    EXPECT_TRUE(model.updateRow(back));
    EXPECT_EQ(cell(model, 0, ZVZorvalinListModel::ColumnConnection), "Connected");
    back.connected = false;
    back.inRecovery = true;
    // After the connected update, a later recovery shows no percent. The stored progress was
    // dropped when the module came back.
    EXPECT_TRUE(model.updateRow(back));
    EXPECT_EQ(cell(model, 0, ZVZorvalinListModel::ColumnConnection), "Recovering");
}

TEST_F(ZorvalinListModelTest, LateUserNamesLandOnTheRowsThatShowThem) {
    // Held answers keep names pending, so rows with a user id show "" while a row without one
    // shows "Unknown" at once.
    cloud.holdAthletes = true;
    model.setRows({makeRow("ZV-1", 7), makeRow("ZV-2", 8), makeRow("ZV-3", std::nullopt), makeRow("ZV-4", 99)});
    EXPECT_EQ(cell(model, 0, ZVZorvalinListModel::ColumnUser), "");
    EXPECT_EQ(cell(model, 1, ZVZorvalinListModel::ColumnUser), "");
    EXPECT_EQ(cell(model, 2, ZVZorvalinListModel::ColumnUser), "Unknown");
    EXPECT_EQ(cell(model, 3, ZVZorvalinListModel::ColumnUser), "");
    // Waits until the request is out, so the reshuffle below happens while the answer is in
    // flight.
    ASSERT_TRUE(waitFor([&] { return cloud.athleteRequests() >= 1; }));

    // While the answer is under way the rows change places and a module changes its user.
    model.setRows({makeRow("ZV-0", 8), makeRow("ZV-1", 99), makeRow("ZV-2", 7), makeRow("ZV-4", 8)});
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    cloud.release();
    // Names for 8 land on rows 0 and 3 and the name for 7 on row 2, hence at least three signals.
    // spin then lets any later signals arrive before the checks.
    ASSERT_TRUE(waitFor([&] { return lookup.areUsersLoaded() && changed.count() >= 3; }));
    spin(50ms);
    EXPECT_EQ(cell(model, 0, ZVZorvalinListModel::ColumnUser), "Ben Carter");
    EXPECT_EQ(cell(model, 1, ZVZorvalinListModel::ColumnUser), "Unknown");
    EXPECT_EQ(cell(model, 2, ZVZorvalinListModel::ColumnUser), "Ada Byron");
    EXPECT_EQ(cell(model, 3, ZVZorvalinListModel::ColumnUser), "Ben Carter");
    // Each signal covers only the user column of a single row.
    for (const QList<QVariant> &args : changed) {
        EXPECT_EQ(args[0].toModelIndex().column(), int(ZVZorvalinListModel::ColumnUser));
        EXPECT_EQ(args[0].toModelIndex().row(), args[1].toModelIndex().row());
    }
}

TEST_F(ZorvalinListModelTest, AFailedLookUpIsAskedAgainOnlyAfterForgetting) {
    cloud.athletesError = ZVHelper::createError("no network", ZVServiceErrorNoInternet, kZVServiceErrorDomain);
    model.setRows({makeRow("ZV-1", 7)});
    EXPECT_EQ(cell(model, 0, ZVZorvalinListModel::ColumnUser), "");
    // The failure first shows as "" while the lookup is pending, then as "Unknown".
    ASSERT_TRUE(waitFor([&] { return cell(model, 0, ZVZorvalinListModel::ColumnUser) == "Unknown"; }));
    // Painting again does not ask again.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(cell(model, 0, ZVZorvalinListModel::ColumnUser), "Unknown");
    spin(30ms);
    // The three paints above made no new request, so a failure is remembered.
    EXPECT_EQ(cloud.athleteRequests(), 1);

    cloud.athletesError.reset();
    // Forgetting failures makes the next paint ask again: the cell goes back to "", and the count
    // becomes 2.
    names.forgetFailures();
    EXPECT_EQ(cell(model, 0, ZVZorvalinListModel::ColumnUser), "");
    ASSERT_TRUE(waitFor([&] { return cell(model, 0, ZVZorvalinListModel::ColumnUser) == "Ada Byron"; }));
    EXPECT_EQ(cloud.athleteRequests(), 2);
}

TEST_F(ZorvalinListModelTest, AnAnswerStartedBeforeClearIsDropped) {
    cloud.holdAthletes = true;
    model.setRows({makeRow("ZV-1", 7)});
    // Reading the cell is what starts the lookup.
    cell(model, 0, ZVZorvalinListModel::ColumnUser);
    ASSERT_TRUE(waitFor([&] { return cloud.athleteRequests() == 1; }));
    // Clearing the cache and resetting the lookup while the answer is held means the released
    // answer must neither name anyone nor mark users as loaded.
    names.clear();
    lookup.reset();
    QSignalSpy named(&names, &ZVUserNameCache::userNameChanged);
    cloud.release();
    spin(100ms);
    EXPECT_EQ(named.count(), 0);
    EXPECT_FALSE(lookup.areUsersLoaded());
}

TEST_F(ZorvalinListModelTest, IdentifyButtonClicksOnlyForConnectedModules) {
    // Without a service no name lookups start, so only the delegate's clicks are under test.
    lookup.setService(nullptr);
    model.setRows({makeRow("ZV-1"), makeRow("ZV-2", std::nullopt, false)});
    QTableView view;
    ZVZorvalinCell cellDelegate;
    view.setModel(&model);
    view.setItemDelegate(&cellDelegate);
    view.resize(900, 300);
    // Sizing to contents gives the Identify column a real area, and waiting for the window to be
    // exposed makes visualRect valid before clicking.
    view.horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    view.verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QSignalSpy identify(&cellDelegate, &ZVZorvalinCell::identifyClicked);
    // The disconnected row 1 is clicked first, so the single signal cannot come from simply the
    // first click.
    for (int row : {1, 0}) {
        const QRect r = view.visualRect(model.index(row, ZVZorvalinListModel::ColumnIdentify));
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, r.center());
    }
    ASSERT_EQ(identify.count(), 1);
    EXPECT_EQ(identify[0][0].toString(), "ZV-1");
}
