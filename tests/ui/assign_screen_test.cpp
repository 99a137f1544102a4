// The assignment screen over a device manager of the test's own and a scripted cloud client:
// teams and their errors, the search, the modules with their users, drops onto module rows (and
// the ones refused), the row spinner until the module answers, and modules that leave meanwhile.
#include "tests/support/testutils/FakeDeviceManager.h"
#include "tests/ui/DeviceScreensTestSupport.h"
#include "tests/ui/UiTestSupport.h"

#include "zvservices/cloud/ZVDataLookup.h"
#include "zvservices/ui/ZVAssignDeviceTableModel.h"
#include "zvservices/ui/ZVAssignUserToDeviceViewController.h"
#include "zvservices/ui/ZVAthleteTableModel.h"
#include "zvservices/ui/ZVBusyIndicator.h"
#include "zvservices/ui/ZVUserDragData.h"

#include <QComboBox>
#include <QDropEvent>
#include <QHeaderView>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTableView>
#include <QTest>

using namespace zvservices;
using namespace zvtest;

namespace {

// Fixture with a temporary home, a ZVDataLookup served by a ScriptedCloud, a FakeDeviceManager and
// a counter of logouts. Athlete 12 is in both teams, so "All" must list each athlete once.
class AssignScreenTest : public TemporaryHome {
protected:
    void SetUp() override {
        TemporaryHome::SetUp();
        lookup.setService(cloud);
        ZVTeam red{"Red", {makeAthlete(11, "Zoë", "Åberg"), makeAthlete(12, "Ben", "Carter")}};
        ZVTeam blue{"Blue", {makeAthlete(12, "Ben", "Carter"), makeAthlete(13, "Ada", "Byron")}};
        cloud->teams = {red, blue};
        // The screen gets the lookup by pointer; TearDown destroys the screen first, before the
        // lookup, the manager and the cloud.
        screen = std::make_unique<ZVAssignUserToDeviceViewController>(&lookup);
        screen->setDeviceMgr(mgr);
        screen->setLogoutHandler([this] { ++logouts; });
        screen->resize(900, 600);
    }
    // After the screen goes, joinAll waits on the scripted cloud before the temporary home is
    // removed.
    void TearDown() override {
        screen.reset();
        cloud->joinAll();
        TemporaryHome::TearDown();
    }
    // Subscribes before initializing, then waits for the team load to end, the same order for
    // every test that uses it.
    void showScreen() {
        screen->subscribeToNotifications();
        screen->initializeView();
        ASSERT_TRUE(waitFor([&] { return !screen->isLoadingTeams(); }));
    }
    QStringList athletes() const {
        QStringList out;
        for (int r = 0; r < screen->athleteModel()->rowCount(); ++r)
            out << screen->athleteModel()->index(r, 0).data().toString();
        return out;
    }
    QStringList modules() const {
        QStringList out;
        const auto *m = screen->deviceModel();
        for (int r = 0; r < m->rowCount(); ++r)
            out << m->index(r, 0).data().toString() + ": " + m->index(r, 1).data().toString();
        return out;
    }
    bool spinnerShown(const QString &serial) const {
        const int row = screen->deviceModel()->rowForSerial(serial);
        if (row < 0)
            return false;
        return screen->deviceTable->indexWidget(
                   screen->deviceModel()->index(row, ZVAssignDeviceTableModel::ColumnSpinner)) != nullptr;
    }
    // An unknown serial gives row -1 and so an index with no row.
    bool dropOnto(const QString &serial, qint64 userId) {
        std::unique_ptr<QMimeData> data(ZVUserDragData::make(userId));
        const int row = screen->deviceModel()->rowForSerial(serial);
        return screen->deviceModel()->dropMimeData(data.get(), Qt::CopyAction, -1, -1,
                                                   screen->deviceModel()->index(row, 0));
    }
    // Fakes a module's answer: a ZVDeviceInfo carrying only the serial goes to the manager's
    // command delegates, so the screen must match the answer by serial. The spin lets queued
    // handling run.
    void answerAssign(const QString &serial, bool success, uint64_t id) {
        ZVDeviceInfo copy;
        copy.setSerial(serial);
        mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onAssignDefaultUser(copy, success, id); });
        spin(20ms);
    }
    // The same for the answer with a module's current user.
    void answerGetUser(const QString &serial, uint64_t id) {
        ZVDeviceInfo copy;
        copy.setSerial(serial);
        mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onGetDefaultUser(copy, true, id); });
        spin(20ms);
    }

    std::shared_ptr<ScriptedCloud> cloud = std::make_shared<ScriptedCloud>();
    ZVDataLookup lookup;
    std::shared_ptr<FakeDeviceManager> mgr = std::make_shared<FakeDeviceManager>();
    std::unique_ptr<ZVAssignUserToDeviceViewController> screen;
    int logouts = 0;
};

}  // namespace

