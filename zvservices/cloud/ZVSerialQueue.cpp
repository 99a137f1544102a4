/*
 * Runs tasks one after another on a pool worker, in the order async added them. The running_ flag
 * ensures at most one drain is scheduled at a time.
 */
#include "zvservices/cloud/ZVSerialQueue.h"

#include "zvservices/cloud/ZVNetworkThread.h"

#include "zvapiusb/transport/ZvQueuedCall.h"

namespace zvservices {

std::shared_ptr<ZVSerialQueue> ZVSerialQueue::create() { return std::shared_ptr<ZVSerialQueue>(new ZVSerialQueue()); }

void ZVSerialQueue::async(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
        // A drain is already active and will pick this task up before it stops, so no second
        // worker is scheduled.
        if (running_)
            return;
        running_ = true;
    }
    ZVNetworkThread::instance().runOnWorker([self = shared_from_this()] { self->drain(); });
}

void ZVSerialQueue::drain() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (tasks_.empty()) {
                // Cleared under the same lock as the emptiness check, so a concurrent async either
                // sees running_ still set and leaves its task to this loop, or schedules a new
                // drain.
                running_ = false;
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        zvapiusb::zvRunLogged("A task of a cloud client's serial queue", task);
    }
}

}  // namespace zvservices
