/*
 * Runs posted calls on a fixed pool of four worker threads made on first use, each taking calls
 * from one shared queue, so calls start in the order posted but may run side by side.
 * ZVRunOnWorker hands each call to a function-local static pool, whose destructor at exit drops
 * queued calls, wakes every thread and joins them.
 */
#include "zvservices/engine/ZVEngineThreads.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace zvservices {

namespace {

// A few threads taking calls from one queue, in order.
class EngineWorkers {
public:
    static constexpr int kThreads = 4;

    EngineWorkers() {
        for (int i = 0; i < kThreads; ++i)
            threads_.emplace_back([this] { run(); });
    }
    ~EngineWorkers() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            // Queued calls are dropped here, so shutdown waits only for calls already running.
            calls_.clear();
        }
        wake_.notify_all();
        for (std::thread &t : threads_)
            t.join();
    }

    void post(std::function<void()> call) {
        {
            std::lock_guard lock(mutex_);
            // Once shutdown has begun, a posted call is dropped without running.
            if (stopping_)
                return;
            calls_.push_back(std::move(call));
        }
        wake_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> call;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !calls_.empty(); });
                // Checked before the queue, so a woken worker stops even when calls remain.
                if (stopping_)
                    return;
                call = std::move(calls_.front());
                calls_.pop_front();
            }
            // A call's failure stays with that call: it is logged, and the worker goes on.
            zvapiusb::zvRunLogged("A call on an engine worker", call);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> calls_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

void ZVRunOnWorker(std::function<void()> call) {
    static EngineWorkers workers;  // joined at exit
    workers.post(std::move(call));
}

}  // namespace zvservices
