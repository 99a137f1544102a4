// The registry over a fake discovery source and emulated modules: identity before listing,
// unplug races, two modules, boot-loader appearances through the support interface.

#include "tests/device/DeviceTestSupport.h"
#include "tests/support/emulator/FakeModuleDiscovery.h"

#include "zvapiusb/device/ZorvalinUSBDeviceManager.h"
#include "zvapiusb/firmware/ZorvalinHIDBootLoaderSupport.h"
#include "zvapiusb/firmware/ZorvalinHIDDevice.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

using namespace zvapiusb;
using namespace zvtest;

namespace {

// Tests of a ZorvalinUSBDeviceManager that discovers emulated modules through a
// FakeModuleDiscovery, checking what it lists, what it drops and what it leaves running after it
// ends. Registry builds the manager with 200 ms query time-outs, keeps a pointer to the fake
// source it hands over, and starts it. Tests then plug and unplug modules through that pointer and
// read the lists back. A CDC-list observer, registered before start(), records under one mutex how
// often the list changed and how long it last was, so tests can wait on a length or assert that
// nothing was ever listed.
struct Registry {
    // Taken before the source is moved into the manager; tests plug and unplug through it.
    FakeModuleDiscovery *fake = nullptr;
    std::unique_ptr<ZorvalinUSBDeviceManager> registry;
    std::mutex mutex;
    std::condition_variable cv;
    // Both fields are written by the observer and read under mutex: the number of CDC list
    // changes, and the size of the last list seen.
    int cdcChanges = 0;
    std::size_t listedCount = 0;

    Registry() {
        auto source = std::make_unique<FakeModuleDiscovery>();
        fake = source.get();
        ZorvalinUSBDeviceManager::Config config;
        config.deviceOptions.timeoutPolicy = shortTimeouts(200ms);
        registry = std::make_unique<ZorvalinUSBDeviceManager>(std::move(source), config);
        // The first callback watches the CDC list; the second slot, for boot-loader devices, is
        // left null.
        registry->setupKVOObserver({[this](const auto &list) {
                                        std::lock_guard lock(mutex);
                                        ++cdcChanges;
                                        listedCount = list.size();
                                        cv.notify_all();
                                    },
                                    nullptr});
        registry->start();
    }
    int changes() {
        std::lock_guard lock(mutex);
        return cdcChanges;
    }
    bool waitListed(std::size_t n) {
        // Compares against the length of the last list only, not the number of changes; returns
        // false if that length is not n within 3 s.
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 3s, [&] { return listedCount == n; });
    }
};

// The module answers its Info query with an error: its identity fails.
void failIdentity(ModuleEmulator &module) {
    // Only Info queries ('I') get error 0x0100; every other query is answered normally, and the
    // packet index is ignored.
    module.setPlanner([](const EmulatedQuery &q, int) {
        ReplyPlan plan;
        if (q.letter == 'I')
            plan.errorCode = 0x0100;
        return plan;
    });
}

std::vector<int32_t> locations(const std::vector<std::shared_ptr<ZorvalinCDCDevice>> &list) {
    // Location IDs in the list's own order.
    std::vector<int32_t> out;
    for (const auto &d : list)
        out.push_back(d->locationID());
    return out;
}

}  // namespace

TEST(Registry, TwoModulesListedAndOnlyTheUnpluggedOneRemoved) {
    ModuleEmulator a, b;
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    Registry r;
    r.fake->plug(FakeModuleDiscovery::normalModule(a.path(), 0x14100000));
    r.fake->plug(FakeModuleDiscovery::normalModule(b.path(), 0x14200000));
    ASSERT_TRUE(r.waitListed(2));
    auto listed = r.registry->cdcZorvalins();
    // A listed device already carries its identity.
    EXPECT_TRUE(listed[0]->deviceInformations().has_value());

    // The fake source names each module "fake " followed by its path; unplug returns false for an
    // unknown name.
    ASSERT_TRUE(r.fake->unplug("fake " + a.path()));
    auto left = r.registry->cdcZorvalins();
    EXPECT_EQ(locations(left), std::vector<int32_t>{0x14200000});
    // The removed device is closed; the remaining one still answers.
    auto removed = listed[0]->locationID() == 0x14100000 ? listed[0] : listed[1];
    EXPECT_FALSE(removed->connected());
    Answers<> answers;
    ASSERT_TRUE(left[0]->identifyAndNotify(answers.callback()));
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_EQ(answers.at(0).status, 0);
    // After terminate the list is empty and both devices, removed or not, close within 2 s.
    r.registry->terminate();
    EXPECT_TRUE(r.registry->cdcZorvalins().empty());
    EXPECT_TRUE(removed->waitUntilClosed(2000ms));
    EXPECT_TRUE(left[0]->waitUntilClosed(2000ms));
}

