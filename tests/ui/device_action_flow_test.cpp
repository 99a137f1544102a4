// The modules' long actions as flows over a device manager that records what it is asked: each
// action's road from its start to its outcome, the module leaving and coming back, results that
// belong to another module or another step; and the device tab with the real detail, left with
// Back while an update fails.
#include "tests/support/mockcloud/FakeAccountStores.h"
#include "tests/ui/CapturedLog.h"
#include "tests/ui/DetailTestSupport.h"

#include "zvservices/cloud/ZVDataLookup.h"
#include "zvservices/ui/ZVAccountViewController.h"
#include "zvservices/ui/ZVDeviceActionFlows.h"
#include "zvservices/ui/ZVMainWindowController.h"
#include "zvservices/ui/ZVZorvalinListModel.h"
#include "zvservices/ui/ZVZorvalinListViewController.h"
#include "zvservices/ui/ZVZorvalinsViewController.h"

#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

#include <functional>

using namespace zvservices;
using namespace zvtest;

namespace {

// Two serials: flows are kept per serial, and each test checks that the second module's state
// never moves.
const QString kSerial = QStringLiteral("ZV0000000000000042");
const QString kOther = QStringLiteral("ZV0000000000000043");

using State = ZVDeviceActionFlow::State;
using Action = ZVDeviceActionFlow::Action;

// Each road below drives one module's flow by hand. The recording device manager stands for the
// bus and for the results, and both the flows and the firmware updater share it, so every command
// sent lands in mgr->calls.
class FlowTest : public TemporaryHome {
public:  // the steps of a road act on the fixture
    void SetUp() override {
        TemporaryHome::SetUp();
        // The module is plugged from the start, so a start finds it present unless a step takes it
        // away.
        mgr->plugged.insert(kSerial);
        fwDir = home.path() + "/firmware";
        QDir().mkpath(fwDir);
        // An empty package named for 1.3.0. The updater is built over the folder only once the
        // folder exists and holds it.
        QFile(fwDir + "/zorvalin_1_3_0.zff").open(QIODevice::WriteOnly);
        updater = ZVDeviceActionFlow::FirmwareUpdater(fwDir);
        // The updater needs its own manager: the update and recover commands recorded below go
        // through it.
        updater.setDeviceMgr(mgr);
        flows.setDeviceMgr(mgr);
    }

    // The module on the bus next: away, in normal mode reporting that firmware revision, or in
    // its boot loader at its USB location.
    void seen(bool connected, const QString &firmware = "1.3.0") {
        // Boot loaders are cleared each time, so a location listed by an earlier step does not
        // linger once the module is seen in normal mode or away.
        mgr->bootLoaders.clear();
        if (connected) {
            mgr->plugged.insert(kSerial);
            mgr->firmware[kSerial] = firmware;
        } else {
            mgr->plugged.erase(kSerial);
        }
        // The change is posted and then the loop runs 20 ms, so the queued notice reaches the
        // flows before the step's state is checked.
        mgr->postPluggedModulesChanged();
        spin(20ms);
    }
    void seenInBootLoader() {
        // In its boot loader the module no longer shows its serial; only its location is listed.
        mgr->plugged.erase(kSerial);
        mgr->bootLoaders.insert(0x14200000);
        mgr->postPluggedModulesChanged();
        spin(20ms);
    }
    // A result of the device manager, which reaches the flows later on the main thread.
    void result(const std::function<void(ZVDeviceCommandDelegate &)> &fn) {
        // Results come back queued, as the real manager's do on the main thread. The short spin
        // delivers them before the step returns.
        mgr->deliver(fn);
        spin(20ms);
    }
    void updateEnded(bool ok, const QString &serial = kSerial) {
        result([&](ZVDeviceCommandDelegate &d) { d.onUpdateDeviceCompleted(*makeDevice(serial), ok); });
    }
    // The default location is the one seenInBootLoader lists, so recoveryEnded() without an
    // argument answers for this module.
    void recoveryEnded(bool ok, int32_t location = 0x14200000) {
        result([&](ZVDeviceCommandDelegate &d) { d.onRecoverDeviceCompleted(bootLoaderModule(location), ok); });
    }

