// The assignment screen in the whole application, on the real engine with emulated modules and
// the mock cloud: teams from the cloud, a drop that writes the athlete into the module, a module
// unplugged before it answers, and the team load's failures.
#include "tests/ui/DeviceScreensE2eSupport.h"

#include "zvservices/ui/ZVAssignDeviceTableModel.h"
#include "zvservices/ui/ZVAssignUserToDeviceViewController.h"
#include "zvservices/ui/ZVAthleteTableModel.h"
#include "zvservices/ui/ZVUserDragData.h"

#include <QComboBox>
#include <QLineEdit>
#include <QMimeData>
#include <QTableView>

using namespace zvservices;
using namespace zvtest;

namespace {

// The module serials used by the end-to-end tests; the expected tables list module A before module
// B.
const QString kSerialA = QStringLiteral("ZV0000000000000042");
const QString kSerialB = QStringLiteral("ZV0000000000000043");

// Fixture over DeviceScreensE2e, which supplies startApp, signIn, plug, unplug, list, window, mock
// and delegate; it adds readers for the assignment screen's two tables and a count of what an
// emulated module received.
class AssignE2e : public DeviceScreensE2e {
protected:
    // Signs in, plugs the modules and opens the assignment screen from the table.
    void openAssign() {
        // The order is required: the application starts, the account signs in, and only then does
        // the table's Assign button open the screen. The ASSERTs return from this helper only, so
        // callers wrap it in ASSERT_NO_FATAL_FAILURE.
        startApp();
        signIn();
        list->buttonAssign->click();
        assign = list->assignDeviceUserCtrl();
        ASSERT_TRUE(list->isCurrentlyShowingAssign());
        // Waits for the team load to end, so the team combo and the athlete list are filled before
        // a test reads them.
        ASSERT_TRUE(waitFor([&] { return !assign->isLoadingTeams(); }));
    }
    // Each module row as "serial: user", from columns 0 and 1 in table order, so a whole table
    // compares in one check.
    QStringList modules() const {
        QStringList out;
        const auto *m = assign->deviceModel();
        for (int r = 0; r < m->rowCount(); ++r)
            out << m->index(r, 0).data().toString() + ": " + m->index(r, 1).data().toString();
        return out;
    }
    // The athlete names as the table shows them after the current search and team choice.
    QStringList athletes() const {
        QStringList out;
        for (int r = 0; r < assign->athleteModel()->rowCount(); ++r)
            out << assign->athleteModel()->index(r, 0).data().toString();
        return out;
    }
    // Drags the athlete shown at that row onto the module's row.
    bool dragOnto(int athleteRow, const QString &serial) {
        // The payload is made as a real drag makes it, from the athlete model's mimeData, so the
        // user id comes from the row itself; the unique_ptr owns the returned object.
        std::unique_ptr<QMimeData> data(
            assign->athleteModel()->mimeData({assign->athleteModel()->index(athleteRow, 0)}));
        const QModelIndex target = assign->deviceModel()->index(assign->deviceModel()->rowForSerial(serial), 0);
        // Row and column -1 with a valid parent is how Qt describes a drop onto an item. A row
        // that gave no payload makes this false.
        return data && assign->deviceModel()->dropMimeData(data.get(), Qt::CopyAction, -1, -1, target);
    }
    // The spinner is an index widget in the row's ColumnSpinner cell; a serial with no row counts
    // as no spinner.
    bool spinnerShown(const QString &serial) const {
        const int row = assign->deviceModel()->rowForSerial(serial);
        return row >= 0 && assign->deviceTable->indexWidget(
                               assign->deviceModel()->index(row, ZVAssignDeviceTableModel::ColumnSpinner)) != nullptr;
    }
    // Counts the set-queries with letter 'U' that the emulated module received, which are the
    // assignment writes; each true adds 1.
    std::size_t assignQueries(E2eModule &m) const {
        std::size_t n = 0;
        for (const auto &q : m.emulator.receivedQueries())
            n += q.letter == 'U' && q.isSet();
        return n;
    }

    // Set by openAssign; null before it.
    ZVAssignUserToDeviceViewController *assign = nullptr;
};

}  // namespace

