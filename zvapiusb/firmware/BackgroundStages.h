// Threads for the background stages of the firmware code: the update's boot-loader stages and the
// partition writer's operations. Each stage runs on a thread of its own, and every such thread is
// joined, never detached: the library's reaper (one thread, made on first use) joins each stage as
// soon as its work has ended, and at process exit asks the stages still running to stop and joins
// them.
//
// A group does not wait for its stages when it goes: it asks those still running to stop (their
// stop_token) and leaves them to the reaper. A stage must therefore watch its token at every wait,
// so that it ends soon after being asked.
//
// Threads: start() and the destructor may be called from any thread; a stage's work runs on its
// own thread and must not touch its starter unless it holds it alive.
#pragma once

#include "zvapiusb/protocol/ZvApiExport.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace zvapiusb {

class ZVAPIUSB_EXPORT BackgroundStages {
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

    // Stages of this group that have not ended yet.
    std::size_t running() const;
    // Stages whose group has gone and that have not ended yet (for tests and diagnostics).
    static std::size_t strays();

    // What the group and the reaper know of one stage.
    struct StageState {
        std::stop_source stop;
        std::atomic<bool> ended{false};
        std::atomic<bool> orphaned{false};  // its group has gone
    };

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<StageState>> stages_;
};

}  // namespace zvapiusb