    std::shared_ptr<FakeDeviceManager> mgr = std::make_shared<FakeDeviceManager>();
    ZVDeviceActionFlows flows;
    ZVDeviceActionFlow::FirmwareUpdater updater;
    QString fwDir;
};

TEST_F(FlowTest, EachActionGoesFromItsStartToItsOutcome) {
    // One step of a road: a label for the trace, what it does, and the state the flow must be in
    // right after.
    struct Step {
        const char *what;
        std::function<void(FlowTest &)> act;
        State after;
    };
    // Each start gets a fresh device record, so no step depends on a record an earlier step
    // changed.
    const auto start = [](Action action) {
        return [action](FlowTest &t) {
            const auto record = makeDevice(kSerial);
            if (action == Action::Erase)
                t.flows.startErase(record);
            else if (action == Action::Restore)
                t.flows.startRestore(record, t.updater);
            else
                t.flows.startUpdate(record, t.updater);
        };
    };
    const auto gone = [](FlowTest &t) { t.seen(false); };
    const auto back = [](FlowTest &t) { t.seen(true); };  // with the package's firmware
    const auto backWithTheOldFirmware = [](FlowTest &t) { t.seen(true, "1.2.0"); };
    const auto inBootLoader = [](FlowTest &t) { t.seenInBootLoader(); };
    const auto updateOk = [](FlowTest &t) { t.updateEnded(true); };
    const auto updateFailed = [](FlowTest &t) { t.updateEnded(false); };
    // Acknowledging a finished flow is what returns it to Idle.
    const auto ok = [](FlowTest &t) { t.flows.acknowledge(kSerial); };
    // Unlike inBootLoader, this only lists the location and posts no change. The flow learns of it
    // only when it asks the manager, for example after a failed update.
    const auto bootLoader = [](FlowTest &t) { t.mgr->bootLoaders.insert(0x14200000); };
    // Empties the bus without a notice, so the start itself is the first to find the module gone
    // and the flow fails at once with no command sent.
    const auto unplugged = [](FlowTest &t) { t.mgr->plugged.clear(); };
    const auto eraseEnded = [](bool success) {
        return [success](FlowTest &t) {
            t.result([&](ZVDeviceCommandDelegate &d) { d.onEraseDeviceCompleted(*makeDevice(kSerial), success); });
        };
    };
    const auto resetEnded = [](bool success) {
        return [success](FlowTest &t) {
            t.result([&](ZVDeviceCommandDelegate &d) { d.onResetDeviceCompleted(*makeDevice(kSerial), success); });
        };
    };
    const auto recovery = [](bool success, int32_t location) {
        return [success, location](FlowTest &t) { t.recoveryEnded(success, location); };
    };
    // Each road lists its steps and the exact commands the manager must receive. Results meant for
    // another action, such as an update result during an erase, or for another location, such as a
    // recovery at 0x14300000, leave the state alone. A module back with 1.2.0 instead of the
    // package's 1.3.0 ends the flow Failed.
    const struct {
        const char *road;
        std::vector<Step> steps;
        // Calls are compared whole and in order. A road refused at its start expects none.
        QStringList calls;
    } roads[] = {
        {"erase",
         {{"start", start(Action::Erase), State::Erasing},
          {"a status of the module", back, State::Erasing},
          {"an update result", updateOk, State::Erasing},
          {"erased", eraseEnded(true), State::Succeeded},
          {"OK", ok, State::Idle}},
         {"erase " + kSerial}},
        {"erase failing",
         {{"start", start(Action::Erase), State::Erasing}, {"failed", eraseEnded(false), State::Failed}},
         {"erase " + kSerial}},
        {"erase refused",
         {{"module gone", unplugged, State::Idle}, {"start", start(Action::Erase), State::Failed}},
         {}},
        {"update through the module's own boot loader",
         {{"start", start(Action::Update), State::Updating},
          {"still connected while written", back, State::Updating},
          {"written", updateOk, State::Restarting},
          {"not away yet", back, State::Restarting},
          {"restarting", gone, State::Restarting},
          {"back", back, State::Succeeded},
          {"OK", ok, State::Idle}},
         {"update zorvalin_1_3_0.zff " + kSerial}},
        {"update through TI's boot loader, back before its success is heard",
         {{"start", start(Action::Update), State::Updating},
          {"in the boot loader", gone, State::Updating},
          {"back", back, State::Updating},
          {"written", updateOk, State::Succeeded}},
         {"update zorvalin_1_3_0.zff " + kSerial}},
        {"update failing, then recovered",
         {{"start", start(Action::Update), State::Updating},
          {"in the boot loader", gone, State::Updating},
          {"boot loader listed", bootLoader, State::Updating},
          {"failed", updateFailed, State::Recovering},
          {"another location's recovery", recovery(true, 0x14300000), State::Recovering},
          {"recovered", recovery(true, 0x14200000), State::Restarting},
          {"back", back, State::Succeeded}},
         {"update zorvalin_1_3_0.zff " + kSerial, "recover zorvalin_1_3_0.zff " + kSerial}},
        {"update refused by the module's boot loader: back with the old firmware",
         {{"start", start(Action::Update), State::Updating},
          {"written", updateOk, State::Restarting},
          {"restarting", gone, State::Restarting},
          {"back", backWithTheOldFirmware, State::Failed},
          {"OK", ok, State::Idle}},
         {"update zorvalin_1_3_0.zff " + kSerial}},
        {"update through TI's boot loader, back with the old firmware before its success is heard",
         {{"start", start(Action::Update), State::Updating},
          {"in the boot loader", inBootLoader, State::Updating},
          {"back", backWithTheOldFirmware, State::Updating},
          {"written", updateOk, State::Failed}},
         {"update zorvalin_1_3_0.zff " + kSerial}},
        {"update written, the module back in its boot loader: recovered",
         {{"start", start(Action::Update), State::Updating},
          {"written", updateOk, State::Restarting},
          {"in its boot loader", inBootLoader, State::Recovering},
          {"recovered", recovery(true, 0x14200000), State::Restarting},
          {"still in its boot loader", inBootLoader, State::Restarting},
          {"back", back, State::Succeeded}},
         {"update zorvalin_1_3_0.zff " + kSerial, "recover zorvalin_1_3_0.zff " + kSerial}},
        {"update recovered, the module in its boot loader again",
         {{"start", start(Action::Update), State::Updating},
          {"written", updateOk, State::Restarting},
          {"in its boot loader", inBootLoader, State::Recovering},
          {"recovered", recovery(true, 0x14200000), State::Restarting},
          {"restarting", gone, State::Restarting},
          {"in its boot loader again", inBootLoader, State::Failed}},
         {"update zorvalin_1_3_0.zff " + kSerial, "recover zorvalin_1_3_0.zff " + kSerial}},
        {"restore, the module back in its boot loader: recovered, then back with the package",
         {{"start", start(Action::Restore), State::Restoring},
          {"restored", resetEnded(true), State::Restarting},
          {"in its boot loader", inBootLoader, State::Recovering},
          {"recovered", recovery(true, 0x14200000), State::Restarting},
          {"back with the old firmware", backWithTheOldFirmware, State::Failed}},
         {"reset " + kSerial, "recover zorvalin_1_3_0.zff " + kSerial}},
        {"update failing, the recovery failing",
         {{"boot loader listed", bootLoader, State::Idle},
          {"start", start(Action::Update), State::Updating},
          {"failed", updateFailed, State::Recovering},
          {"recovery failed", recovery(false, 0x14200000), State::Failed},
          {"OK", ok, State::Idle}},
         {"update zorvalin_1_3_0.zff " + kSerial, "recover zorvalin_1_3_0.zff " + kSerial}},
        {"update failing with no module to recover",
         {{"start", start(Action::Update), State::Updating}, {"failed", updateFailed, State::Failed}},
         {"update zorvalin_1_3_0.zff " + kSerial}},
        {"update refused",
         {{"module gone", unplugged, State::Idle}, {"start", start(Action::Update), State::Failed}},
         {}},
        {"restore",
         {{"start", start(Action::Restore), State::Restoring},
          {"an erase result", eraseEnded(false), State::Restoring},
          {"restored", resetEnded(true), State::Restarting},
          {"restarting", gone, State::Restarting},
          {"back", back, State::Succeeded}},
         {"reset " + kSerial}},
        {"restore failing",
         {{"start", start(Action::Restore), State::Restoring}, {"failed", resetEnded(false), State::Failed}},
         {"reset " + kSerial}},
    };
    for (const auto &road : roads) {
        SCOPED_TRACE(road.road);
        // Each road starts clean: no recorded calls, the module seen with the package's firmware,
        // and any outcome the previous road left acknowledged.
        mgr->calls.clear();
        seen(true);
        flows.acknowledge(kSerial);
        ASSERT_EQ(flows.state(kSerial), State::Idle);
        // The spy is made after the reset, so it counts only this road's changes.
        QSignalSpy changes(&flows, &ZVDeviceActionFlows::flowChanged);
        int expectedChanges = 0;
        State before = State::Idle;
        for (const Step &step : road.steps) {
            SCOPED_TRACE(step.what);
            step.act(*this);
            EXPECT_EQ(flows.state(kSerial), step.after) << ZVDeviceActionFlow::nameOf(flows.state(kSerial));
            // A change is expected only where a step's state differs from the one before. The
            // erase road goes Erasing, Erasing, Erasing, Succeeded, Idle, so it expects 1 + 0 + 0
            // + 1 + 1 = 3 signals.
            expectedChanges += step.after != before;
            before = step.after;
            // Running means not yet settled: every state but Idle, Succeeded and Failed.
            EXPECT_EQ(flows.isRunning(kSerial),
                      step.after != State::Idle && step.after != State::Succeeded && step.after != State::Failed);
        }
        EXPECT_EQ(changes.size(), expectedChanges);
        // Every signal names the module whose flow changed.
        for (const auto &arguments : changes)
            EXPECT_EQ(arguments.value(0).toString(), kSerial);
        EXPECT_EQ(mgr->calls, road.calls);
        EXPECT_EQ(flows.state(kOther), State::Idle);
    }
}

TEST_F(FlowTest, ResultsOfAnotherModuleOrOutsideAFlowChangeNothing) {
    // An update result with no flow started creates no flow and sends no command, not even a
    // recovery.
    updateEnded(false);
    EXPECT_EQ(flows.flow(kSerial), nullptr);
    EXPECT_TRUE(mgr->calls.isEmpty());

    flows.startUpdate(makeDevice(kSerial), updater);
    // Once an update runs, another module's result and this module going away both leave it
    // Updating.
    updateEnded(true, kOther);
    seen(false);
    EXPECT_EQ(flows.state(kSerial), State::Updating);
    // A second start while one runs is not sent.
    flows.startErase(makeDevice(kSerial));
    EXPECT_EQ(flows.action(kSerial), Action::Update);
    EXPECT_EQ(mgr->calls, QStringList{"update zorvalin_1_3_0.zff " + kSerial});
    // The running update reports it waits for this module, and the other serial has nothing to
    // wait for.
    EXPECT_TRUE(flows.waitsForModule(kSerial));
    EXPECT_FALSE(flows.waitsForModule(kOther));
}

TEST_F(FlowTest, EveryWaitIsBoundedAndALateResultChangesNothing) {
    // A 300 ms bound per wait keeps each time-out short. Each entry reaches one waiting state,
    // then the flow must give up on its own and end Failed.
    flows.setWaitBound(300ms);
    const auto record = makeDevice(kSerial);
    const struct {
        const char *wait;
        std::function<void()> reach;
        State waiting;
    } waits[] = {
        {"the erase's result", [&] { flows.startErase(record); }, State::Erasing},
        {"the reset's result", [&] { flows.startRestore(record, updater); }, State::Restoring},
        {"the update's result", [&] { flows.startUpdate(record, updater); }, State::Updating},
        {"the recovery's result",
         [&] {
             // The boot loader is listed before the failed result, so the flow asks for a recovery
             // and then waits for its result.
             flows.startUpdate(record, updater);
             mgr->bootLoaders.insert(0x14200000);
             updateEnded(false);
         },
         State::Recovering},
        {"a module that never comes back",
         [&] {
             // Written, so Restarting, then gone and never seen again.
             flows.startUpdate(record, updater);
             updateEnded(true);
             seen(false);
         },
         State::Restarting},
    };
    for (const auto &w : waits) {
        SCOPED_TRACE(w.wait);
        // Each wait starts with the module back in normal mode with 1.3.0, whatever the previous
        // one left.
        seen(true);
        w.reach();
        EXPECT_EQ(flows.state(kSerial), w.waiting) << ZVDeviceActionFlow::nameOf(flows.state(kSerial));
        ASSERT_TRUE(waitFor([&] { return flows.state(kSerial) == State::Failed; }));
        EXPECT_FALSE(flows.isRunning(kSerial));
        // Acknowledging the failure returns the flow to Idle so the next start is accepted.
        flows.acknowledge(kSerial);
    }

    // A result that comes after its flow gave up changes nothing; the module's actions are free.
    seen(true);
    flows.startUpdate(record, updater);
    ASSERT_TRUE(waitFor([&] { return flows.state(kSerial) == State::Failed; }));
    // The update's result arrives after the time-out; the flow stays Failed instead of turning it
    // into a success.
    updateEnded(true);
    EXPECT_EQ(flows.state(kSerial), State::Failed);
    flows.acknowledge(kSerial);
    // Only the erase should be recorded after this clear: a held module would send nothing.
    mgr->calls.clear();
    flows.startErase(record);
    EXPECT_EQ(mgr->calls, QStringList{"erase " + kSerial});
}

// The device tab with the real detail over the recording device manager, signed in.
class FlowsInTheDeviceTab : public TemporaryHome {
protected:
    // Signed in, one plugged module with a default user and the firmware package on disk. The list
    // controller is owned by the fixture until a test hands it to a window.
    void SetUp() override {
        TemporaryHome::SetUp();
        creds->username = "coach@example.org";
        creds->password = "pw";
        creds->user = makeUser(1, "Casey", "Coach");
        mgr->plugged.insert(kSerial);
        device = makeDevice(kSerial);
        device->setDefaultUserId(7);
        mgr->devices = {device};
        fwDir = home.path() + "/firmware";
        QDir().mkpath(fwDir);
        QFile(fwDir + "/zorvalin_1_3_0.zff").open(QIODevice::WriteOnly);
        list = std::make_unique<ZVZorvalinListViewController>(&lookup);
        tab = list.get();
        list->setCredentialMgr(creds);
        list->setDeviceMgr(mgr);
        list->resize(900, 600);
        list->show();
    }
    // The list is destroyed before the base fixture's own teardown runs.
    void TearDown() override {
        list.reset();
        TemporaryHome::TearDown();
    }
    // Null when the tab's detail is not a ZVZorvalinsViewController.
    ZVZorvalinsViewController *detail() { return qobject_cast<ZVZorvalinsViewController *>(tab->detailCtrl()); }
    /// Another module listed beside the first, and the tab shown.
    void listAnotherModule() {
        auto other = makeDevice(kOther);
        // A second location, so the two modules are told apart on the bus as well as by serial.
        other->setLocationId(0x14300000);
        mgr->plugged.insert(kOther);
        mgr->devices = {device, other};
        // With two devices the tab shows the table instead of a detail.
        list->initializeView();
    }

