#include "zvapiusb/firmware/BackgroundStages.h"

#include <algorithm>
#include <atomic>

namespace zvapiusb {

namespace {

// Joins the stages whose work has ended and keeps the others.
void joinEnded(std::vector<BackgroundStages::Stage> &stages)
{
    auto ended = std::stable_partition(stages.begin(), stages.end(), [](const BackgroundStages::Stage &s) {
        return !s.ended->load();
    });
    for (auto it = ended; it != stages.end(); ++it)
        it->thread.join();  // its work is over: the thread is returning
    stages.erase(ended, stages.end());
}

// Stages whose group has gone while they still ran. They have been asked to stop; each is joined
// once it has ended, at the latest when the process exits (this object is destroyed after every
// group that handed it a stage, since each group makes sure it exists first).
class Reaper {
public:
    ~Reaper()
    {
        std::lock_guard lock(mutex_);
        for (auto &s : orphans_)
            s.thread.join();
    }
    void adopt(std::vector<BackgroundStages::Stage> stages)
    {
        std::lock_guard lock(mutex_);
        for (auto &s : stages)
            orphans_.push_back(std::move(s));
        joinEnded(orphans_);
    }
    void joinEndedOrphans()
    {
        std::lock_guard lock(mutex_);
        joinEnded(orphans_);
    }
    std::size_t running()
    {
        std::lock_guard lock(mutex_);
        joinEnded(orphans_);
        return orphans_.size();
    }

private:
    std::mutex mutex_;
    std::vector<BackgroundStages::Stage> orphans_;
};

Reaper &reaper()
{
    static Reaper instance;
    return instance;
}

}  // namespace

BackgroundStages::BackgroundStages()
{
    reaper();  // made before this group, so it outlives it
}

BackgroundStages::~BackgroundStages()
{
    std::vector<Stage> stages;
    {
        std::lock_guard lock(mutex_);
        stages.swap(stages_);
    }
    for (auto &s : stages)
        s.stop.request_stop();
    joinEnded(stages);
    if (!stages.empty())
        reaper().adopt(std::move(stages));
}

void BackgroundStages::start(std::function<void(std::stop_token)> work, std::stop_source stop)
{
    reaper().joinEndedOrphans();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    joinEnded(stages_);
    std::thread thread([work = std::move(work), token = stop.get_token(), ended]() mutable {
        work(token);
        work = nullptr;  // what the work held goes before the thread is reported as ended
        ended->store(true);
    });
    stages_.push_back({std::move(thread), std::move(stop), std::move(ended)});
}

void BackgroundStages::requestStop()
{
    std::lock_guard lock(mutex_);
    for (auto &s : stages_)
        s.stop.request_stop();
}

std::size_t BackgroundStages::strays() { return reaper().running(); }

std::size_t BackgroundStages::running() const
{
    std::lock_guard lock(mutex_);
    return std::size_t(std::count_if(stages_.begin(), stages_.end(), [](const Stage &s) { return !s.ended->load(); }));
}

}  // namespace zvapiusb
