// The boot-loader side of discovery: appearances of modules in TI's boot loader become hidDevices,
// a new appearance at a listed location replaces the listed one, removals are told in order.
#include "zvapiusb/transport/hidDeviceManager.h"

#include "tests/firmware/BslTestSupport.h"
#include "tests/support/testutils/EventLoopWait.h"

using namespace zvapiusb;

namespace {

// Records connects as "+node" and disconnects as "-node", so one vector checks both events and
// their order.
struct Events : HidDeviceManagerDelegate {
    void hidDeviceDidConnect(hidDeviceManager *, const std::shared_ptr<hidDevice> &d) override {
        log.push_back("+" + d->identity().devnode);
    }
    void hidDeviceDidDisconnect(hidDeviceManager *, const std::shared_ptr<hidDevice> &d) override {
        log.push_back("-" + d->identity().devnode);
    }
    std::vector<std::string> log;
};

struct DelegateProbe : HidDeviceProtocol {
    // Counts how often the HID device tells its own delegate that it disconnected.
    void HidDeviceDidDisconnect(hidDevice *) override { ++told; }
    int told = 0;
};

// Builds a module in boot-loader mode with the Zorvalin vendor and boot-loader product ids, the
// only kind the manager lists.
DiscoveredModule bootLoader(const std::string &node, std::uint32_t location) {
    DiscoveredModule m;
    m.mode = ModuleMode::BootLoader;
    m.node = ModuleNode::HidSocket;
    m.nodePath = node;
    m.locationID = location;
    m.vendorID = kZorvalinVendorID;
    m.productID = kZorvalinBootLoaderProductID;
    return m;
}

}  // namespace

class BootLoaderDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        // The manager is shared process-wide, so configuring the vendor again also empties any
        // list left by earlier tests.
        manager->configureVendor(kZorvalinVendorID, kZorvalinBootLoaderProductID);
        manager->setOpener([this](const DiscoveredModule &) {
            // Each opened module gets its own simulator connection, so a replaced device and its
            // replacement do not share a socket.
            return makeSocketHidTransport(sim.attach(), {0, 64, 64});
        });
        manager->subscribe(events);
        manager->subscribe(events);  // twice: still one subscriber
        // A repeated or null subscriber is ignored; the log at the end of the first test shows
        // each event exactly once.
        manager->subscribe(nullptr);
    }
    zvtest::BslSimulator sim;
    std::shared_ptr<hidDeviceManager> manager = hidDeviceManager::manager();
    std::shared_ptr<Events> events = std::make_shared<Events>();
};

TEST_F(BootLoaderDiscovery, ListsReplacesAndRemovesInOrder) {
    manager->moduleAppeared(bootLoader("a", 0x03140000));
    ASSERT_EQ(manager->hidDevices().size(), 1u);
    auto first = manager->hidDevices()[0];
    // Listing happens at once, but opening runs on another thread, so the test polls instead of
    // asserting right away.
    EXPECT_TRUE(zvtest::waitFor([&] { return first->opened(); })) << "its node opens on its own thread";
    EXPECT_EQ(first->locationID(), 0x03140000u);
    auto probe = std::make_shared<DelegateProbe>();
    first->setDelegate(probe);

    manager->moduleAppeared(bootLoader("b", 0x03140000));  // same port: replaces
    ASSERT_EQ(manager->hidDevices().size(), 1u);
    EXPECT_EQ(manager->hidDevices()[0]->identity().devnode, "b");
    // Replacing tells the old device's delegate once and closes the device; the log gets "-a"
    // before "+b".
    EXPECT_EQ(probe->told, 1);
    EXPECT_FALSE(first->opened());

    manager->moduleAppeared(bootLoader("c", 0x03200000));
    // The removal names the replaced node "a", which is no longer listed, so the device at that
    // location, now "b", stays.
    manager->moduleDisappeared(bootLoader("a", 0x03140000));  // late removal of the replaced node
    EXPECT_EQ(manager->hidDevices().size(), 2u);              // leaves its replacement alone
    manager->moduleDisappeared(bootLoader("b", 0x03140000));
    manager->moduleDisappeared(bootLoader("c", 0x03200000));
    // A second removal of an unlisted node changes nothing and logs nothing.
    manager->moduleDisappeared(bootLoader("c", 0x03200000));  // not listed: nothing
    EXPECT_TRUE(manager->hidDevices().empty());
    EXPECT_EQ(events->log, (std::vector<std::string>{"+a", "-a", "+b", "+c", "-b", "-c"}));
}

TEST_F(BootLoaderDiscovery, OtherModesAndIdsAreIgnoredAndUnopenedDevicesAreListed) {
    DiscoveredModule normal = bootLoader("tty", 1);
    normal.mode = ModuleMode::Normal;
    // Normal-mode modules and other product ids are ignored at appearance, so neither is listed
    // nor logged.
    manager->moduleAppeared(normal);
    DiscoveredModule other = bootLoader("x", 2);
    other.productID = 0x0836;
    manager->moduleAppeared(other);
    EXPECT_TRUE(manager->hidDevices().empty());

    // An opener that gives no transport still lists the device, unopened, so it stays visible
    // though it cannot talk.
    manager->setOpener([](const DiscoveredModule &) { return nullptr; });
    manager->moduleAppeared(bootLoader("dead", 3));
    ASSERT_EQ(manager->hidDevices().size(), 1u);
    EXPECT_FALSE(manager->hidDevices()[0]->opened());

    manager->configureVendor(kZorvalinVendorID, kZorvalinBootLoaderProductID);  // starts over
    EXPECT_TRUE(manager->hidDevices().empty());
    manager->unsubscribe(events);
    // One unsubscribe empties the delegates, confirming the duplicate subscribe in SetUp stored
    // only one entry.
    EXPECT_TRUE(manager->delegates().empty());
}
