// The registry's boot-loader list: modules in TI's boot loader are listed in order of arrival,
// removed when they go, and registerBSL makes exactly one of them the boot-loader transport.
#include "zvapiusb/firmware/ZorvalinHIDBootLoaderSupport.h"
#include "zvapiusb/firmware/ZorvalinHIDDevice.h"

#include "tests/firmware/UpdateTestSupport.h"
#include "tests/support/emulator/FakeModuleDiscovery.h"

using namespace zvapiusb;
using zvtest::waitFor;

class BootLoaderRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        updatetest::app();
        auto discovery = std::make_unique<zvtest::FakeModuleDiscovery>();
        bus = discovery.get();
        registry = std::make_unique<ZorvalinUSBDeviceManager>(std::move(discovery));
        auto support = ZorvalinHIDBootLoaderSupport::create();
        support->manager()->setOpener([this](const DiscoveredModule &m) {
            return makeSocketHidTransport((m.nodePath == "a" ? simA : simB).attach(), {0, 64, 64});
        });
        registry->setBootLoaderSupport(support);
        registry->start();
    }
    void TearDown() override { registry.reset(); }

    std::vector<std::int32_t> listed() const {
        std::vector<std::int32_t> out;
        for (const auto &d : registry->hidZorvalins())
            out.push_back(d->locationID());
        return out;
    }

    zvtest::BslSimulator simA, simB;
    zvtest::FakeModuleDiscovery *bus = nullptr;  // owned by the registry
    std::unique_ptr<ZorvalinUSBDeviceManager> registry;
};

TEST_F(BootLoaderRegistry, ListsRemovesAndRegistersExactlyOne) {
    bus->plug(zvtest::FakeModuleDiscovery::bootLoaderModule("a", 0x03100000));
    bus->plug(zvtest::FakeModuleDiscovery::bootLoaderModule("b", 0x03200000));
    ASSERT_TRUE(waitFor([this] { return registry->hidZorvalins().size() == 2; }));
    EXPECT_EQ(listed(), (std::vector<std::int32_t>{0x03100000, 0x03200000}));
    const auto devices = registry->hidZorvalins();
    // Listed at once; each opens its node on a thread of its own.
    ASSERT_TRUE(waitFor([&] { return devices[0]->connected() && devices[1]->connected(); }));

    registry->registerBSL(devices[1]);
    EXPECT_FALSE(devices[0]->registered());
    EXPECT_TRUE(devices[1]->registered());
    registry->registerBSL(devices[0]);
    EXPECT_TRUE(devices[0]->registered());
    EXPECT_FALSE(devices[1]->registered());
    EXPECT_TRUE(devices[0]->unlockWithFF());   // the registered one talks to its own module
    EXPECT_FALSE(devices[1]->unlockWithFF());  // the other sends nothing
    EXPECT_EQ(simB.reportsReceived(), 0u);

    bus->unplug(zvtest::FakeModuleDiscovery::bootLoaderModule("a", 0x03100000).key);
    ASSERT_TRUE(waitFor([this] { return registry->hidZorvalins().size() == 1; }));
    EXPECT_EQ(listed(), (std::vector<std::int32_t>{0x03200000}));
    EXPECT_FALSE(devices[0]->connected());
}
