// Writing firmware for the module's own boot loader through ZorvalinCDCDevice and the module emulator.
#include "tests/support/emulator/EmulatorPartitionStore.h"
#include "tests/support/emulator/ModuleEmulator.h"
#include "tests/support/fixtures/FirmwareFixtures.h"
#include "zvapiusb/device/ZorvalinCDCDevice.h"
#include "zvapiusb/firmware/ZorvalinCDCPartitionChannel.h"
#include "zvapiusb/firmware/ZorvalinFirmwareFile.h"
#include "zvapiusb/firmware/ZorvalinUSBDeviceFirmware.h"
#include "zvapiusb/firmware/ZvCrypto.h"
#include "zvapiusb/firmware/ZvFirmwareError.h"

#include "tests/firmware/MainThreadSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <future>
#include <mutex>
#include <optional>
#include <thread>

using namespace zvapiusb;
using namespace zvtest;
using namespace std::chrono_literals;

namespace {

QByteArray qb(const std::vector<uint8_t> &v) {
    // The vector's bytes are copied into a new QByteArray, so the result does not depend on the
    // vector afterwards.
    return QByteArray(reinterpret_cast<const char *>(v.data()), qsizetype(v.size()));
}

// This fixture holds one emulated module, its partition store and a device connected over the
// emulator's port, plus a temporary directory for package files.
struct Module {
    ModuleEmulator emu;
    std::shared_ptr<PartitionStore> store;
    std::shared_ptr<ZorvalinCDCDevice> device;
    QTemporaryDir dir;
    // The worker id is written on the device's query thread and read on the test thread, so both
    // sides take this mutex.
    std::mutex workerMutex;
    std::thread::id worker;  // the device's query thread

    std::thread::id queryThread() {
        std::lock_guard lock(workerMutex);
        return worker;
    }
    // This is set by prepare()'s callback to record whether the result arrived on the main thread.
    bool preparedOnMainThread = false;

    explicit Module(const std::string &model = "ZV-M1", std::vector<uint8_t> bsl = {1, 0, 0}) {
        updatetest::app();  // the writer answers on the main thread
        emu.withState([&](EmulatedModuleState &s) {
            // The identity text and boot-loader info bytes are put into the emulator before it
            // starts, so the first identification reports them.
            s.info = model + ",ZV0000000000000042,2.1,3.4.5,0123456789AB";
            std::copy(bsl.begin(), bsl.end(), s.zvBslInfo.begin());
        });
        store = partitionStoreOf(emu);
        // If the emulator does not start, device stays null, and every test checks for that first.
        if (!emu.start())
            return;
        DiscoveredModule m;
        m.nodePath = emu.path();
        m.key = emu.path();
        std::promise<void> identified;
        ZorvalinCDCDevice::Options options;
        // The identity observer fulfils the promise that the constructor waits on below.
        options.identityObserver = [&identified](const auto &, const auto &) { identified.set_value(); };
        // Each query records the thread it ran on, so the last test can compare callback threads
        // against it.
        options.queryObserver = [this](const ZorvalinUSBQuery &) {
            std::lock_guard lock(workerMutex);
            worker = std::this_thread::get_id();
        };
        device = ZorvalinCDCDevice::ZorvalinCDCDeviceWithCDCDevice(cdcDevice::cdcDeviceWithModule(m), options);
        // The constructor waits up to 10 seconds for the first identity report, so tests start
        // with an identified device.
        identified.get_future().wait_for(10s);
    }
    ~Module() {
        if (device) {
            // The destructor body runs before any member is destroyed, so the emulator is still
            // serving while the device terminates and closes.
            device->terminate();
            device->waitUntilClosed(5s);
        }
    }

    // Each call writes to the same fw.zff path, replacing the previous package.
    QString save(const QByteArray &zff) {
        const QString path = dir.filePath("fw.zff");
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(zff);
        return path;
    }

    // Runs the prepare operation to its end; its status (1: refused, 2: no answer in time).
    int prepare(const QByteArray &zff) {
        std::optional<int64_t> status;
        // A false result means the operation refused to start, and no callback will come.
        if (!ZorvalinCDCPartitionChannel::prepareFirmwareUpdate(
                device, save(zff).toStdString(),
                [&](const ZvResult<void> &r) {
                    status = statusOf(r);
                    preparedOnMainThread = updatetest::onTheMainThread();
                },
                2s))
            return 1;
        // The test waits up to 60 seconds for the callback; 0 is taken as success by the tests
        // below.
        return zvtest::waitFor([&] { return status.has_value(); }, 60s) ? int(*status) : 2;
    }

