// End to end: a module in normal mode (the emulator) is sent into TI's boot loader, re-enumerates as
// the boot-loader simulator at the same location id, takes the RAM BSL and the firmware, resets, and
// comes back in normal mode; everything goes through the registry and the shared discovery source.
#include "zvapiusb/firmware/ZorvalinHIDBootLoaderSupport.h"
#include "zvapiusb/firmware/ZorvalinPartitionWriter.h"
#include "zvapiusb/firmware/ZorvalinUSBDeviceFirmware.h"
#include "zvapiusb/protocol/ZorvalinError.h"

#include "tests/firmware/E2eTestSupport.h"
#include "tests/firmware/UpdateTestSupport.h"
#include "tests/support/emulator/EmulatorPartitionStore.h"
#include "tests/support/emulator/ModuleEmulator.h"

using namespace zvapiusb;
using namespace e2etest;
using namespace updatetest;
using zvtest::BslSimulator;
using zvtest::EmulatedModuleState;
using zvtest::EmulatedQuery;
using zvtest::EmulatedReply;
using zvtest::ModuleEmulator;

namespace {
// Location id shared by the normal-mode module and every boot-loader appearance plugged on the
// fake bus, so each re-enumeration lands at the same place; the first test checks the module comes
// back at it.
constexpr std::uint32_t kPort = 0x03140000;
}

// Wires one registry, with a fake discovery source, to two emulators and the boot-loader
// simulator: first plays the module before the update, second the module after the reset, and the
// simulator every boot-loader appearance in between.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        auto discovery = std::make_unique<zvtest::FakeModuleDiscovery>();
        // The raw pointer is taken before the move, since discovery is empty afterwards; from here
        // on the registry owns the bus.
        bus = discovery.get();
        registry = std::make_unique<ZorvalinUSBDeviceManager>(std::move(discovery));
        auto support = ZorvalinHIDBootLoaderSupport::create();
        // Whatever module the boot-loader support opens, it gets a fresh socket transport attached
        // to the one simulator, so every bsl-N appearance talks to the same boot loader.
        support->manager()->setOpener([this](const DiscoveredModule &) {
            return makeSocketHidTransport(sim.attach(), {0, 64, 64});
        });
        registry->setBootLoaderSupport(support);
        registry->start();
        // The updater sees modules only through the registry: its HID listing for the search, and
        // registerBSL for the boot loader it takes.
        updater = std::make_unique<ZorvalinFirmwareUpdate>(
            ZorvalinFirmwareUpdate::Environment{
                [this] { return registry->hidZorvalins(); },
                [this](const std::shared_ptr<ZorvalinHIDDevice> &d) { registry->registerBSL(d); }},
            fastTiming());

        // The simulator's re-enumerations and its reset, as the bus sees them.
        sim.setEventHandler([this](BslSimulator::Event e) {
            // Every event first removes the appearance listed now, keyed by the current counter,
            // before anything new is plugged.
            unplugLater(bus, bootLoader(currentBootLoaderKey()).key);
            if (e == BslSimulator::Event::RamBslStarted || e == BslSimulator::Event::RomBslRestarted) {
                // A new key (bsl-N+1) makes the bus see a new device, as a real re-enumeration
                // would.
                plugLater(bus, bootLoader(nextBootLoaderKey()));
            } else {
                // Any other event is taken as the reset: the module returns in normal mode, now
                // served by the second emulator at the same location id.
                restarted = true;
                plugLater(bus, zvtest::FakeModuleDiscovery::normalModule(second.path(), kPort));
            }
        });
        ASSERT_TRUE(first.start());
        ASSERT_TRUE(second.start());
        // "Enter BSL" is answered, then the module leaves the bus and comes back in TI's boot loader.
        first.setHandler('F', [this](ModuleEmulator &, EmulatedModuleState &, const EmulatedQuery &) {
            enterBslSeen = true;
            // The unplug runs on its own thread after a pause so the empty reply to 'F' goes out
            // before the module leaves; TearDown joins this thread.
            unplugger = std::thread([this] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                first.unplug();
                // Normal module out, first boot-loader appearance in: the counter goes from 0 to
                // 1, giving key bsl-1.
                unplugLater(bus, zvtest::FakeModuleDiscovery::normalModule(first.path(), kPort).key);
                plugLater(bus, bootLoader(nextBootLoaderKey()));
            });
            return EmulatedReply::empty();
        });
        bus->plug(zvtest::FakeModuleDiscovery::normalModule(first.path(), kPort));
        // Each test starts with exactly one normal-mode module listed by the registry.
        ASSERT_TRUE(waitFor([this] { return registry->cdcZorvalins().size() == 1; }));
    }
    // Order matters: the unplugger is joined first, the updater goes before the registry its
    // lambdas use, and the simulator's handler is cleared before the registry, which owns the bus
    // that handler plugs into, is destroyed.
    void TearDown() override {
        if (unplugger.joinable())
            unplugger.join();
        updater.reset();
        sim.setEventHandler(nullptr);
        registry.reset();
    }
    static zvapiusb::DiscoveredModule bootLoader(const std::string &node) {
        return zvtest::FakeModuleDiscovery::bootLoaderModule(node, kPort);
    }
    // Key of the appearance listed now, e.g. "bsl-2" after two appearances; the mutex is needed
    // because the simulator's thread and the unplugger both call these.
    std::string currentBootLoaderKey() {
        std::lock_guard lock(keyMutex);
        return "bsl-" + std::to_string(appearances);
    }
    // Advances the counter and returns the new key: with appearances at 1 it returns "bsl-2" and
    // leaves the counter at 2.
    std::string nextBootLoaderKey() {
        std::lock_guard lock(keyMutex);
        return "bsl-" + std::to_string(++appearances);
    }

    Files files;
    BslSimulator sim;
    ModuleEmulator first, second;
    zvtest::FakeModuleDiscovery *bus = nullptr;  // owned by the registry
    std::unique_ptr<ZorvalinUSBDeviceManager> registry;
    std::unique_ptr<ZorvalinFirmwareUpdate> updater;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::thread unplugger;
    std::mutex keyMutex;
    int appearances = 0;
    // Set from the emulator's and simulator's threads, read by the test thread.
    std::atomic<bool> enterBslSeen{false}, restarted{false};
};

