#include "zvapiusb/firmware/BackgroundStages.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace zvapiusb {

namespace {

using StageState = BackgroundStages::StageState;

// Owns every stage thread and joins each once its work has ended. Made before the first group (each
// group makes sure of it), so it is destroyed after them; at process exit it asks the stages still
// running to stop and joins them.
class Reaper {
public:
    ~Reaper() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (auto &s : stages_)
                s.state->stop.request_stop();
        }
        changed_.notify_all();
        if (joiner_.joinable())
            joiner_.join();
    }

    void run(std::function<void(std::stop_token)> work, std::shared_ptr<StageState> state) {
        std::lock_guard lock(mutex_);
        if (!joiner_.joinable())
            joiner_ = std::thread([this] { joinLoop(); });
        std::thread thread([this, work = std::move(work), state]() mutable {
            work(state->stop.get_token());
            work = nullptr;  // what the work held goes before the stage counts as ended
            {
                std::lock_guard lock(mutex_);
                state->ended = true;
            }
            changed_.notify_all();
        });
        stages_.push_back({std::move(thread), std::move(state)});
    }

    std::size_t strays() {
        std::lock_guard lock(mutex_);
        return std::size_t(std::count_if(stages_.begin(), stages_.end(),
                                         [](const Stage &s) { return s.state->orphaned && !s.state->ended; }));
    }

private:
    struct Stage {
        std::thread thread;
        std::shared_ptr<StageState> state;
    };

    void joinLoop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] {
                return (stopping_ && stages_.empty()) ||
                       std::any_of(stages_.begin(), stages_.end(),
                                   [](const Stage &s) { return s.state->ended.load(); });
            });
            if (stopping_ && stages_.empty())
                return;
            auto ended =
                std::stable_partition(stages_.begin(), stages_.end(), [](const Stage &s) { return !s.state->ended; });
            std::vector<Stage> done(std::make_move_iterator(ended), std::make_move_iterator(stages_.end()));
            stages_.erase(ended, stages_.end());
            lock.unlock();
            for (auto &s : done)
                s.thread.join();  // its work is over: the thread is returning
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Stage> stages_;
    bool stopping_ = false;
    std::thread joiner_;
};

Reaper &reaper() {
    static Reaper instance;
    return instance;
}

}  // namespace

BackgroundStages::BackgroundStages() {
    reaper();  // made before this group, so it outlives it
}

BackgroundStages::~BackgroundStages() {
    std::lock_guard lock(mutex_);
    for (auto &s : stages_) {
        s->orphaned = true;
        s->stop.request_stop();
    }
}

void BackgroundStages::start(std::function<void(std::stop_token)> work, std::stop_source stop) {
    auto state = std::make_shared<StageState>();
    state->stop = std::move(stop);
    {
        std::lock_guard lock(mutex_);
        std::erase_if(stages_, [](const std::shared_ptr<StageState> &s) { return s->ended.load(); });
        stages_.push_back(state);
    }
    reaper().run(std::move(work), std::move(state));
}

void BackgroundStages::requestStop() {
    std::lock_guard lock(mutex_);
    for (auto &s : stages_)
        s->stop.request_stop();
}

std::size_t BackgroundStages::running() const {
    std::lock_guard lock(mutex_);
    return std::size_t(std::count_if(stages_.begin(), stages_.end(), [](const auto &s) { return !s->ended.load(); }));
}

std::size_t BackgroundStages::strays() { return reaper().strays(); }

}  // namespace zvapiusb
