// The firmware update over TI's USB boot loader, on the simulator with shortened ticks: the whole road
// from the ROM BSL through the loaded RAM BSL to the restarted module, and each way it can fail.
#include "tests/firmware/UpdateTestSupport.h"

#include "zvapiusb/protocol/ZorvalinError.h"

#include "zvapiusb/firmware/BackgroundStages.h"
#include "zvapiusb/firmware/ZorvalinUSBDeviceFirmware.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>

using namespace zvapiusb;
using namespace updatetest;
using zvtest::BslSimulator;
using Bytes = std::vector<std::uint8_t>;

// One simulator behind a fake bus whose environment feeds the updater; shortened ticks keep each
// road fast.
class TiRoad : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        bus.follow(sim);
        updater = std::make_unique<ZorvalinFirmwareUpdate>(bus.environment(), fastTiming());
    }
    // The updater goes first, then the simulator loses its handler and transport.
    void TearDown() override {
        updater.reset();
        sim.setEventHandler(nullptr);
        sim.detach();
    }
    // A module already waiting in its boot loader (recovery): no command goes to it.
    ZorvalinFirmwareUpdate::Target recovery() const {
        // Only the location is set: the updater must find and take the module on the bus.
        ZorvalinFirmwareUpdate::Target t;
        t.locationID = std::int32_t(bsltest::kLocation);
        return t;
    }
    // False when the start is refused; otherwise whether the recorder saw a completion within the
    // wait.
    bool run(const ZorvalinFirmwareUpdate::Target &target, const std::string &package) {
        if (!updater->flashDevice(target, package, true, recorder))
            return false;
        return waitFor([this] { return recorder->done(); });
    }

    Files files;
    BslSimulator sim;
    FakeBootLoaderBus bus;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::unique_ptr<ZorvalinFirmwareUpdate> updater;
};

TEST_F(TiRoad, RecoversAModuleInItsBootLoaderAndCompletesOnTheMainThread) {
    tibsl::Password pw;
    pw.fill(0x42);
    sim.setPassword(pw);  // a programmed module: the first password erases it
    bus.plug(sim);
    ASSERT_TRUE(run(recovery(), files.package()));

    EXPECT_EQ(recorder->status, 0);
    EXPECT_EQ(recorder->completions, 1);
    EXPECT_TRUE(recorder->onMainThread);
    EXPECT_EQ(recorder->callsOffTheMainThread, 0) << "progress of the background stages too";
    // On this road progress runs as fractions from 0 to 1, unlike the own boot loader's 0, 99,
    // 100.
    const std::vector<float> expected = {0.0f, 0.05f, 0.2f, 0.25f, 0.35f, 0.4f, 0.45f, 0.5f, 0.9f, 0.95f, 1.0f};
    EXPECT_EQ(recorder->progress(), expected);
    for (const auto &[address, data] : zvfixtures::sampleMainBlocks())
        EXPECT_EQ(sim.read(address, std::size_t(data.size())), Bytes(data.begin(), data.end())) << address;
    // Reset by the final write, which is sent without an answer: it lands a little later.
    EXPECT_TRUE(waitFor([this] { return sim.mode() == BslSimulator::Mode::Application; }));
    // Once completed, the updater is idle and holds no temporary file path.
    EXPECT_FALSE(updater->started());
    EXPECT_EQ(updater->file(), "");
    EXPECT_TRUE(files.leftovers().isEmpty());
}

TEST_F(TiRoad, TheDeviceEntryPointRunsTheSharedUpdaterAndItReportsOnTheMainThread) {
    auto &shared = ZorvalinFirmwareUpdate::sharedInstance();
    // The shared instance gets this test's bus, which the last line takes away again.
    ZorvalinFirmwareUpdate::setSharedEnvironment(bus.environment());
    shared.setTiming(fastTiming());
    bus.plug(sim);
    const auto module = bus.list.front();
    ASSERT_TRUE(module->flashFirmware(files.package(), recorder));
    // While the first update runs, a second call through the device is refused at once.
    EXPECT_FALSE(module->flashFirmware(files.package(), std::make_shared<Recorder>())) << "one update at a time";
    ASSERT_TRUE(waitFor([this] { return recorder->done(); }));
    EXPECT_EQ(recorder->status, 0);
    EXPECT_EQ(recorder->callsOffTheMainThread, 0);
    EXPECT_FALSE(recorder->progress().empty());
    // An empty package path is rejected by throwing, not through the recorder.
    EXPECT_THROW((void)flashFirmware(module, "", false, recorder), std::invalid_argument);
    ZorvalinFirmwareUpdate::setSharedEnvironment({});  // the bus goes with this test
}

