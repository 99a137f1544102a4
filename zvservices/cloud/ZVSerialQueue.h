#pragma once
// A serial queue over the cloud client's worker pool: tasks run one at a time, in the order they
// were added, on a pool thread (never the main thread, never the network thread). Cheap to make;
// one per request keeps a request's progress and completion in order, and the users-and-teams
// cache keeps one per list. A queue stays alive until its last task has run.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace zvservices {

class ZVSerialQueue : public std::enable_shared_from_this<ZVSerialQueue> {
public:
    static std::shared_ptr<ZVSerialQueue> create();

    /// Adds a task. What a task throws is logged and goes no further; the next task still runs.
    void async(std::function<void()> task);

private:
    ZVSerialQueue() = default;
    void drain();

    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool running_ = false;
};

}  // namespace zvservices
