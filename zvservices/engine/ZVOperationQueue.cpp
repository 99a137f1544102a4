/*
 * Runs operations one at a time per queue. startNext moves the front waiting operation into
 * running_, gives it a finish callback that holds the queue, and starts it outside the lock.
 * finish() runs that callback, which clears running_ and starts the next operation on the
 * finishing thread.
 */
#include "zvservices/engine/ZVOperationQueue.h"

#include "zvservices/foundation/ZVLogger.h"

#include <exception>

namespace zvservices {

void ZVOperation::start() {
    int expected = Ready;
    // Only the first call leaves Ready; any later call returns here.
    if (!state_.compare_exchange_strong(expected, Executing))
        return;
    const auto self = shared_from_this();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Kept until finish(), so the operation outlives its callers' references while it
        // executes.
        self_ = self;
    }
    try {
        main();
    } catch (const std::exception &e) {
        ZVLOG("An operation ended with an exception: %s", e.what());
        finish();
    } catch (...) {
        ZVLOG("An operation ended with an exception: %s", "unknown exception");
        finish();
    }
}

bool ZVOperation::finish() {
    int expected = Executing;
    if (!state_.compare_exchange_strong(expected, Finished))
        return false;
    std::function<void()> whenFinished;
    std::shared_ptr<ZVOperation> hold;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Both are taken out under the lock and used after it: the callback takes the queue's lock
        // and may start the next operation, and hold keeps this object alive until the callback
        // returns.
        whenFinished = std::move(whenFinished_);
        hold = std::move(self_);
    }
    if (whenFinished)
        whenFinished();
    return true;
}

std::shared_ptr<ZVOperationQueue> ZVOperationQueue::create(const QString &name) {
    return std::shared_ptr<ZVOperationQueue>(new ZVOperationQueue(name));
}

void ZVOperationQueue::addOperation(std::shared_ptr<ZVOperation> operation) {
    if (!operation)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_.push_back(std::move(operation));
    }
    startNext();
}

void ZVOperationQueue::cancelAllOperations() {
    std::deque<std::shared_ptr<ZVOperation>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all = waiting_;
        if (running_)
            all.push_front(running_);
    }
    for (const auto &operation : all)
        operation->cancel();
}

std::size_t ZVOperationQueue::operationCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size() + (running_ ? 1 : 0);
}

void ZVOperationQueue::startNext() {
    const auto me = std::this_thread::get_id();
    for (;;) {
        std::shared_ptr<ZVOperation> next;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (running_ || waiting_.empty())
                return;
            next = running_ = std::move(waiting_.front());
            waiting_.pop_front();
            starting_ = me;
            // The queue stays alive until the operation has finished.
            std::lock_guard<std::mutex> opLock(next->mutex_);
            next->whenFinished_ = [queue = shared_from_this()] { queue->operationFinished(); };
        }
        // If the operation finishes inside start() on this thread, operationFinished only resets
        // running_, and the next pass starts the following one; if it finishes later, running_ is
        // still set and the loop returns.
        next->start();
        std::lock_guard<std::mutex> lock(mutex_);
        // Only this thread's own mark is cleared, not one that another thread's startNext has set
        // since.
        if (starting_ == me)
            starting_ = std::thread::id();
    }
}

void ZVOperationQueue::operationFinished() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_.reset();
        if (starting_ == std::this_thread::get_id())
            return;  // finished inside its own start(): startNext's loop goes on
    }
    startNext();
}

}  // namespace zvservices