    std::shared_ptr<FakeCredentials> creds = std::make_shared<FakeCredentials>();
    std::shared_ptr<FakeDeviceManager> mgr = std::make_shared<FakeDeviceManager>();
    ZVDataLookup lookup;
    std::shared_ptr<ZVDeviceInfo> device;
    std::unique_ptr<ZVZorvalinListViewController> list;
    ZVZorvalinListViewController *tab = nullptr;  // also once a window has taken it
    QString fwDir;
};

TEST_F(FlowsInTheDeviceTab, BackDuringAFailingUpdateThenTheModuleAgainShowsTheFailure) {
    // Starts an update through the buttons, then confirms it with OK, and exactly one update
    // command is sent.
    list->initializeView();  // one module: its detail
    ASSERT_TRUE(list->isCurrentlyShowingDetail());
    detail()->setFirmwareFolder(fwDir);
    const ZVZorvalinsViewUi ui = detailWidgets(detail());
    ui.buttonUpdate->click();
    ui.mbCtrl->okButton->click();
    ASSERT_EQ(mgr->calls.filter("update").size(), 1);

    // Back while the images are written; the write fails and the module is in its boot loader.
    list->onBackClick();
    // Back to the table while the write is under way. The module then drops into its boot loader
    // at its own location, and the failed result comes in.
    ASSERT_TRUE(list->isCurrentlyShowingList());
    device->setIsConnected(false);
    device->setIsInRecovery(true);
    mgr->bootLoaders.insert(device->locationId());
    mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onUpdateDeviceCompleted(*makeDevice(kSerial), false); });
    // The flow runs on without the detail on screen: the recovery is asked for from the table.
    ASSERT_TRUE(waitFor([&] { return !mgr->calls.filter("recover").isEmpty(); }));
    EXPECT_EQ(mgr->calls.last(), "recover zorvalin_1_3_0.zff " + kSerial);
    // The recovery fails too, still with the table showing.
    mgr->deliver(
        [&](ZVDeviceCommandDelegate &d) { d.onRecoverDeviceCompleted(bootLoaderModule(device->locationId()), false); });
    // The failed recovery ends the flow Failed while only the table is shown.
    ASSERT_TRUE(waitFor([&] { return list->actionFlows()->state(kSerial) == State::Failed; }));

    // The module opened again: the failure, and nothing is offered over it.
    device->setIsConnected(true);
    device->setIsInRecovery(false);
    // Reopening row 0 must show the failure that happened out of sight. Its OK acknowledges it,
    // hides the message and returns the flow to Idle.
    list->onRowClick(0);
    ASSERT_TRUE(list->isCurrentlyShowingDetail());
    EXPECT_TRUE(ui.mbCtrl->labelMessage->text().startsWith("Failed to update device."))
        << ui.mbCtrl->labelMessage->text().toStdString();
    EXPECT_TRUE(ui.mbCtrl->okButton->isVisibleTo(ui.mbCtrl));
    ui.mbCtrl->okButton->click();
    EXPECT_FALSE(detail()->isMessageShown());
    EXPECT_EQ(list->actionFlows()->state(kSerial), State::Idle);
}

