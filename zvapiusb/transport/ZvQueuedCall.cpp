#include "zvapiusb/transport/ZvQueuedCall.h"

#include "zvapiusb/transport/ZvLog.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QRunnable>
#include <QThread>
#include <QThreadPool>

#include <openssl/crypto.h>

#include <exception>

// ThreadSanitizer: GCC says so with __SANITIZE_THREAD__, clang through __has_feature.
#if defined(__SANITIZE_THREAD__)
#define ZV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZV_THREAD_SANITIZER 1
#endif
#endif

#if defined(ZV_THREAD_SANITIZER)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#define ZV_HAND_OVER_RELEASE(p) __tsan_release(p)
#define ZV_HAND_OVER_ACQUIRE(p) __tsan_acquire(p)
#else
#define ZV_HAND_OVER_RELEASE(p) ((void)(p))
#define ZV_HAND_OVER_ACQUIRE(p) ((void)(p))
#endif

namespace zvapiusb {

namespace {

const QEvent::Type kQueuedCallEvent = QEvent::Type(QEvent::registerEventType());

class QueuedCall;

// The call and its carrier travel in an event: only Qt's own queue moves it after the release,
// and nothing of the project's is copied by Qt on the way.
class CallEvent final : public QEvent {
public:
    CallEvent(QueuedCall *carrier, std::function<void()> call)
        : QEvent(kQueuedCallEvent), carrier(carrier), call(std::move(call)) {}
    ~CallEvent() override;

    QueuedCall *carrier;
    std::function<void()> call;
    bool delivered = false;
};

// An object of the receiving thread that takes the one event carrying the call.
class QueuedCall final : public QObject {
public:
    bool event(QEvent *e) override {
        ZV_HAND_OVER_ACQUIRE(e);  // before the event is read at all (an unrelated event: no effect)
        if (e->type() != kQueuedCallEvent)
            return QObject::event(e);
        auto *callEvent = static_cast<CallEvent *>(e);
        callEvent->delivered = true;
        auto call = std::move(callEvent->call);
        deleteLater();
        if (call)
            zvRunLogged("A call handed to another thread", call);
        return true;
    }
};

CallEvent::~CallEvent() {
    ZV_HAND_OVER_ACQUIRE(this);
    if (!delivered)
        delete carrier;  // the thread's queue went away before the call could run
}

// The task travels in a runnable of its own, fully made before the release: Qt only moves the
// pointer, and deletes it on the worker once run() has returned.
//
// A pool's threads are ended but never joined: Qt's wait returns before the thread has run its
// thread-local destructors, so the process may exit while they still run. What libcrypto keeps
// for the thread (the error queue a failed digest or cipher left, random generators) is
// therefore given back at the end of each task, on the thread itself, not left to that race.
class PoolTask final : public QRunnable {
public:
    explicit PoolTask(std::function<void()> task) : task_(std::move(task)) { setAutoDelete(true); }
    void run() override {
        ZV_HAND_OVER_ACQUIRE(this);
        if (task_)
            zvRunLogged("A task handed to a thread pool", task_);
        OPENSSL_thread_stop();
    }

private:
    std::function<void()> task_;
};

}  // namespace

void zvLogThrown(const char *what, const std::exception *thrown) noexcept {
    if (thrown)
        zvLogWarning("%s threw: %s", what, thrown->what());
    else
        zvLogWarning("%s threw", what);
}

void zvStartOnPool(QThreadPool *pool, std::function<void()> task) {
    auto *runnable = new PoolTask(std::move(task));
    ZV_HAND_OVER_RELEASE(runnable);
    pool->start(runnable);
}

void zvPostQueued(QObject *receiver, std::function<void()> call) {
    auto *carrier = new QueuedCall;
    carrier->moveToThread(receiver->thread());
    auto *event = new CallEvent(carrier, std::move(call));
    ZV_HAND_OVER_RELEASE(event);
    QCoreApplication::postEvent(carrier, event);
}

void zvRunOnThreadOf(QObject *context, std::function<void()> call) {
    if (QThread::currentThread() == context->thread()) {
        zvRunLogged("A call run on its object's thread", call);
        return;
    }
    zvPostQueued(context, [guard = QPointer<QObject>(context), call = std::move(call)] {
        if (guard)
            call();
    });
}

void zvPostToMainThread(std::function<void()> call) {
    if (QCoreApplication *app = QCoreApplication::instance())
        zvPostQueued(app, std::move(call));
}

}  // namespace zvapiusb