TEST_F(TiRoad, TheTemporaryTextIsPrivateWhileTheUpdateRuns) {
    ZorvalinFirmwareUpdate::Timing t = fastTiming();
    // Nothing is plugged, so after 5 ticks the search gives up with DeviceNotFound, leaving time
    // to look at the file first.
    t.romSearchTicks = 5;
    updater->setTiming(t);
    ASSERT_TRUE(updater->flashDevice(recovery(), files.package(), false, recorder));
    const std::string path = updater->file();
    ASSERT_FALSE(path.empty());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Exactly one temporary text exists during the run, and none once it completes.
    EXPECT_EQ(files.leftovers().size(), 1);
    ASSERT_TRUE(waitFor([this] { return recorder->done(); }));
    EXPECT_EQ(recorder->status, ZorvalinErrorFirmwareDeviceNotFound);
    EXPECT_TRUE(files.leftovers().isEmpty());
}

TEST_F(TiRoad, NoModuleAtTheRecordedLocationGivesDeviceNotFound) {
    ZorvalinFirmwareUpdate::Timing t = fastTiming();
    // The only module sits at another port; 10 ticks of search end the road.
    t.romSearchTicks = 10;
    updater->setTiming(t);
    bus.plug(sim, 0x22000000);  // another port
    ASSERT_TRUE(run(recovery(), files.package()));
    EXPECT_EQ(recorder->status, ZorvalinErrorFirmwareDeviceNotFound);
    // Nothing at all was sent to the module at the wrong location.
    EXPECT_EQ(sim.reportsReceived(), 0u);
    const auto lines = updater->recentLog();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Unwanted locating ID 0x22000000"), lines.end());
}

TEST_F(TiRoad, AListedNodeThatCannotBeOpenedFailsAtOnceWithItsOwnError) {
    // Each case pairs the error the node's access check returns with words the log must then
    // carry.
    struct Case {
        int access;
        const char *logged;
    } cases[] = {
        {EACCES, "no access to it. Install the udev rules (70-zvservices.rules)"},
        {ENOENT, "could not be opened: No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.access);
        ZorvalinFirmwareUpdate::Environment environment = bus.environment();
        // Only /dev/hidraw7 fails its access check, with the case's errno; every other node
        // passes.
        environment.nodeAccess = [&c](const std::string &node) { return node == "/dev/hidraw7" ? c.access : 0; };
        ZorvalinFirmwareUpdate::Timing t = fastTiming();
        t.romSearchTicks = 1000000;  // far beyond the test's patience: only finding the module ends the road
        // A new updater and recorder per case, so nothing carries over from the previous one.
        updater = std::make_unique<ZorvalinFirmwareUpdate>(environment, t);
        recorder = std::make_shared<Recorder>();
        bus.plugUnopenable(bsltest::kLocation, "/dev/hidraw7");
        ASSERT_TRUE(run(recovery(), files.package()));
        EXPECT_EQ(recorder->status, ZorvalinErrorFirmwareOpen);
        EXPECT_EQ(recorder->completions, 1);
        EXPECT_TRUE(files.leftovers().isEmpty());
        const auto lines = updater->recentLog();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&c](const std::string &line) {
            return line.find("/dev/hidraw7") != std::string::npos && line.find(c.logged) != std::string::npos;
        })) << lines.back();
    }
}

TEST_F(TiRoad, AModuleWhoseNodeIsStillBeingOpenedIsWaitedFor) {
    ZorvalinFirmwareUpdate::Environment environment = bus.environment();
    std::atomic<int> searches{0};
    // Wraps the listing to count how often the search looks at the bus.
    environment.hidZorvalins = [list = environment.hidZorvalins, &searches] {
        ++searches;
        return list();
    };
    updater = std::make_unique<ZorvalinFirmwareUpdate>(environment, fastTiming());
    std::promise<void> go;
    // The module is listed at once, but its node counts as open only once go is set.
    bus.plugOpening(sim, go.get_future().share());
    ASSERT_TRUE(updater->flashDevice(recovery(), files.package(), true, recorder));
    // The search looks at the listed module while its node is still being opened...
    ASSERT_TRUE(waitFor([&] { return searches >= 3; }));
    EXPECT_FALSE(recorder->done()) << "taken for a node that cannot be opened";
    go.set_value();
    // ...and takes it once it is open.
    ASSERT_TRUE(waitFor([this] { return recorder->done(); }));
    EXPECT_EQ(recorder->status, 0);
}

