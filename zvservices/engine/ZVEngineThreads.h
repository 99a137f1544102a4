#pragma once
// The two hand-overs of the engine's background work: to the main thread's event loop and to the
// engine's workers. Both are visible to ThreadSanitizer (the first is marked, as Qt, which
// carries it, is not instrumented), so what a call reads of what its poster wrote is not
// reported as a race while the call's own accesses are still checked. A call never runs inside
// the posting call.

#include "zvapiusb/transport/ZvQueuedCall.h"

#include <functional>

namespace zvservices {

/// Runs call later on the main thread (needs a QCoreApplication; without one it never runs).
/// What call throws is logged and dropped; the main thread carries on.
inline void ZVRunOnMainThread(std::function<void()> call) { zvapiusb::zvPostToMainThread(std::move(call)); }

/// Runs call later on one of the engine's own worker threads (a few, made on first use, stopped
/// and joined when the process exits; calls still queued then are dropped). Their queue is
/// guarded by an ordinary mutex, which ThreadSanitizer sees. What call throws is logged and
/// dropped, and the worker goes on: work that must end (a storing run, a status check) catches
/// its own failures and ends with them.
void ZVRunOnWorker(std::function<void()> call);

}  // namespace zvservices