// holdTeams keeps the team answer back until release, so the loading state can be checked.
TEST_F(AssignScreenTest, TeamsAllFirstAndTheSearch) {
    cloud->holdTeams = true;
    screen->subscribeToNotifications();
    screen->initializeView();
    // While the teams load: controls off, the spinner turns.
    EXPECT_TRUE(screen->isLoadingTeams());
    EXPECT_FALSE(screen->buttonRefresh->isEnabled());
    EXPECT_FALSE(screen->comboTeam->isEnabled());
    EXPECT_FALSE(screen->searchField->isEnabled());
    EXPECT_TRUE(screen->progressBar->isAnimating());
    ASSERT_TRUE(waitFor([&] { return cloud->teamRequests() == 1; }));
    cloud->holdTeams = false;
    cloud->release();
    ASSERT_TRUE(waitFor([&] { return !screen->isLoadingTeams(); }));
    EXPECT_TRUE(screen->searchField->isEnabled());
    EXPECT_FALSE(screen->progressBar->isAnimating());

    QStringList combo;
    for (int i = 0; i < screen->comboTeam->count(); ++i)
        combo << screen->comboTeam->itemText(i);
    // "All" comes first, then the teams by name; here every athlete is in a team.
    EXPECT_EQ(combo, QStringList({"All", "Blue", "Red"}));
    // Athlete 12 is listed once even though both teams hold them.
    EXPECT_EQ(athletes(), QStringList({"Ada Byron", "Ben Carter", "Zoë Åberg"}));

    // The filter runs on each change of the text and of the team.
    screen->searchField->setText("ZOE");
    EXPECT_EQ(athletes(), QStringList({"Zoë Åberg"}));
    screen->searchField->setText("aber");
    EXPECT_EQ(athletes(), QStringList({"Zoë Åberg"}));
    // Index 1 is Blue, which holds no match for "aber"; clearing the search shows Blue's athletes
    // in the team's own order.
    screen->comboTeam->setCurrentIndex(1);
    EXPECT_EQ(athletes(), QStringList());
    screen->searchField->clear();
    EXPECT_EQ(athletes(), QStringList({"Ben Carter", "Ada Byron"}));

    // Refresh asks the cloud again and keeps the team chosen.
    cloud->teams.append(ZVTeam{"Green", {makeAthlete(14, "Cy", "Dean")}});
    screen->buttonRefresh->click();
    ASSERT_TRUE(waitFor([&] { return !screen->isLoadingTeams(); }));
    EXPECT_EQ(cloud->teamRequests(), 2);
    EXPECT_EQ(screen->comboTeam->count(), 4);
    EXPECT_EQ(screen->comboTeam->currentText(), "Blue");
}