    std::shared_ptr<ZorvalinFWPartitionInformation> descriptor(int n) const {
        // Page n of partition 4 holds the descriptor of partition n.
        return zvfixtures::firmwareDescriptor(qb(store->page(4, uint32_t(n))));
    }
};

}  // namespace

TEST(EmulatorWriter, PreparesPartitionOneWithDescriptorAndFlag) {
    Module m;
    ASSERT_TRUE(m.device);
    const QByteArray zff = zvfixtures::samplePackage("1.0.7");
    ASSERT_EQ(m.prepare(zff), 0);
    EXPECT_TRUE(m.preparedOnMainThread);
    auto pkg = *ZorvalinFirmwareFile::zffWithFile(zff);
    const QByteArray bin = *pkg.bin();
    // The partition holds the scrambled image, and only its first bin.size() bytes are compared,
    // because the partition may be longer than the image.
    const QByteArray scrambled = ZorvalinFirmwareFile::encodeData(bin);
    EXPECT_EQ(qb(m.store->contents(1)).left(bin.size()), scrambled);
    const auto d = m.descriptor(1);
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->pending());
    // The main image is 114688 bytes (0x1C000), which is exactly 224 pages of 512 bytes, and it
    // starts at address 0x8400.
    EXPECT_EQ(d->dataLength(), 114688u);
    EXPECT_EQ(d->dataFullPage(), 224u);
    EXPECT_EQ(d->dataAddr(), 0x8400u);
    EXPECT_EQ(d->dataRevision(), "1.0.7");
    // The encoded digest covers the scrambled bytes as stored, and the decoded digest covers the
    // plain image.
    EXPECT_EQ(d->dataEncodedMD5(), zvcrypto::md5Sum(scrambled));
    EXPECT_EQ(d->dataDecodedMD5(), zvcrypto::md5Sum(bin));
    EXPECT_EQ(m.store->flagByte(), 0x01);
}

TEST(EmulatorWriter, SecondImageForModulesThatNeedIt) {
    // This model, with boot-loader info 2.0.0 and a package that carries the second image, makes
    // the writer also fill partition 3.
    Module m("ZVPRIME", {2, 0, 0});
    ASSERT_TRUE(m.device);
    const QByteArray zff = zvfixtures::samplePackage("1.1.0", true);
    ASSERT_EQ(m.prepare(zff), 0);
    auto pkg = *ZorvalinFirmwareFile::zffWithFile(zff);
    const QByteArray cy = *pkg.cybin();
    EXPECT_EQ(qb(m.store->contents(3)).left(cy.size()), ZorvalinFirmwareFile::encodeData(cy));
    EXPECT_FALSE(m.descriptor(3)->pending());
    EXPECT_EQ(m.descriptor(3)->dataAddr(), 512u);
    // When the second image is written, the flag byte is 0x31 instead of the 0x01 written for the
    // main image alone.
    EXPECT_EQ(m.store->flagByte(), 0x31);
}

// In each case the fault's status must reach the caller, the descriptor must stay pending and no
// flag byte must be written.
TEST(EmulatorWriter, FailuresLeaveTheDescriptorPending) {
    struct Case {
        const char *name;
        std::function<void(Module &)> fault;
        int status;
    };
    const Case cases[] = {
        {"error reply on page 37", [](Module &m) { m.store->failWriteOnPage(1, 37, -323); }, -323},
        {"bad read-back", [](Module &m) { m.store->corruptReadBack(1); }, -1},
        {"unplugged while writing",
         [](Module &m) {
             // The unplug is scheduled 400 queries after the current count, so it happens during
             // the write, and every later query is answered with an unplug.
             const auto at = m.emu.receivedCount() + 400;
             m.emu.setPlanner([at](const EmulatedQuery &, int index) {
                 ReplyPlan p;
                 p.unplug = std::size_t(index) >= at;
                 return p;
             });
         },
         -4098},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh module per case keeps one case's fault from affecting the next.
        Module m;
        ASSERT_TRUE(m.device);
        c.fault(m);
        EXPECT_EQ(m.prepare(zvfixtures::samplePackage("1.0.7")), c.status);
        const auto d = m.descriptor(1);
        ASSERT_TRUE(d);
        EXPECT_TRUE(d->pending());
        EXPECT_FALSE(m.store->flagByte().has_value());
    }
}

