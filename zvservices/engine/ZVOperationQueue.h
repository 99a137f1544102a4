#pragma once
// Long work of the engine as operations on small serial queues.
//
// An operation is ready until its queue starts it, executing until it says itself that it has
// finished, then finished; it reaches finished exactly once. While executing it keeps itself
// alive, so nobody has to hold it. Cancelling only sets a mark: the operation sees it at its own
// points and still finishes once (an operation cancelled while queued is started all the same
// and ends at once through its own cancel road).
//
// A queue runs one operation at a time, in the order they were added. The first one starts on
// the thread that adds it to an idle queue; each later one starts on the thread where the one
// before it finished. start() therefore has to return quickly and must not wait for anything:
// work that takes time goes to a thread of its own. A queue stays alive while it has operations,
// so its owner may drop it at any time: what was added still runs (or is cancelled) to its end.
// No destructor here waits for anything.

#include <QString>

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace zvservices {

class ZVOperationQueue;

class ZVOperation : public std::enable_shared_from_this<ZVOperation> {
public:
    virtual ~ZVOperation() = default;
    ZVOperation(const ZVOperation &) = delete;
    ZVOperation &operator=(const ZVOperation &) = delete;

    /// Called once, by the queue: executing, then main(). A later call does nothing.
    void start();
    /// Sets the cancel mark (any thread, any time); the operation decides what it means.
    void cancel() { cancelled_.store(true); }

    bool isCancelled() const { return cancelled_.load(); }
    bool isExecuting() const { return state_.load() == Executing; }
    bool isFinished() const { return state_.load() == Finished; }

protected:
    ZVOperation() = default;

    /// The operation's work, begun on the thread that starts it. Has to lead to finish() once,
    /// now or later from any thread. An exception leaving it finishes the operation.
    virtual void main() = 0;
    /// Executing -> finished: drops the operation's hold on itself and lets its queue go on.
    /// Only the first call counts (true). The caller must hold a reference of its own, because
    /// this may drop the last other one.
    bool finish();

private:
    friend class ZVOperationQueue;
    enum State { Ready, Executing, Finished };

    std::atomic<int> state_{Ready};
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::shared_ptr<ZVOperation> self_;   ///< set while executing
    std::function<void()> whenFinished_;  ///< set by the queue before start
};

class ZVOperationQueue : public std::enable_shared_from_this<ZVOperationQueue> {
public:
    static std::shared_ptr<ZVOperationQueue> create(const QString &name);

    const QString &name() const { return name_; }
    /// Queues the operation; it starts once every operation added before it has finished.
    void addOperation(std::shared_ptr<ZVOperation> operation);
    /// Cancels every queued operation and the running one.
    void cancelAllOperations();
    /// Operations queued or running.
    std::size_t operationCount() const;

private:
    explicit ZVOperationQueue(QString name) : name_(std::move(name)) {}
    void startNext();
    void operationFinished();

    const QString name_;
    mutable std::mutex mutex_;
    std::deque<std::shared_ptr<ZVOperation>> waiting_;
    std::shared_ptr<ZVOperation> running_;
    /// The thread inside startNext's start() call, if any: an operation that finishes inside
    /// its own start() leaves starting the next one to that loop instead of recursing.
    std::thread::id starting_;
};

}  // namespace zvservices