TEST_F(FlowsInTheDeviceTab, NoCommandForAModuleWhoseFlowRuns) {
    list->initializeView();
    list->onBackClick();
    // Erase started straight on the flows from the table. While it runs, a ping sends no identify;
    // once its result arrives the same ping does.
    list->actionFlows()->startErase(device);
    ASSERT_TRUE(list->actionFlows()->isRunning(kSerial));
    list->onPingClick(kSerial);
    EXPECT_TRUE(mgr->calls.filter("identify").isEmpty());
    mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onEraseDeviceCompleted(*makeDevice(kSerial), true); });
    ASSERT_TRUE(waitFor([&] { return !list->actionFlows()->isRunning(kSerial); }));
    list->onPingClick(kSerial);
    EXPECT_EQ(mgr->calls.last(), "identify " + kSerial);
}

TEST_F(FlowsInTheDeviceTab, SyncForAllLeavesOutAModuleWhoseFlowRuns) {
    listAnotherModule();
    // With both modules idle, the sync button sends a single syncAll.
    list->buttonCancelSync->click();
    EXPECT_EQ(mgr->calls, QStringList{"syncAll"});

    list->actionFlows()->startErase(device);
    ASSERT_TRUE(list->actionFlows()->isRunning(kSerial));
    mgr->calls.clear();
    // With the first module erasing, the same button syncs only the other module by serial.
    list->buttonCancelSync->click();
    EXPECT_EQ(mgr->calls, QStringList{"sync " + kOther});
}

