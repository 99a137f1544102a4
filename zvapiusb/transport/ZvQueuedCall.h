#pragma once
// A call handed to another thread's Qt event loop, or to a Qt thread pool, with the hand-over made
// visible to ThreadSanitizer. Qt is not instrumented, so the locks of its event queue are invisible to the
// race detector: without help, everything a queued functor reads looks raced with the thread that
// made it. zvPostQueued() marks the hand-over itself (a release where the call is posted, an
// acquire where it starts), so the functor's own accesses are still checked.
//
// Threads: `call` runs once, later, on the thread `receiver` lives in, from that thread's event
// loop (also when posted from that very thread: never inline). If that loop never runs again,
// `call` never runs and is destroyed with the thread's pending events.
//
// Exceptions: a call handed over here never lets one reach the receiving thread's loop or the
// pool's worker. What it throws is logged (library log) and dropped, and the thread carries on
// with its next call. zvRunLogged() is that rule on its own, for a call run in place.

#include "zvapiusb/protocol/ZvApiExport.h"

#include <exception>
#include <functional>
#include <utility>

class QObject;
class QThreadPool;

namespace zvapiusb {

/// Logs "<what> threw: <reason>" (or "<what> threw" when `thrown` is not a std::exception).
ZVAPIUSB_EXPORT void zvLogThrown(const char *what, const std::exception *thrown) noexcept;

/// Runs `call` at once; an exception it throws is logged as "<what> threw: <reason>" and goes no
/// further. A template, so that a call made for every answer costs no wrapper of its own.
template <class Call>
void zvRunLogged(const char *what, Call &&call) noexcept {
    try {
        std::forward<Call>(call)();
    } catch (const std::exception &e) {
        zvLogThrown(what, &e);
    } catch (...) {
        zvLogThrown(what, nullptr);
    }
}

/// Queues `call` to the thread of `receiver` (which must outlive the call's delivery or be the
/// application object).
ZVAPIUSB_EXPORT void zvPostQueued(QObject *receiver, std::function<void()> call);

/// Runs `call` on the thread of `context`: at once when called there, otherwise queued as
/// zvPostQueued does. A queued call is dropped if `context` is destroyed before its delivery.
ZVAPIUSB_EXPORT void zvRunOnThreadOf(QObject *context, std::function<void()> call);

/// Queues `call` to the main thread (the application object's); without a QCoreApplication
/// there is no loop to run it, and it is dropped at once.
ZVAPIUSB_EXPORT void zvPostToMainThread(std::function<void()> call);

/// Runs `task` once on a worker of `pool` (as QThreadPool::start does), the hand-over marked the
/// same way: what `task` captured is seen by the worker as its starter wrote it. What libcrypto
/// keeps for the worker thread is given back when the task ends (Qt never joins a pool's threads).
ZVAPIUSB_EXPORT void zvStartOnPool(QThreadPool *pool, std::function<void()> task);

}  // namespace zvapiusb