// Each case gives the error, the informative text of the one alert (empty for none) and the
// logouts expected. An unauthorized answer logs out silently, a cancelled request shows nothing,
// no-internet and host-not-found share a text, other errors show their message, and an HTML page
// is shown as its plain text.
TEST_F(AssignScreenTest, TeamLoadErrors) {
    const struct {
        zvapiusb::ZvError error;
        QString informative;  // empty: no alert
        int logouts;
    } cases[] = {
        {zvapiusb::ZvError(kZVServiceErrorDomain, ZVServiceErrorNoInternet, "offline"),
         "There seems to be no internet connection", 0},
        {zvapiusb::ZvError(kZVServiceErrorDomain, ZVServiceErrorUnauthorized, "Unauthorized"), "", 1},
        {zvapiusb::ZvError(kZVNetworkErrorDomain, ZVNetworkErrorNotConnectedToInternet, "offline"),
         "There seems to be no internet connection", 0},
        {zvapiusb::ZvError(kZVNetworkErrorDomain, ZVNetworkErrorCannotFindHost, "no such host"),
         "There seems to be no internet connection", 0},
        {zvapiusb::ZvError(kZVNetworkErrorDomain, ZVNetworkErrorCannotConnectToHost, "Could not connect to the server"),
         "Could not connect to the server", 0},
        {zvapiusb::ZvError(kZVNetworkErrorDomain, 2, "Some other code 2"), "Some other code 2", 0},
        {zvapiusb::ZvError("com.drelmontlabs.deviceManager", 2, "Not the cloud"), "Not the cloud", 0},
        {zvapiusb::ZvError(kZVNetworkErrorDomain, ZVNetworkErrorCancelled, "The request was cancelled"), "", 0},
        {zvapiusb::ZvError(kZVServiceErrorDomain, 500, "Error: Internal Server Error, boom"),
         "Error: Internal Server Error, boom", 0},
        // The cloud's page is shown as its text.
        {zvapiusb::ZvError(kZVServiceErrorDomain, 502,
                           "Error: Bad Gateway, <html><head><title>502 Bad Gateway</title></head><body><center><h1>502 "
                           "Bad Gateway</h1></center><hr><center>nginx</center></body></html>"),
         "Error: Bad Gateway, 502 Bad Gateway nginx", 0},
    };
    // Every case starts over: logouts back to 0, the lookup reset so the teams are asked again,
    // the case's error set, then the screen shown again.
    for (const auto &c : cases) {
        logouts = 0;
        lookup.reset();
        cloud->teamsError = c.error;
        showScreen();
        spin(20ms);
        EXPECT_EQ(logouts, c.logouts) << c.error.message;
        const QList<QMessageBox *> alerts = openAlerts();
        if (c.informative.isEmpty()) {
            EXPECT_TRUE(alerts.isEmpty()) << c.error.message;
        } else {
            ASSERT_EQ(alerts.size(), 1) << c.error.message;
            EXPECT_EQ(alerts[0]->text(), "Error");
            EXPECT_EQ(alerts[0]->informativeText(), c.informative);
        }
        // The load ended as a success would: controls on, lists empty.
        EXPECT_TRUE(screen->buttonRefresh->isEnabled());
        EXPECT_EQ(screen->comboTeam->count(), 0);
        EXPECT_TRUE(athletes().isEmpty());
        // Closing the alerts lets the next case count only its own.
        closeAllAlerts();
    }
}

// ZV-B is not connected, so it is neither listed nor asked. ZV-A's user 99 is in no team and shows
// as "Unknown"; it is asked for its user once.
TEST_F(AssignScreenTest, ConnectedModulesWithTheirUsers) {
    mgr->add("ZV-C", true, 13);
    mgr->add("ZV-A", true, 99);
    mgr->add("ZV-B", false);
    showScreen();
    EXPECT_EQ(modules(), QStringList({"ZV-A: Unknown", "ZV-C: Ada Byron"}));
    EXPECT_EQ(mgr->calls.count("getuser ZV-A"), 1);
    EXPECT_EQ(mgr->calls.count("getuser ZV-B"), 0);

    // The module's answer shows its user.
    answerGetUser("ZV-A", 11);
    EXPECT_EQ(modules(), QStringList({"ZV-A: Zoë Åberg", "ZV-C: Ada Byron"}));
    EXPECT_EQ(mgr->find("ZV-A")->defaultUserId(), 11u);

    // A module plugged in is listed at its place and asked at once.
    mgr->add("ZV-0", true);
    FakeDeviceManager::postListChanged();
    spin(20ms);
    EXPECT_EQ(modules(), QStringList({"ZV-0: Unknown", "ZV-A: Zoë Åberg", "ZV-C: Ada Byron"}));
    EXPECT_EQ(mgr->calls.count("getuser ZV-0"), 1);
}

// The drop becomes one manager call, "assign <id> <serial>", and only that row gets a spinner.
TEST_F(AssignScreenTest, ADropAssignsWithASpinnerUntilTheAnswer) {
    mgr->add("ZV-A", true, 11);
    mgr->add("ZV-B", true);
    showScreen();
    EXPECT_TRUE(dropOnto("ZV-B", 13));
    ASSERT_EQ(mgr->calls.filter("assign ").size(), 1);
    EXPECT_EQ(mgr->calls.filter("assign ")[0], "assign 13 ZV-B");
    EXPECT_TRUE(spinnerShown("ZV-B"));
    EXPECT_FALSE(spinnerShown("ZV-A"));

    // A successful answer clears the spinner and shows the user now kept by the module.
    answerAssign("ZV-B", true, 13);
    EXPECT_FALSE(spinnerShown("ZV-B"));
    EXPECT_EQ(modules(), QStringList({"ZV-A: Zoë Åberg", "ZV-B: Ada Byron"}));

    // A refused assignment clears the spinner and keeps the previous user.
    EXPECT_TRUE(dropOnto("ZV-A", 12));
    EXPECT_TRUE(spinnerShown("ZV-A"));
    answerAssign("ZV-A", false, kZVNoUserId);
    EXPECT_FALSE(spinnerShown("ZV-A"));
    EXPECT_EQ(modules(), QStringList({"ZV-A: Zoë Åberg", "ZV-B: Ada Byron"}));
}