// Where the message shows: its label laid out whole, inside the framed box, inside the screen;
// a label taller than the room left scrolls within the box, down to its last line.
::testing::AssertionResult showsWholly(MessageBoxViewController *box) {
    // Fails when the label is shorter than its wrapped text needs, when the framed view is cut by
    // the box, or when a label outside the frame is not in a scroll area whose end can be reached.
    QLabel *label = box->labelMessage;
    // Maps a widget's origin into the box's coordinates, so all rectangles compare in one frame.
    const auto rectIn = [box](QWidget *w) { return QRect(w->mapTo(box, QPoint(0, 0)), w->size()); };
    const QRect frame = rectIn(box->messageView);
    if (label->height() < label->heightForWidth(label->width()))
        return ::testing::AssertionFailure()
               << "the label is " << label->height() << " high for " << label->heightForWidth(label->width());
    if (!box->rect().contains(frame))
        return ::testing::AssertionFailure() << "the box is cut";
    // A label wholly inside the frame needs no scrolling.
    if (frame.contains(rectIn(label)))
        return ::testing::AssertionSuccess();
    // Otherwise the label must sit in a scroll area's viewport, and that viewport inside the
    // frame.
    QWidget *viewport = label->parentWidget();
    auto *scroll = viewport ? qobject_cast<QScrollArea *>(viewport->parentWidget()) : nullptr;
    if (!scroll || !frame.contains(rectIn(viewport)))
        return ::testing::AssertionFailure() << "the label is cut";
    // The scroll range must end at the label's last line: a label 900 high in a 300 high viewport
    // needs a maximum of 600.
    if (scroll->verticalScrollBar()->maximum() != label->height() - viewport->height())
        return ::testing::AssertionFailure() << "the label's end cannot be reached";
    return ::testing::AssertionSuccess();
}