TEST_F(TiRoad, InjectedFailuresGiveTheirCodes) {
    // Each case arms one failure, then the whole recovery runs and must complete once with the
    // given status.
    struct Case {
        const char *name;
        std::function<void()> inject;
        std::int64_t status;
    } cases[] = {
        {"password refused",
         [this] {
             sim.setAnswerFilter([](const Bytes &c) {
                 // A command whose first byte is 0x11 gets these two fixed bytes instead of the
                 // simulator's answer; the case expects ZorvalinErrorFirmwareUnlock.
                 return c[0] == 0x11 ? std::optional<Bytes>(Bytes{0x3B, 0x05}) : std::nullopt;
             });
         },
         ZorvalinErrorFirmwareUnlock},
        {"RAM BSL missing", [] { ZorvalinHIDDevice::setRamBslPath("/nonexistent/ram_bsl.txt"); },
         ZorvalinErrorRamBslSend},
        {"CRC differs",
         [this] {
             sim.setAnswerFilter([](const Bytes &c) {
                 // A command whose first byte is 0x16 gets this fixed answer, which the case
                 // expects to end in ZorvalinErrorFirmwareCRC.
                 return c[0] == 0x16 ? std::optional<Bytes>(Bytes{0x3A, 0x00, 0x00}) : std::nullopt;
             });
         },
         ZorvalinErrorFirmwareCRC},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what earlier cases armed: real RAM BSL path, no filter, simulator back in its ROM
        // boot loader.
        ZorvalinHIDDevice::setRamBslPath(files.ramBsl);
        sim.setAnswerFilter(nullptr);
        sim.setMode(BslSimulator::Mode::RomBsl);
        c.inject();
        recorder = std::make_shared<Recorder>();
        bus.plug(sim);
        ASSERT_TRUE(run(recovery(), files.package()));
        EXPECT_EQ(recorder->status, c.status);
        ASSERT_TRUE(recorder->error);
        EXPECT_EQ(recorder->error->domain, kZorvalinDeviceErrorDomain);
        // The error must wrap the boot loader's own failure as its cause.
        ASSERT_TRUE(recorder->error->cause) << "the boot loader's own failure";
        // The description must name the module's location.
        EXPECT_NE(recorder->error->description().find("0x14200000"), std::string::npos)
            << recorder->error->description();
        EXPECT_EQ(recorder->completions, 1);
        EXPECT_TRUE(recorder->onMainThread);
        EXPECT_FALSE(updater->started());
        EXPECT_TRUE(files.leftovers().isEmpty());
    }
}

TEST_F(TiRoad, ARamBslThatKeepsRefusingThePasswordEndsAfterThreeCycles) {
    // The RAM boot loader keeps falling back when given the password, so each restart the updater
    // tries ends the same way.
    sim.setRamBslFallsBackOnPassword(true);
    bus.plug(sim);
    ASSERT_TRUE(run(recovery(), files.package()));
    EXPECT_EQ(recorder->status, ZorvalinErrorRamBslUnlock);
    EXPECT_EQ(recorder->completions, 1);
    EXPECT_TRUE(files.leftovers().isEmpty());
    const auto lines = updater->recentLog();
    // The log shows exactly three restart attempts before the road gives up with
    // ZorvalinErrorRamBslUnlock.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("We were expecting the RAM bsl->Trying restart")), 3);
}

