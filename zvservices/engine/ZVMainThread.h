#pragma once
// Hand-overs to the main thread, where the engine's state lives.

#include <functional>

namespace zvservices {

/// Runs fn later on the main thread's event loop (never inside this call), from any thread; the
/// hand-over is visible to ThreadSanitizer. Nothing runs without a QCoreApplication.
void ZVRunOnMainThread(std::function<void()> fn);

/// True on the thread of the QCoreApplication (false without one).
bool ZVIsMainThread();

} // namespace zvservices
