// Choosing the road, and the road through the module's own boot loader, with the module's commands
// answered from other threads as the device object's query thread would.
#include "tests/firmware/UpdateTestSupport.h"

#include "zvapiusb/firmware/ZorvalinPartitionWriter.h"
#include "zvapiusb/protocol/ZorvalinError.h"

using namespace zvapiusb;
using namespace updatetest;

namespace {

// A normal-mode module whose commands answer on a thread of their own with the given statuses.
struct FakeModule {
    // Joined here because the answering threads are kept and each must end before its std::thread
    // is destroyed.
    ~FakeModule() {
        for (auto &t : answering)
            t.join();
    }
    void answerLater(ZorvalinFirmwareUpdate::Completion done, std::int64_t status) {
        // Calls done on a new thread with the status turned into a result, as a query thread
        // would.
        answering.emplace_back([done, status] { done(resultOfStatus(status, "a command of the fake module")); });
    }
    std::vector<std::thread> answering;
    std::string fwRevision = "1.1.0";
    std::int64_t writeStatus = 0;
    std::int64_t restartStatus = 0;
    bool acceptWrite = true;
    bool acceptRestart = true;
    int enterCalls = 0, writeCalls = 0, restartCalls = 0;
    std::string writtenPackage;

    ZorvalinFirmwareUpdate::Target target() {
        ZorvalinFirmwareUpdate::Target t;
        // A fixed location and normal mode; the revision decides which road the updater takes.
        t.locationID = 0x14200000;
        t.normalMode = true;
        t.fwRevision = fwRevision;
        // Counts the call and accepts, but never calls its completion: the TI road then ends only
        // through its short search.
        t.enterBSL = [this](ZorvalinFirmwareUpdate::Completion) {
            ++enterCalls;
            return true;
        };
        t.prepareFirmwareUpdate =
            [this](const std::string &path,
                   ZorvalinFirmwareUpdate::Completion done) -> ZvResult<std::shared_ptr<ZorvalinPartitionOperation>> {
            ++writeCalls;
            writtenPackage = path;
            // A refused write fails synchronously and never calls done.
            if (!acceptWrite)
                return deviceError(ZorvalinErrorDeviceNotConnected, "writing the fake module's partitions");
            answerLater(done, writeStatus);
            // The completion comes from the answering thread; the returned operation is just an
            // empty object.
            return std::make_shared<ZorvalinPartitionOperation>();
        };
        t.restart = [this](ZorvalinFirmwareUpdate::Completion done) {
            ++restartCalls;
            // A refused restart returns false and never calls done.
            if (!acceptRestart)
                return false;
            answerLater(done, restartStatus);
            return true;
        };
        return t;
    }
};

}  // namespace

class ZvBslRoad : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        ZorvalinFirmwareUpdate::Timing t = fastTiming();
        t.romSearchTicks = 3;  // the TI road ends quickly: no boot-loader module is listed
        // An empty environment lists no modules, so whatever takes the TI road ends through the
        // search.
        updater = std::make_unique<ZorvalinFirmwareUpdate>(ZorvalinFirmwareUpdate::Environment{}, t);
    }
    Files files;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::unique_ptr<ZorvalinFirmwareUpdate> updater;
};

// The own boot loader is used only when the module's and the package's revisions both qualify and
// the flag asks for it; otherwise the module is sent to TI's boot loader.
TEST_F(ZvBslRoad, TheRoadFollowsBothRevisionsAndTheForcingFlag) {
    struct Case {
        const char *module;
        const char *package;
        bool usingZvBSL;
        bool ownBootLoader;
    } cases[] = {
        {"1.0.9", "1.2.0", true, false}, {"1.1.0", "1.1.0", true, true},    {"1.1.0", "1.1.0", false, false},
        {"1.2.3", "1.0.9", true, false}, {"1.255.0", "1.2.0", true, false},  // 255 in a part reads as no version
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.module) + " / " + c.package);
        FakeModule module;
        module.fwRevision = c.module;
        module.restartStatus = 0;
        recorder = std::make_shared<Recorder>();
        ASSERT_TRUE(updater->flashDevice(module.target(), files.package(c.package), c.usingZvBSL, recorder));
        ASSERT_TRUE(waitFor([this] { return recorder->done(); }));
        // The write on the own road and the enter-BSL on the TI road rule each other out.
        EXPECT_EQ(module.writeCalls, c.ownBootLoader ? 1 : 0);
        EXPECT_EQ(module.enterCalls, c.ownBootLoader ? 0 : 1);
    }
}

TEST_F(ZvBslRoad, ReportsExactlyZeroNinetyNineAndHundredThenSuccess) {
    FakeModule module;
    const std::string package = files.package("1.1.0");
    ASSERT_TRUE(updater->flashDevice(module.target(), package, true, recorder));
    ASSERT_TRUE(waitFor([this] { return recorder->done(); }));
    EXPECT_EQ(recorder->status, 0);
    // Progress comes as exactly these three values, in percent.
    EXPECT_EQ(recorder->progress(), (std::vector<float>{0.0f, 99.0f, 100.0f}));
    EXPECT_EQ(recorder->callsOffTheMainThread, 0);
    // The module is handed the package path itself, not a temporary copy.
    EXPECT_EQ(module.writtenPackage, package);
    EXPECT_EQ(module.restartCalls, 1);
    EXPECT_FALSE(updater->started());
    EXPECT_TRUE(files.leftovers().isEmpty());
}

TEST_F(ZvBslRoad, FailuresPassTheirStatusOrGiveUploadFailed) {
    struct Case {
        const char *name;
        std::function<void(FakeModule &)> setup;
        std::int64_t status;
        int restarts;
    } cases[] = {
        {"write fails", [](FakeModule &m) { m.writeStatus = ZorvalinErrorPartitionAccess; },
         ZorvalinErrorPartitionAccess, 0},
        {"restart not sent", [](FakeModule &m) { m.acceptRestart = false; }, ZorvalinErrorFirmwareUploadFailed, 1},
        {"restart refused", [](FakeModule &m) { m.restartStatus = ZorvalinErrorQueryTimeout; },
         ZorvalinErrorQueryTimeout, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeModule module;
        c.setup(module);
        recorder = std::make_shared<Recorder>();
        ASSERT_TRUE(updater->flashDevice(module.target(), files.package("1.1.0"), true, recorder));
        ASSERT_TRUE(waitFor([this] { return recorder->done(); }));
        EXPECT_EQ(recorder->status, c.status);
        ASSERT_TRUE(recorder->error);
        EXPECT_EQ(recorder->error->domain, kZorvalinDeviceErrorDomain);
        EXPECT_FALSE(recorder->error->context.empty()) << "what failed";
        EXPECT_EQ(recorder->completions, 1);
        EXPECT_EQ(module.restartCalls, c.restarts);
        // The module's answers come on threads of their own; the delegate hears all on the main thread.
        EXPECT_EQ(recorder->callsOffTheMainThread, 0);
    }
}

TEST_F(ZvBslRoad, ARefusedWriteStartsNothing) {
    FakeModule module;
    module.acceptWrite = false;
    // The refusal comes back from flashDevice itself: nothing starts, no delegate is kept, and
    // nothing is reported later.
    EXPECT_FALSE(updater->flashDevice(module.target(), files.package("1.1.0"), true, recorder));
    EXPECT_FALSE(updater->started());
    EXPECT_EQ(updater->delegate(), nullptr);
    QCoreApplication::processEvents();
    EXPECT_EQ(recorder->completions, 0);
    EXPECT_TRUE(recorder->progress().empty());
}
