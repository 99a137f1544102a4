// Threads for the background stages of the firmware code: the update's boot-loader stages and the
// partition writer's operations. Each stage runs on a thread of its own that this object owns, and
// every thread is joined, never detached:
//  - a stage that has ended is joined by the next start() or by the destructor;
//  - the destructor asks the stages still running to stop (their stop_token) and does not wait for
//    them: they go to the process's reaper, which joins each one once it has ended (by the next
//    start() of any stage group, or when the process exits).
// A stage must therefore watch its token at every wait, so that it ends soon after being asked.
//
// Threads: start() and the destructor may be called from any thread; a stage's work runs on its
// own thread and must not touch its starter unless it holds it alive.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace zvapiusb {

class BackgroundStages {
public:
    BackgroundStages();
    ~BackgroundStages();
    BackgroundStages(const BackgroundStages &) = delete;
    BackgroundStages &operator=(const BackgroundStages &) = delete;

    // Runs work on a new thread. Its token is stop's (a fresh source when none is given), so the
    // caller may keep stop to cancel this one stage.
    void start(std::function<void(std::stop_token)> work, std::stop_source stop = {});

    // Asks every running stage to stop; does not wait.
    void requestStop();

    // Stages that have not ended yet.
    std::size_t running() const;
    // Stages of groups that have gone and that have not ended yet (for tests and diagnostics).
    static std::size_t strays();

    // One stage: its thread, its stop source and whether its work has ended.
    struct Stage {
        std::thread thread;
        std::stop_source stop;
        std::shared_ptr<std::atomic<bool>> ended;
    };

private:
    mutable std::mutex mutex_;
    std::vector<Stage> stages_;
};

}  // namespace zvapiusb
