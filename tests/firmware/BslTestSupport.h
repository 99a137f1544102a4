// Shared by the boot-loader tests: the simulator plugged in as a hidDevice.
#pragma once

#include "zvapiusb/firmware/TiBslLoader.h"
#include "zvapiusb/transport/hidDevice.h"

#include <gtest/gtest.h>

#include "tests/support/bslsim/BslSimulator.h"

#include <chrono>
#include <future>
#include <memory>

namespace bsltest {

inline constexpr std::uint32_t kLocation = 0x14200000;

// Attaches the simulator and opens a hidDevice on the host end (64-byte reports).
inline std::shared_ptr<zvapiusb::hidDevice> plug(zvtest::BslSimulator &sim,
                                                 std::chrono::milliseconds replyTimeout = std::chrono::seconds(2)) {
    auto hid =
        std::make_shared<zvapiusb::hidDevice>(zvapiusb::makeSocketHidTransport(sim.attach(), {0, 64, 64}),
                                              zvapiusb::HidIdentity{kLocation, 0x2047, 0x0200, "", "", "", "sim"});
    hid->setReplyTimeout(replyTimeout);
    return hid;
}

// Runs fn and waits (bounded) for the simulator to drop off the bus; returns the event.
template <typename Fn>
zvtest::BslSimulator::Event expectDrop(zvtest::BslSimulator &sim, Fn fn) {
    std::promise<zvtest::BslSimulator::Event> dropped;
    sim.setEventHandler([&dropped](zvtest::BslSimulator::Event e) { dropped.set_value(e); });
    fn();
    auto f = dropped.get_future();
    const bool ready = f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    sim.setEventHandler(nullptr);
    return ready ? f.get() : zvtest::BslSimulator::Event::ApplicationStarted;
}

inline std::array<std::uint8_t, 32> ffPassword() {
    std::array<std::uint8_t, 32> p;
    p.fill(0xFF);
    return p;
}

// A loader on the simulator, with the road to the RAM BSL.
class LoaderOnSimulator : public ::testing::Test {
protected:
    void SetUp() override { replug(); }

    void replug() {
        loader.reset();
        hid = plug(sim);
        loader = std::make_unique<zvapiusb::TiBslLoader>(hid);
    }

    // Unlocks the ROM BSL, loads the synthetic RAM BSL, starts it, and talks to the new appearance.
    void toRamBsl(bool unlockAfter = true) {
        ASSERT_EQ(loader->core().rxPassword(ffPassword()), 0);
        const std::string ram = zvtest::syntheticRamBslText();
        ASSERT_EQ(loader->sendTextFast(QByteArrayView(ram.data(), qsizetype(ram.size()))), 0);
        ASSERT_EQ(expectDrop(sim, [this] { ASSERT_EQ(loader->core().loadPC(0x2504), 0); }),
                  zvtest::BslSimulator::Event::RamBslStarted);
        replug();
        if (unlockAfter) {
            ASSERT_EQ(loader->core().rxPassword(ffPassword()), 0);
        }
    }

    zvtest::BslSimulator sim;
    std::shared_ptr<zvapiusb::hidDevice> hid;
    std::unique_ptr<zvapiusb::TiBslLoader> loader;
};

}  // namespace bsltest