TEST_F(EndToEnd, TiRoadWithReEnumerationCompletesOnTheMainThreadAndTheModuleComesBack) {
    const auto module = registry->cdcZorvalins()[0];
    // False asks for the TI road, even though the module's revision might allow its own boot
    // loader.
    ASSERT_TRUE(updater->flashDevice(firmwareUpdateTarget(module), files.package("1.2.0"), false, recorder));
    ASSERT_TRUE(waitFor([this] { return recorder->done(); }));
    EXPECT_EQ(recorder->status, 0);
    EXPECT_TRUE(recorder->onMainThread);
    EXPECT_EQ(recorder->callsOffTheMainThread, 0);
    EXPECT_TRUE(enterBslSeen);
    // The simulator reports its reset on its own thread, which may come after the completion.
    EXPECT_TRUE(waitFor([this] { return restarted.load(); }));
    // The simulator's memory must hold every sample main block byte for byte.
    for (const auto &[address, data] : zvfixtures::sampleMainBlocks())
        EXPECT_EQ(sim.read(address, std::size_t(data.size())), std::vector<std::uint8_t>(data.begin(), data.end()));
    EXPECT_TRUE(files.leftovers().isEmpty());
    // Back in normal mode at the same port, and no boot-loader module left listed.
    ASSERT_TRUE(waitFor([this] {
        const auto cdc = registry->cdcZorvalins();
        return cdc.size() == 1 && std::uint32_t(cdc[0]->locationID()) == kPort && registry->hidZorvalins().empty();
    }));
}

