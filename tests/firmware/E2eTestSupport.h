// End-to-end support: the shared fake discovery source driven from any thread (its handlers run on
// the thread that plugs, so events from the simulator's or emulator's threads go to the main thread).
#pragma once

#include "tests/support/emulator/FakeModuleDiscovery.h"
#include "zvapiusb/transport/ZvQueuedCall.h"

#include <QCoreApplication>

namespace e2etest {

// Plugs or unplugs on the application's thread, later, like udev's monitor.
inline void plugLater(zvtest::FakeModuleDiscovery *bus, zvapiusb::DiscoveredModule module) {
    zvapiusb::zvPostQueued(QCoreApplication::instance(), [bus, module] { bus->plug(module); });
}

inline void unplugLater(zvtest::FakeModuleDiscovery *bus, std::string key) {
    zvapiusb::zvPostQueued(QCoreApplication::instance(), [bus, key] { bus->unplug(key); });
}

}  // namespace e2etest