// The threads of this process named so.
std::size_t threadsNamed(const QByteArray &name) {
    std::size_t n = 0;
    // Reads each thread's name from /proc/self/task/<id>/comm, so this works only on Linux;
    // trimmed() strips the trailing newline.
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name)
            ++n;
    }
    return n;
}

// A module whose identity fails is never listed, and its unplug changes nothing. What the registry
// made ends with it: the device object it dropped, its module unplugged or still plugged in, has
// its port closed and its worker joined before the registry's end returns.
TEST(Registry, FailedIdentityIsNeverListedItsUnplugChangesNothingAndItsDeviceEndsWithTheRegistry) {
    // Runs once with the module unplugged before the registry ends and once with it still plugged
    // in.
    for (const bool unplugged : {true, false}) {
        SCOPED_TRACE(unplugged ? "unplugged" : "still plugged in when the registry ends");
        ModuleEmulator a;
        ASSERT_TRUE(a.start());
        failIdentity(a);
        {
            Registry r;
            r.fake->plug(FakeModuleDiscovery::normalModule(a.path(), 0x14100000));
            // Three queries and 50 ms more give the failing identity time to be handled before the
            // empty list is checked.
            ASSERT_TRUE(a.waitForQueries(3));
            std::this_thread::sleep_for(50ms);
            EXPECT_TRUE(r.registry->cdcZorvalins().empty());
            if (unplugged) {
                ASSERT_TRUE(r.fake->unplug("fake " + a.path()));
                EXPECT_TRUE(r.registry->cdcZorvalins().empty());
            } else {
                // While still plugged in, the dropped device's worker thread still exists: exactly
                // one.
                EXPECT_EQ(threadsNamed("zv.cdc.execute"), 1u);
            }
            EXPECT_EQ(r.changes(), 0);
        }
        // The Registry left scope at the block's end, so by now no worker thread of that name
        // remains.
        EXPECT_EQ(threadsNamed("zv.cdc.execute"), 0u);
    }
}

TEST(Registry, UnplugDuringTheThirdIdentityQueryListsNothing) {
    ModuleEmulator a;
    ASSERT_TRUE(a.start());
    a.setPlanner([](const EmulatedQuery &q, int) {
        ReplyPlan plan;
        // The 150 ms delay on '9' gives the unplug time to land while that query waits.
        if (q.letter == '9')
            plan.delay = 150ms;
        return plan;
    });
    Registry r;
    r.fake->plug(FakeModuleDiscovery::normalModule(a.path(), 0x14100000));
    ASSERT_TRUE(a.waitForQueries(3));
    ASSERT_TRUE(r.fake->unplug("fake " + a.path()));
    // 200 ms outlasts the 150 ms delay.
    std::this_thread::sleep_for(200ms);  // the third answer (-4098) and the identity have been handled
    EXPECT_TRUE(r.registry->cdcZorvalins().empty());
    EXPECT_EQ(r.changes(), 0);
}