TEST_F(EndToEnd, ACorruptedFlashFailsVerification) {
    // Every command whose first byte is 0x16 gets these three fixed bytes instead of the
    // simulator's own answer; the test expects that to end in ZorvalinErrorFirmwareCRC.
    sim.setAnswerFilter([](const std::vector<std::uint8_t> &c) {
        return c[0] == 0x16 ? std::optional<std::vector<std::uint8_t>>({0x3A, 0x12, 0x34}) : std::nullopt;
    });
    const auto module = registry->cdcZorvalins()[0];
    ASSERT_TRUE(updater->flashDevice(firmwareUpdateTarget(module), files.package("1.2.0"), false, recorder));
    ASSERT_TRUE(waitFor([this] { return recorder->done(); }));
    EXPECT_EQ(recorder->status, ZorvalinErrorFirmwareCRC);
    EXPECT_TRUE(files.leftovers().isEmpty());
}

TEST_F(EndToEnd, OwnBootLoaderRoadReportsZeroNinetyNineHundredAndCompletes) {
    const auto module = registry->cdcZorvalins()[0];
    // Precondition: the road is chosen from the module's revision, so it must convert to at least
    // 0x010100 or this test would exercise the TI road instead.
    ASSERT_GE(ZorvalinPartitionWriter::_fwIntegerFromVersion(
                  QString::fromStdString(module->deviceInformations()->fwRevision())),
              0x010100);
    // True selects the module's own boot loader; its write of the whole package can take long,
    // hence the 60 s wait.
    ASSERT_TRUE(updater->flashDevice(firmwareUpdateTarget(module), files.package("1.1.0"), true, recorder));
    ASSERT_TRUE(waitFor([this] { return recorder->done(); }, std::chrono::seconds(60)));
    EXPECT_EQ(recorder->status, 0);
    EXPECT_EQ(recorder->progress(), (std::vector<float>{0.0f, 99.0f, 100.0f}));
    EXPECT_EQ(recorder->callsOffTheMainThread, 0);
    EXPECT_FALSE(enterBslSeen);
    const auto queries = first.receivedQueries();
    // A '<' query, which the last test treats as the restart, must have reached the module.
    EXPECT_TRUE(std::any_of(queries.begin(), queries.end(), [](const EmulatedQuery &q) { return q.letter == '<'; }));
    EXPECT_TRUE(files.leftovers().isEmpty());
}

TEST_F(EndToEnd, DestroyingTheUpdaterInTheMiddleOfTheOwnBootLoaderWriteCancelsIt) {
    const auto store = zvtest::partitionStoreOf(first);
    // The first 300 queries of the update answer at once and every later one 20 ms late, so the
    // write is surely still running when the updater goes.
    const std::size_t slowFrom = first.receivedCount() + 300;
    first.setPlanner([slowFrom](const EmulatedQuery &, int index) {
        zvtest::ReplyPlan p;
        if (std::size_t(index) >= slowFrom)
            p.delay = std::chrono::milliseconds(20);
        return p;
    });
    const auto module = registry->cdcZorvalins()[0];
    ASSERT_TRUE(updater->flashDevice(firmwareUpdateTarget(module), files.package("1.1.0"), true, recorder));
    // At least one slowed query has arrived, so the write is under way.
    ASSERT_TRUE(first.waitForQueries(slowFrom + 1, std::chrono::seconds(10)));

    updater.reset();
    ASSERT_TRUE(waitFor([] { return ZorvalinPartitionWriter::runningOperations() == 0; }));
    // Delivers anything already queued for the main thread, so a late completion would show up in
    // the count.
    QCoreApplication::processEvents();
    EXPECT_EQ(recorder->completions, 0);
    // The partition store never received its flag byte: the write did not finish.
    EXPECT_FALSE(store->flagByte().has_value());
    const auto queries = first.receivedQueries();
    EXPECT_FALSE(std::any_of(queries.begin(), queries.end(), [](const EmulatedQuery &q) { return q.letter == '<'; }))
        << "no restart";
}