TEST_F(TiRoad, ASecondStartIsRefusedAndLeavesTheRunningUpdateAlone) {
    ZorvalinFirmwareUpdate::Timing t = fastTiming();
    // No module is plugged, so 20 ticks keep the first update running while the second start is
    // tried, then end it with DeviceNotFound.
    t.romSearchTicks = 20;
    updater->setTiming(t);
    ASSERT_TRUE(updater->flashDevice(recovery(), files.package(), false, recorder));
    auto second = std::make_shared<Recorder>();
    const auto refused = updater->flashDevice(recovery(), files.package(), false, second);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ZvFirmwareErrorBusy);
    // The refused start leaves the first recorder as the delegate.
    EXPECT_EQ(updater->delegate(), recorder);
    ASSERT_TRUE(waitFor([this] { return recorder->done(); }));
    EXPECT_EQ(recorder->status, ZorvalinErrorFirmwareDeviceNotFound);
    // The second recorder heard nothing: neither progress nor completion.
    EXPECT_EQ(second->completions, 0);
    EXPECT_TRUE(second->progress().empty());
}

TEST_F(TiRoad, RefusedStartsCompleteNothing) {
    // A missing package file and a file that is not a package are refused by different codes,
    // before anything starts.
    const auto absent =
        updater->flashDevice(recovery(), files.dir.filePath("absent.zff").toStdString(), false, recorder);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().code, ZvFirmwareErrorPackageUnreadable);
    const auto bad = updater->flashDevice(recovery(), files.write("bad.zff", "not a package"), false, recorder);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, ZvFirmwareErrorPackageInvalid);
    EXPECT_FALSE(updater->started());
    EXPECT_EQ(updater->delegate(), nullptr);
    // Runs queued main-thread work so a completion posted by a refused start would be counted.
    QCoreApplication::processEvents();
    EXPECT_EQ(recorder->completions, 0);
}

TEST_F(TiRoad, ANormalModeModuleIsSentIntoItsBootLoaderAndARefusalCompletesWithItsStatus) {
    ZorvalinFirmwareUpdate::Target target = recovery();
    target.normalMode = true;
    target.fwRevision = "1.0.9";  // too old for its own boot loader: the TI road
    int enterCalls = 0;
    std::thread answering;
    // The enter-BSL command is accepted, but its answer, a timeout, arrives later on a thread of
    // its own.
    target.enterBSL = [&](ZorvalinFirmwareUpdate::Completion done) {
        ++enterCalls;
        answering = std::thread([done] { done(deviceError(ZorvalinErrorQueryTimeout, "Enter BSL")); });
        return true;
    };
    // The timeout from the answer becomes the update's status.
    ASSERT_TRUE(run(target, files.package("1.2.0")));
    // Joined only after the run, since the completion had to arrive on this thread first.
    answering.join();
    EXPECT_EQ(enterCalls, 1);
    EXPECT_EQ(recorder->status, ZorvalinErrorQueryTimeout);
    EXPECT_TRUE(files.leftovers().isEmpty());
}

TEST_F(TiRoad, DestroyingTheUpdaterDoesNotWaitForAStageInTheMiddleOfAnExchange) {
    // The boot loader holds its answer to the first password until the test lets it go.
    std::mutex m;
    std::condition_variable cv;
    bool holding = true, held = false;
    // Blocks the simulator's answering thread on the first 0x11 command until the test clears
    // holding; held tells the test it got there.
    sim.setAnswerFilter([&](const Bytes &c) -> std::optional<Bytes> {
        std::unique_lock lock(m);
        if (c[0] == 0x11 && holding) {
            held = true;
            cv.notify_all();
            cv.wait(lock, [&] { return !holding; });
        }
        return std::nullopt;
    });
    bus.plug(sim);
    ASSERT_TRUE(updater->flashDevice(recovery(), files.package(), false, recorder));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(m);
        return held;
    }));

    updater.reset();  // returns while the stage still waits for the answer
    // The stage still blocked in the exchange counts as the one stray.
    EXPECT_EQ(BackgroundStages::strays(), 1u);
    {
        std::lock_guard lock(m);
        holding = false;
        cv.notify_all();
    }
    // The stage sees it is no longer wanted and ends; nothing reaches the delegate any more.
    ASSERT_TRUE(waitFor([] { return BackgroundStages::strays() == 0; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(recorder->completions, 0);
    EXPECT_TRUE(files.leftovers().isEmpty());
    // The stage ended before any mass erase reached the boot loader.
    EXPECT_EQ(sim.massErases(), 0);
    // The filter captures locals of this test by reference, so it must go before they do.
    sim.setAnswerFilter(nullptr);
}
