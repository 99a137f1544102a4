#pragma once
// The library's joiner: where a thread goes that cannot be joined where it stops. Every thread the
// library starts is joined, none detached; a thread cannot join itself, so one that is stopped on
// its own thread (a port closed from its reader's own callback, a device object whose last
// reference went on its worker, a port manager ended on one of its opening threads) is handed over
// here and joined on the joiner's thread once it has ended.
//
// The joiner's thread is made on first use and joined at process exit, once it has joined every
// thread still handed over. The owners of the library's threads (the port manager, the registry)
// call joinHandedOver() before their terminate() returns, so that no thread stopped meanwhile is
// still running after it.
//
// Threads: both calls may be made from any thread. A thread handed over must not wait, after it
// has been handed over, for a thread that may be waiting in joinHandedOver().

#include "zvapiusb/protocol/ZvApiExport.h"

#include <thread>

namespace zvapiusb {

class ZVAPIUSB_EXPORT ThreadJoiner {
public:
    /// Takes a thread that is stopping (normally the caller's own) and joins it once it has ended.
    /// Nothing for a thread that is not joinable.
    static void joinLater(std::thread thread);
    /// Returns once every thread handed over before the call has been joined, the caller's own
    /// excepted (it cannot end while it waits here).
    static void joinHandedOver();
};

}  // namespace zvapiusb
