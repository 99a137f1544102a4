// End-to-end support: the shared fake discovery source driven from any thread (its handlers run on
// the thread that plugs, so events from the simulator's or emulator's threads go to the main thread).
#pragma once

#include "tests/support/emulator/FakeModuleDiscovery.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace e2etest {

// Plugs or unplugs on the application's thread, later, like udev's monitor.
inline void plugLater(zvtest::FakeModuleDiscovery *bus, zvapiusb::DiscoveredModule module)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), [bus, module] { bus->plug(module); }, Qt::QueuedConnection);
}

inline void unplugLater(zvtest::FakeModuleDiscovery *bus, std::string key)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), [bus, key] { bus->unplug(key); }, Qt::QueuedConnection);
}

}  // namespace e2etest