TEST(EmulatorWriter, FirmwareUpdateTargetWritesThroughThePartitionWriter) {
    Module m;
    ASSERT_TRUE(m.device);
    const auto target = firmwareUpdateTarget(m.device);
    ASSERT_TRUE(target.prepareFirmwareUpdate);
    // A package path that does not exist is refused at once by returning false, before any command
    // is sent.
    EXPECT_FALSE(
        target.prepareFirmwareUpdate(m.dir.filePath("missing.zff").toStdString(), [](const ZvResult<void> &) {}));
    // The Answer helper captures the result and whether it arrived on the main thread.
    updatetest::Answer<ZvResult<void>> done;
    ASSERT_TRUE(
        target.prepareFirmwareUpdate(m.save(zvfixtures::samplePackage("1.1.0")).toStdString(), done.callback()));
    ASSERT_TRUE(done.wait(60s));
    EXPECT_TRUE(*done.result);
    EXPECT_TRUE(done.onMainThread);
    EXPECT_EQ(m.store->flagByte(), 0x01);
    // The revision from the 1.1.0 package is found in partition 1's descriptor after the write.
    EXPECT_EQ(m.descriptor(1)->dataRevision(), "1.1.0");
}

TEST(EmulatorWriter, ACancelledWriteSendsNoFurtherCommandAndAnswersNobody) {
    Module m;
    ASSERT_TRUE(m.device);
    // Replies slow down from the 300th query on, so the write is surely running when it is cancelled.
    const std::size_t slowFrom = m.emu.receivedCount() + 300;
    // From query slowFrom on, each reply is delayed by 20 ms.
    m.emu.setPlanner([slowFrom](const EmulatedQuery &, int index) {
        ReplyPlan p;
        if (std::size_t(index) >= slowFrom)
            p.delay = 20ms;
        return p;
    });
    bool answered = false;
    const auto write = ZorvalinCDCPartitionChannel::prepareFirmwareUpdate(
        m.device, m.save(zvfixtures::samplePackage("1.0.7")).toStdString(),
        [&](const ZvResult<void> &) { answered = true; }, 2s);
    ASSERT_TRUE(write);
    // Waiting until a slowed query has arrived makes sure the cancel lands in the middle of the
    // write.
    ASSERT_TRUE(m.emu.waitForQueries(slowFrom + 1, 10s));
    (*write)->cancel();
    // The count of running operations covers all writers, so reaching zero means this write has
    // ended.
    ASSERT_TRUE(zvtest::waitFor([] { return ZorvalinPartitionWriter::runningOperations() == 0; }));
    const std::size_t sent = m.emu.receivedCount();
    // Processing pending events lets any queued callback run, so a missing answer cannot be
    // explained by an event that has not been delivered yet.
    QCoreApplication::processEvents();
    EXPECT_FALSE(answered);
    // If any command arrived in the following 100 ms, the cancelled operation would still be
    // talking to the module.
    EXPECT_FALSE(m.emu.waitForQueries(sent + 1, 100ms)) << "nothing sent after the operation ended";
    EXPECT_TRUE(m.descriptor(1)->pending());
    EXPECT_FALSE(m.store->flagByte().has_value());
}

TEST(EmulatorWriter, PartitionCommandsAndTheTargetsCommandsAnswerOnTheQueryThread) {
    Module m;
    ASSERT_TRUE(m.device);
    // The helper sends one command whose callback records its thread; it returns a default id if
    // the send is refused or no answer comes within 10 seconds.
    auto threadOf = [](std::function<bool(std::function<void()>)> send) {
        std::promise<std::thread::id> answered;
        if (!send([&answered] { answered.set_value(std::this_thread::get_id()); }))
            return std::thread::id();
        auto f = answered.get_future();
        return f.wait_for(10s) == std::future_status::ready ? f.get() : std::thread::id();
    };
    ZorvalinCDCPartitionChannel channel(m.device);
    const auto target = firmwareUpdateTarget(m.device);
    struct Case {
        const char *name;
        std::function<bool(std::function<void()>)> send;
    } cases[] = {
        {"partition command",
         [&](std::function<void()> done) {
             // Opening partition 0xFF is what the emulator treats as closing, so this command
             // succeeds whatever state the module is in.
             return channel.sendPartitionCommand(PartitionCommand::Open, QByteArray(1, char(0xFF)),
                                                 [done](int, const QByteArray &) { done(); });
         }},
        {"flag",
         [&](std::function<void()> done) {
             return channel.sendPartitionCommand(PartitionCommand::Flag, QByteArray(1, 1),
                                                 [done](int, const QByteArray &) { done(); });
         }},
        {"restart",
         [&](std::function<void()> done) { return target.restart([done](const ZvResult<void> &) { done(); }); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto answeredOn = threadOf(c.send);
        EXPECT_NE(answeredOn, std::thread::id()) << "answered";
        // These answers come on the device's query thread, unlike prepareFirmwareUpdate, whose
        // result arrives on the main thread.
        EXPECT_EQ(answeredOn, m.queryThread());
    }
}