TEST(Registry, BootLoaderAppearancesGoThroughTheSupport) {
    // deviceForModule builds a device from a null handle with the module's location and node,
    // moduleDidDisappear counts only non-null devices, and registerBSL keeps just the chosen one.
    struct Support : ZorvalinBootLoaderSupport {
        int gone = 0;
        std::shared_ptr<ZorvalinHIDDevice> deviceForModule(const DiscoveredModule &m) override {
            HidIdentity id;
            id.locationID = m.locationID;
            id.devnode = m.nodePath;
            return ZorvalinHIDDevice::ZorvalinHIDWithHIDDevice(hidDevice::hidDeviceWithHandle(nullptr, id));
        }
        void moduleDidDisappear(const DiscoveredModule &, const std::shared_ptr<ZorvalinHIDDevice> &d) override {
            gone += d ? 1 : 0;
        }
        std::vector<std::shared_ptr<ZorvalinHIDDevice>> registered;
        void registerBSL(const std::vector<std::shared_ptr<ZorvalinHIDDevice>> &listed,
                         const std::shared_ptr<ZorvalinHIDDevice> &chosen) override {
            EXPECT_EQ(listed.size(), 2u) << "every listed device is handed over to be unregistered";
            registered = {chosen};
        }
    };
    auto support = std::make_shared<Support>();
    Registry r;
    r.registry->setBootLoaderSupport(support);
    int hidChanges = 0;
    int token = r.registry->setupKVOObserver({nullptr, [&](const auto &) { ++hidChanges; }});
    r.fake->plug(FakeModuleDiscovery::bootLoaderModule("/tmp/bsl-a", 0x14100000));
    r.fake->plug(FakeModuleDiscovery::bootLoaderModule("/tmp/bsl-b", 0x14200000));
    // Same location as bsl-a, so bsl-c takes its place and the list becomes bsl-b, bsl-c.
    r.fake->plug(FakeModuleDiscovery::bootLoaderModule("/tmp/bsl-c", 0x14100000));  // replaces a
    auto list = r.registry->hidZorvalins();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->locationID(), 0x14200000);
    EXPECT_EQ(list[1]->locationID(), 0x14100000);
    // The device built from a null handle is not connected.
    EXPECT_FALSE(list[1]->connected());
    r.registry->registerBSL(list[0]);
    r.registry->registerBSL(list[1]);
    // Each registerBSL replaces what was registered, so only the last choice, list[1], remains.
    EXPECT_EQ(support->registered, (std::vector<std::shared_ptr<ZorvalinHIDDevice>>{list[1]}));
    EXPECT_TRUE(r.fake->unplug("fake /tmp/bsl-b"));
    EXPECT_EQ(r.registry->hidZorvalins().size(), 1u);
    EXPECT_EQ(support->gone, 1);
    // Three plugs (the replacement counts once) plus one unplug give 4 HID changes.
    EXPECT_EQ(hidChanges, 4);
    r.registry->unsetKVOObserver(token);
    EXPECT_TRUE(r.fake->unplug("fake /tmp/bsl-c"));
    // The observer was removed, so the unplug of bsl-c is not counted.
    EXPECT_EQ(hidChanges, 4);
    // Boot-loader appearances never enter the CDC list.
    EXPECT_TRUE(r.registry->cdcZorvalins().empty());
}

TEST(Registry, EmulationListBringsAModuleIn) {
    ModuleEmulator a;
    ASSERT_TRUE(a.start());
    char path[] = "/tmp/zv_emulated_list_XXXXXX";
    // mkstemp writes the unique name into path in place; the file holds one line: kind, socket
    // path, location.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string line = "normal " + a.path() + " 0x14300000\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), ssize_t(line.size()));
    ::close(fd);
    ZorvalinUSBDeviceManager::Config config;
    config.deviceOptions.timeoutPolicy = shortTimeouts(200ms);
    ZorvalinUSBDeviceManager registry(std::make_unique<EmulatedModuleDiscovery>(path), config);
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::shared_ptr<ZorvalinCDCDevice>> listed;
    registry.setupKVOObserver({[&](const auto &list) {
                                   std::lock_guard lock(m);
                                   listed = list;
                                   cv.notify_all();
                               },
                               nullptr});
    registry.start();
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 3s, [&] { return listed.size() == 1; }));
    EXPECT_EQ(listed[0]->locationID(), 0x14300000);
    // The serial comes from the emulated module's identity answer.
    EXPECT_EQ(listed[0]->deviceInformations()->serial(), "ZV0000000000000042");
    // Unlocked before terminate because the observer takes m.
    lock.unlock();
    registry.terminate();
    ::unlink(path);
}

TEST(Registry, BootLoaderSideListsModulesItCannotOpenAndNothingWithoutASupport) {
    Registry r;
    r.fake->plug(FakeModuleDiscovery::bootLoaderModule("/nonexistent/zv-bsl-unlisted.sock", 0x14600000));
    // Plugged before any support was set, so it is not listed.
    EXPECT_TRUE(r.registry->hidZorvalins().empty()) << "no boot-loader support: nothing is listed";
    // With a support set, a module whose node cannot be opened is listed, but not connected.
    r.registry->setBootLoaderSupport(ZorvalinHIDBootLoaderSupport::create());
    r.fake->plug(FakeModuleDiscovery::bootLoaderModule("/nonexistent/zv-bsl.sock", 0x14500000));
    auto list = r.registry->hidZorvalins();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->locationID(), 0x14500000);
    EXPECT_FALSE(list[0]->connected());
    EXPECT_TRUE(r.fake->unplug("fake /nonexistent/zv-bsl.sock"));
    EXPECT_TRUE(r.registry->hidZorvalins().empty());
}