TEST_F(FlowsInTheDeviceTab, EveryOutcomeShowsItsWholeTextInTheSmallestWindow) {
    ZVMainWindowController window;
    // The window takes the list through the factory. Releasing it keeps the fixture's unique_ptr
    // from deleting it as well; tab still points to it.
    list.release();
    window.setCredentialMgr(creds);
    window.setZorvalinListViewControllerFactory([this] { return tab; });
    window.resize(window.minimumSize());
    window.show();
    window.initializeView();  // signed in: the device tab, with the one module's detail
    ASSERT_TRUE(waitFor([&] { return tab->isCurrentlyShowingDetail() && detail()->isVisible(); }));
    // The window must really be at its minimum, or the fit checks below would pass in a roomier
    // one.
    ASSERT_EQ(window.size(), window.minimumSize());
    const ZVZorvalinsViewUi ui = detailWidgets(detail());
    detail()->setFirmwareFolder(fwDir);
    ZVDeviceActionFlows *flows = tab->actionFlows();

    const struct {
        const char *outcome;
        std::function<void()> run;
    } outcomes[] = {
        {"update failed",
         [&] {
             // Update goes through the detail's buttons. Restore and erase are started on the
             // flows directly, and each gets a failing result.
             ui.buttonUpdate->click();
             ui.mbCtrl->okButton->click();
             mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onUpdateDeviceCompleted(*makeDevice(kSerial), false); });
         }},
        {"restore failed",
         [&] {
             flows->startRestore(device);
             mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onResetDeviceCompleted(*makeDevice(kSerial), false); });
         }},
        {"erase failed",
         [&] {
             flows->startErase(device);
             mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onEraseDeviceCompleted(*makeDevice(kSerial), false); });
         }},
    };
    for (const auto &o : outcomes) {
        SCOPED_TRACE(o.outcome);
        o.run();
        ASSERT_TRUE(waitFor([&] { return flows->state(kSerial) == State::Failed; }));
        // The box is given time to lay out before its geometry is measured.
        spin(50ms);
        EXPECT_TRUE(ui.mbCtrl->labelMessage->text().startsWith("Failed to "));
        EXPECT_TRUE(showsWholly(ui.mbCtrl));
        // OK acknowledges, so the next outcome starts from Idle.
        ui.mbCtrl->okButton->click();
    }

    // However long a text, the box shows all of it: what does not fit scrolls.
    ui.mbCtrl->showOver(detail(), QString("A long message. ").repeated(200), true, false);
    // 200 repeats give a text of several thousand characters, far taller than the smallest window,
    // so it must scroll.
    spin(50ms);
    EXPECT_TRUE(showsWholly(ui.mbCtrl));
    ui.mbCtrl->hideBox();
}

TEST_F(FlowsInTheDeviceTab, AnOutcomeOnAnotherTabLeavesTheKeyboardThereUntilItIsSeen) {
    ZVMainWindowController window;
    list.release();
    window.setCredentialMgr(creds);
    window.setZorvalinListViewControllerFactory([this] { return tab; });
    window.show();
    window.initializeView();
    ASSERT_TRUE(waitFor([&] { return tab->isCurrentlyShowingDetail() && detail()->isVisible(); }));
    const ZVZorvalinsViewUi ui = detailWidgets(detail());
    ZVDeviceActionFlows *flows = tab->actionFlows();
    // An erase is started and confirmed from the detail.
    ui.buttonErase->click();
    ui.mbCtrl->okButton->click();
    ASSERT_TRUE(flows->isRunning(kSerial));

    // The user types on the Account tab while the erase fails.
    window.selectAccount();
    // Focus is moved to a field on the Account tab before the failure arrives.
    QLineEdit *field = window.accountViewCtrl()->textFieldUsername;
    field->setFocus();
    ASSERT_EQ(window.focusWidget(), field);
    mgr->deliver([&](ZVDeviceCommandDelegate &d) { d.onEraseDeviceCompleted(*makeDevice(kSerial), false); });
    ASSERT_TRUE(waitFor([&] { return flows->state(kSerial) == State::Failed; }));
    spin(50ms);
    // The failure shown on the hidden device tab must not take the keyboard: typed text and Return
    // still land in the field.
    EXPECT_EQ(window.focusWidget(), field);
    QTest::keyClicks(window.focusWidget(), QStringLiteral(" x"));
    QTest::keyClick(window.focusWidget(), Qt::Key_Return);
    EXPECT_TRUE(field->text().endsWith(" x")) << field->text().toStdString();
    // A click that reaches the box unseen answers nothing either.
    ui.mbCtrl->okButton->click();
    // OK clicked on the unseen box leaves the failure unacknowledged.
    EXPECT_EQ(flows->state(kSerial), State::Failed);

    // Back on the device tab: the failure, with the keyboard on its OK.
    window.selectZorvalin();
    ASSERT_TRUE(waitFor([&] { return detail()->isVisible(); }));
    EXPECT_TRUE(ui.mbCtrl->labelMessage->text().startsWith("Failed to erase device."))
        << ui.mbCtrl->labelMessage->text().toStdString();
    // Back on the device tab, the keyboard lands on the box's OK, and Space acknowledges the
    // failure.
    EXPECT_EQ(window.focusWidget(), ui.mbCtrl->okButton);
    QTest::keyClick(window.focusWidget(), Qt::Key_Space);
    EXPECT_EQ(flows->state(kSerial), State::Idle);
    EXPECT_FALSE(detail()->isMessageShown());
}

