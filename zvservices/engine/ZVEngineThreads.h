#pragma once
// The two hand-overs of the engine's background work: to the main thread's event loop and to a
// worker of the cloud client's pool. Both are marked for ThreadSanitizer (Qt, which carries them,
// is not instrumented), so what a call reads of what its poster wrote is not reported as a race
// while the call's own accesses are still checked. A call never runs inside the posting call.

#include "zvservices/cloud/ZVNetworkThread.h"

#include "zvapiusb/transport/ZvQueuedCall.h"

#include <QCoreApplication>

#include <functional>
#include <memory>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#endif

namespace zvservices {

/// Runs call later on the main thread (needs a QCoreApplication; without one it never runs).
inline void ZVRunOnMainThread(std::function<void()> call)
{
    if (QCoreApplication *app = QCoreApplication::instance())
        zvapiusb::zvPostQueued(app, std::move(call));
}

/// Runs call later on a worker of the cloud client's pool.
inline void ZVRunOnWorker(std::function<void()> call)
{
    auto box = std::make_shared<std::function<void()>>(std::move(call));
#if defined(__SANITIZE_THREAD__)
    __tsan_release(box.get());
#endif
    ZVNetworkThread::instance().runOnWorker([box] {
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(box.get());
#endif
        (*box)();
    });
}

} // namespace zvservices