// Module A starts with user 11 and module B with user 0, which the table shows as "Unknown".
TEST_F(AssignE2e, ADragWritesTheAthleteIntoTheModule) {
    E2eModule &a = plug(kSerialA, 0x14200000, 11);
    E2eModule &b = plug(kSerialB, 0x14300000, 0);
    ASSERT_NO_FATAL_FAILURE(openAssign());
    QStringList teams;
    for (int i = 0; i < assign->comboTeam->count(); ++i)
        teams << assign->comboTeam->itemText(i);
    EXPECT_EQ(teams, QStringList({"All", "Athletes not part of any team", "Blue", "Red"}));
    // Waits because the module users arrive from the modules' answers after the screen opens.
    ASSERT_TRUE(waitFor([&] { return modules() == QStringList({kSerialA + ": Ada Byron", kSerialB + ": Unknown"}); }));

    // Search for Zoë, drag her onto the second module.
    assign->searchField->setText("zoe");
    // The search ignores case and accents, so "zoe" keeps just the one athlete with the diaeresis.
    ASSERT_EQ(athletes(), QStringList({QString::fromUtf8("Zoë Åberg")}));
    // The spinner appears on the drop and goes only after the module has answered, by which time
    // its default user is 13.
    ASSERT_TRUE(dragOnto(0, kSerialB));
    EXPECT_TRUE(spinnerShown(kSerialB));
    ASSERT_TRUE(waitFor([&] { return b.defaultUser() == 13; }));
    ASSERT_TRUE(waitFor([&] { return !spinnerShown(kSerialB); }));
    EXPECT_EQ(modules(), QStringList({kSerialA + ": Ada Byron", kSerialB + QString::fromUtf8(": Zoë Åberg")}));
    // A drop onto B leaves A's user as it was.
    EXPECT_EQ(a.defaultUser(), 11u);

    // An id a module cannot keep is never sent.
    const std::size_t before = assignQueries(a);
    // An id above 32 bits dropped onto row 0, which is module A; the drop is refused, and the
    // short spin gives any stray write time to arrive before the count is compared.
    std::unique_ptr<QMimeData> big(ZVUserDragData::make(qint64(0x100000000) + 12));
    EXPECT_FALSE(
        assign->deviceModel()->dropMimeData(big.get(), Qt::CopyAction, -1, -1, assign->deviceModel()->index(0, 0)));
    spin(200ms);
    EXPECT_EQ(assignQueries(a), before);
    EXPECT_EQ(a.defaultUser(), 11u);
}

TEST_F(AssignE2e, AModuleUnpluggedBeforeItAnswersLosesItsSpinner) {
    E2eModule &a = plug(kSerialA, 0x14200000, 11);
    plug(kSerialB, 0x14300000, 12);
    ASSERT_NO_FATAL_FAILURE(openAssign());
    // Both modules must be listed before the drag picks its target row.
    ASSERT_TRUE(waitFor([&] { return assign->deviceModel()->rowCount() == 2; }));
    // The module never answers the assignment.
    a.emulator.setPlanner([](const EmulatedQuery &q, int) {
        ReplyPlan plan;
        plan.drop = q.letter == 'U' && q.isSet();
        return plan;
    });
    ASSERT_TRUE(dragOnto(1, kSerialA));
    // Waits until the write reached the module, so the unplug happens while the assignment is
    // pending.
    ASSERT_TRUE(waitFor([&] { return assignQueries(a) >= 1; }));
    EXPECT_TRUE(spinnerShown(kSerialA));
    unplug(a);
    // Removing the row also drops its pending mark; an empty assigningSerials shows the state
    // went, not just the widget.
    ASSERT_TRUE(waitFor([&] { return assign->deviceModel()->rowCount() == 1; }));
    EXPECT_TRUE(assign->assigningSerials().empty());

    // Plugged in again (a fresh start of the module): no spinner.
    E2eModule &again = plug(kSerialA, 0x14200000, 11);
    ASSERT_TRUE(waitFor([&] { return assign->deviceModel()->rowCount() == 2; }));
    spin(100ms);
    EXPECT_FALSE(spinnerShown(kSerialA));
    (void)again;
}

TEST_F(AssignE2e, TeamsRefusedAsUnauthorizedSignOut) {
    plug(kSerialA, 0x14200000, 11);
    startApp();
    signIn();
    // Clears the teams loaded so far, so the click makes a new team request and meets the 401
    // route below.
    ZVDataLookup::sharedInstance().resetTeams();
    ASSERT_TRUE(mock.addRoute(R"({"method": "GET", "path": "/api/team/", "status": 401})"));
    NotificationCounter signOuts(kOnSignOut);
    list->buttonAssign->click();
    // A 401 on the teams signs the user out: the window turns to the account tab, one sign-out is
    // posted and no alert is left open.
    ASSERT_TRUE(waitFor([&] { return window()->currentViewController() == window()->accountViewCtrl(); }));
    spin(100ms);
    EXPECT_EQ(signOuts.count(), 1);
    for (QMessageBox *box : openAlerts())
        ADD_FAILURE() << "alert: " << box->text().toStdString() << " / " << box->informativeText().toStdString();
}

TEST_F(AssignE2e, NoNetworkGivesItsAlert) {
    plug(kSerialA, 0x14200000, 11);
    startApp();
    signIn();
    ZVDataLookup::sharedInstance().resetTeams();
    // A host under the reserved .invalid name never resolves; set after signing in, so it is the
    // team request that meets it.
    qputenv("ZV_SERVER_URL", "https://zv-no-such-host.invalid/api/");
    list->buttonAssign->click();
    ASSERT_TRUE(waitFor([&] { return !openAlerts().isEmpty(); }));
    QMessageBox *alert = openAlerts().front();
    EXPECT_EQ(alert->text(), "Error");
    EXPECT_EQ(alert->informativeText(), "There seems to be no internet connection");
    // Unlike a 401, a network failure keeps the user signed in, and the team combo stays empty.
    EXPECT_TRUE(delegate->credentialMgr()->isUserSignedIn());
    EXPECT_EQ(list->assignDeviceUserCtrl()->comboTeam->count(), 0);
}