TEST_F(FlowsInTheDeviceTab, ARunningActionShowsInItsRowAndHoldsItsIdentify) {
    listAnotherModule();  // two modules: the table
    ASSERT_TRUE(list->isCurrentlyShowingList());
    ZVZorvalinListModel *model = list->model();
    // Row 0 is the first module and row 1 the other.
    const auto connection = [&](int row) {
        return model->index(row, ZVZorvalinListModel::ColumnConnection).data().toString();
    };
    const auto identifies = [&](int row) {
        return model->index(row, ZVZorvalinListModel::ColumnIdentify)
            .data(ZVZorvalinListModel::IdentifyEnabledRole)
            .toBool();
    };
    ZVDeviceActionFlow::FirmwareUpdater updater(fwDir);
    updater.setDeviceMgr(mgr);
    ZVDeviceActionFlows *flows = list->actionFlows();
    const struct {
        const char *action;
        std::function<void()> start;
        std::function<void(ZVDeviceCommandDelegate &)> fail;
        QString text;
    } actions[] = {
        {"update", [&] { flows->startUpdate(device, updater); },
         [](ZVDeviceCommandDelegate &d) { d.onUpdateDeviceCompleted(*makeDevice(kSerial), false); },
         QString::fromUtf8("Updating\u2026")},
        {"restore", [&] { flows->startRestore(device); },
         [](ZVDeviceCommandDelegate &d) { d.onResetDeviceCompleted(*makeDevice(kSerial), false); },
         QString::fromUtf8("Restoring\u2026")},
        {"erase", [&] { flows->startErase(device); },
         [](ZVDeviceCommandDelegate &d) { d.onEraseDeviceCompleted(*makeDevice(kSerial), false); },
         QString::fromUtf8("Erasing\u2026")},
    };
    // For each action, while it runs, row 0 shows the action's text and no identify, and row 1
    // stays untouched. Its failure gives the row back.
    for (const auto &a : actions) {
        SCOPED_TRACE(a.action);
        a.start();
        ASSERT_TRUE(flows->isRunning(kSerial));
        EXPECT_EQ(connection(0), a.text);
        EXPECT_FALSE(identifies(0));
        EXPECT_EQ(connection(1), "Connected");
        EXPECT_TRUE(identifies(1));
        mgr->deliver(a.fail);
        ASSERT_TRUE(waitFor([&] { return flows->state(kSerial) == State::Failed; }));
        EXPECT_EQ(connection(0), "Connected");
        EXPECT_TRUE(identifies(0));
        flows->acknowledge(kSerial);
    }
}

// An update that outlasts its flow's bound holds its row as it holds the detail: no Identify and no
// sync with all until the device manager's result, which gives both back.
TEST_F(FlowsInTheDeviceTab, AnUpdateThatOutlastsItsFlowHoldsItsRowUntilItsResult) {
    listAnotherModule();
    ASSERT_TRUE(list->isCurrentlyShowingList());
    const auto identifies = [&](int row) {
        return list->model()->index(row, 0).data(ZVZorvalinListModel::IdentifyEnabledRole).toBool();
    };
    ZVDeviceActionFlow::FirmwareUpdater updater(fwDir);
    updater.setDeviceMgr(mgr);
    ZVDeviceActionFlows *flows = list->actionFlows();
    // A 50 ms bound lets the flow give up fast. The manager is marked as still running the update,
    // so the module stays held after the failure is acknowledged.
    flows->setWaitBound(50ms);
    flows->startUpdate(device, updater);
    mgr->actionRunning.insert(kSerial);
    ASSERT_TRUE(waitFor([&] { return flows->state(kSerial) == State::Failed; }));
    flows->acknowledge(kSerial);
    // The table is reloaded so its rows are read again from the flows and the manager.
    list->reloadTable();

    EXPECT_FALSE(identifies(0));
    EXPECT_TRUE(identifies(1));
    mgr->calls.clear();
    // Neither the ping nor syncing with all sends anything for the held module; only the other
    // module's sync goes out.
    list->onPingClick(kSerial);
    list->onCancelSync();
    EXPECT_EQ(mgr->calls, QStringList({"sync " + kOther}));

    mgr->actionRunning.clear();
    // The manager's late result frees the module: identify returns and the sync goes to all again.
    mgr->deliver([](ZVDeviceCommandDelegate &d) { d.onUpdateDeviceCompleted(*makeDevice(kSerial), true); });
    ASSERT_TRUE(waitFor([&] { return identifies(0); }));
    mgr->calls.clear();
    list->onCancelSync();
    EXPECT_EQ(mgr->calls, QStringList({"syncAll"}));
}

TEST_F(FlowsInTheDeviceTab, TheSessionTableShowsItsColumnsWholeInTheSmallestWindow) {
    std::vector<std::shared_ptr<ZVSession>> sessions;
    // Forty sessions a day apart, 86400 s each, newest first, so the table has enough rows to need
    // scrolling.
    for (int i = 0; i < 40; ++i)
        sessions.push_back(makeSession(kSerial, 1727301599 - i * 86400, ZVSessionSyncStatusNotStored));
    device->setSessions(sessions);
    ZVMainWindowController window;
    list.release();
    window.setCredentialMgr(creds);
    window.setZorvalinListViewControllerFactory([this] { return tab; });
    window.resize(window.minimumSize());
    window.show();
    window.initializeView();
    ASSERT_TRUE(waitFor([&] { return tab->isCurrentlyShowingDetail() && detail()->isVisible(); }));
    QTableView *table = detailWidgets(detail()).tableViewSessions;
    QHeaderView *header = table->horizontalHeader();
    const QFontMetrics metrics = table->fontMetrics();
    // Time for the window to take over the screens' minimum before its size is compared.
    spin(50ms);  // the window takes the screens' minimum over
    EXPECT_EQ(window.size(), window.minimumSize());
    // The checks run at the minimum, at a larger size, and at the minimum again, so a table that
    // widened does not stay wide.
    for (const QSize size : {window.minimumSize(), QSize(1200, 800), window.minimumSize()}) {
        SCOPED_TRACE(size.width());
        window.resize(size);
        spin(50ms);
        ASSERT_EQ(window.width(), size.width());
        // Every column inside the table, none scrolled away.
        EXPECT_FALSE(table->horizontalScrollBar()->isVisible());
        EXPECT_LE(header->length(), table->viewport()->width());
        const int status = ZVSessionTableModel::StatusColumn;
        // The status column's right edge must lie within the viewport.
        EXPECT_LE(header->sectionViewportPosition(status) + header->sectionSize(status), table->viewport()->width());
        // The texts whole: the start, the duration with the size, the longest status in its cell.
        const QAbstractItemModel *model = table->model();
        // Each start and duration text must fit its column with 6 pixels to spare, row by row.
        for (const int column : {int(ZVSessionTableModel::StartColumn), int(ZVSessionTableModel::DurationColumn)})
            for (int row = 0; row < model->rowCount(); ++row)
                EXPECT_GE(header->sectionSize(column),
                          metrics.horizontalAdvance(model->index(row, column).data().toString()) + 6)
                    << row << ", " << column;
        // The status column must hold the text "Waiting for Storing" with 20 pixels to spare, and
        // the user column must be at least 60 pixels wide.
        EXPECT_GE(header->sectionSize(status), metrics.horizontalAdvance("Waiting for Storing") + 20);
        EXPECT_GE(header->sectionSize(ZVSessionTableModel::UserColumn), 60);
    }
}

}  // namespace