// Both out-of-range ids are refused by the model, and onAssignDefaultUserStart refuses the large
// one as well, so no assign call is made and no spinner is shown.
TEST_F(AssignScreenTest, IdsAboveThirtyTwoBitsAreNeverSent) {
    mgr->add("ZV-A", true, 11);
    showScreen();
    EXPECT_FALSE(dropOnto("ZV-A", qint64(0x100000000) + 11));
    EXPECT_FALSE(dropOnto("ZV-A", qint64(0xFFFFFFFF)));
    EXPECT_FALSE(screen->onAssignDefaultUserStart("ZV-A", qint64(0x100000000) + 11));
    EXPECT_TRUE(mgr->calls.filter("assign ").isEmpty());
    EXPECT_FALSE(spinnerShown("ZV-A"));
}

TEST_F(AssignScreenTest, AModuleThatLeavesLosesItsSpinner) {
    const auto record = mgr->add("ZV-A", true, 11);
    showScreen();
    EXPECT_TRUE(dropOnto("ZV-A", 12));
    ASSERT_TRUE(spinnerShown("ZV-A"));
    // Unplugged before it answers; the answer never comes.
    mgr->setConnected(record, false);
    FakeDeviceManager::postListChanged();
    spin(20ms);
    EXPECT_TRUE(modules().isEmpty());
    EXPECT_TRUE(screen->assigningSerials().empty());
    // Plugged in again: no spinner.
    mgr->setConnected(record, true);
    FakeDeviceManager::postListChanged();
    spin(20ms);
    EXPECT_EQ(modules().size(), 1);
    EXPECT_FALSE(spinnerShown("ZV-A"));

    // A module that cannot be reached at once shows no spinner.
    mgr->setConnected(record, false);
    EXPECT_TRUE(dropOnto("ZV-A", 12));
    EXPECT_FALSE(spinnerShown("ZV-A"));
    EXPECT_TRUE(screen->assigningSerials().empty());
}

// Real drag events sent to the table's viewport: enter, move, drop. Whether the move is accepted
// is the feedback a user sees.
TEST_F(AssignScreenTest, TheModulesTableTakesDropsOntoRowsOnly) {
    mgr->add("ZV-A", true);
    mgr->add("ZV-B", true);
    showScreen();
    screen->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
    QWidget *viewport = screen->deviceTable->viewport();
    const auto dropAt = [&](QPoint pos) {
        QMimeData data;
        // Raw bytes "12" under the user-id type, as another drag source would send them.
        data.setData(ZVUserDragData::mimeType(), "12");
        QDragEnterEvent enter(pos, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &enter);
        QDragMoveEvent move(pos, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &move);
        const bool accepted = move.isAccepted();
        QDropEvent drop(QPointF(pos), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &drop);
        return accepted;
    };
    const QRect second = screen->deviceTable->visualRect(screen->deviceModel()->index(1, 0));
    // The top edge of the second row lies on the line between the rows, so no row is hit and
    // nothing is assigned.
    EXPECT_FALSE(dropAt(QPoint(second.center().x(), second.top())));  // on the line between the rows
    EXPECT_TRUE(mgr->calls.filter("assign ").isEmpty());
    EXPECT_TRUE(dropAt(second.center()));
    ASSERT_EQ(mgr->calls.filter("assign ").size(), 1);
    // The third word of "assign 12 ZV-B" is the module the drop hit.
    EXPECT_EQ(mgr->calls.filter("assign ")[0].section(' ', 2), "ZV-B");
    // Nothing starts a drag from the modules table.
    EXPECT_FALSE(screen->deviceTable->dragEnabled());
    EXPECT_FALSE(screen->deviceModel()->flags(screen->deviceModel()->index(0, 0)) & Qt::ItemIsDragEnabled);
}