namespace {

// An action that cannot start ends failed at once, and the log says why with the error's domain
// and code: no firmware package downloaded, or no device manager.
// The flows follow the bus change by change, as each notice carries it: a module that restarted
// before anyone looked (the device manager's list shows it back already, with its old firmware
// still cached here) is seen away, then back with the package's firmware.
TEST_F(FlowTest, ARestartCarriedByTheNoticesEndsTheFlowWhateverTheBusShowsNow) {
    flows.startUpdate(makeDevice(kSerial), updater);
    updateEnded(true);
    ASSERT_EQ(flows.state(kSerial), State::Restarting);
    // The manager's list now says 1.2.0, so a flow that asked it would fail.
    mgr->firmware[kSerial] = "1.2.0";  // what the list would say if asked now
    ZVPluggedModule back;
    back.serial = kSerial;
    back.firmwareRevision = "1.3.0";
    back.locationId = 0x14200000;
    // The two notices carry the change themselves: first an empty bus, then the module back with
    // 1.3.0. The flow must follow those payloads in order and end Succeeded.
    for (const ZVPluggedModules &change : {ZVPluggedModules{}, ZVPluggedModules{back}})
        ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(
            QString::fromLatin1(kOnPluggedModulesChanged), std::make_shared<ZVPluggedModules>(change));
    ASSERT_TRUE(waitFor([&] { return flows.state(kSerial) == State::Succeeded; }));
}

// A flow that gave up waiting does not free its module while the device manager still runs the
// action; the action's late result does, and tells whoever holds the buttons.
TEST_F(FlowTest, AFlowThatGaveUpWaitingHoldsTheModuleUntilTheManagersActionEnds) {
    // The flow gives up after 50 ms while the manager still reports the update running. After
    // acknowledging, nothing runs, yet the module's actions stay held.
    flows.setWaitBound(50ms);
    const auto record = makeDevice(kSerial);
    flows.startUpdate(record, updater);
    mgr->actionRunning.insert(kSerial);
    ASSERT_TRUE(waitFor([&] { return flows.state(kSerial) == State::Failed; }));
    flows.acknowledge(kSerial);
    EXPECT_FALSE(flows.isRunning(kSerial));
    EXPECT_TRUE(flows.actionsHeld(record));

    QSignalSpy changed(&flows, &ZVDeviceActionFlows::flowChanged);
    // The late result arrives once the manager's action has ended. It frees the module, and one
    // flowChanged names it.
    mgr->actionRunning.clear();
    updateEnded(true);
    EXPECT_EQ(flows.state(kSerial), State::Idle);
    EXPECT_FALSE(flows.actionsHeld(record));
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toString(), kSerial);
}

TEST_F(FlowTest, AnActionThatCannotStartLogsItsErrorWhole) {
    // The log is captured so the lines written by the failed starts can be read back.
    auto log = std::make_shared<CapturedLog>();
    ZVLogger::turnLogOn();
    ZVLogger::sharedInstance().addOutput(log);
    // With the package removed, the update cannot start and fails at once.
    ASSERT_TRUE(QFile::remove(fwDir + "/zorvalin_1_3_0.zff"));
    flows.startUpdate(makeDevice(kSerial), updater);
    EXPECT_EQ(flows.state(kSerial), State::Failed);
    flows.acknowledge(kSerial);

    // A flows object with no device manager: the erase fails at once.
    ZVDeviceActionFlows orphaned;  // no device manager
    orphaned.startErase(makeDevice(kSerial));
    EXPECT_EQ(orphaned.state(kSerial), State::Failed);
    const QStringList lines = log->take();
    // Outputs are removed before the checks, so nothing later writes into this capture.
    ZVLogger::sharedInstance().removeAllOutputs();
    // Each failed start logs one line with the error's domain and code: code 2 for the update,
    // code 3 for the erase.
    EXPECT_EQ(
        lines.filter("The firmware update did not start: Error Domain=com.drelmontlabs.deviceManager Code=2 ").size(),
        1)
        << lines.join("\n").toStdString();
    EXPECT_EQ(lines.filter("The erase did not start: Error Domain=com.drelmontlabs.deviceManager Code=3 ").size(), 1)
        << lines.join("\n").toStdString();
}

}  // namespace
