// The threads of the firmware code's background stages: owned, joined, and never waited for by
// the group that goes away while a stage still runs.
#include "zvapiusb/firmware/BackgroundStages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using zvapiusb::BackgroundStages;
using namespace std::chrono_literals;

namespace {

template <typename Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 5000 && !pred(); ++i)
        std::this_thread::sleep_for(1ms);
    return pred();
}

}  // namespace

TEST(BackgroundStages, AStageRunsOnAThreadOfItsOwnAndIsJoinedOnceEnded) {
    BackgroundStages stages;
    std::promise<std::thread::id> ranOn;
    stages.start([&](std::stop_token) { ranOn.set_value(std::this_thread::get_id()); });
    EXPECT_NE(ranOn.get_future().get(), std::this_thread::get_id());
    EXPECT_TRUE(eventually([&] { return stages.running() == 0; }));
    stages.start([](std::stop_token) {});  // joins the ended one
    EXPECT_TRUE(eventually([&] { return stages.running() == 0; }));
}

TEST(BackgroundStages, AGroupGoesWithoutWaitingAndItsRunningStageIsAskedToStop) {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false, stopSeen = false;
    {
        BackgroundStages stages;
        stages.start([&](std::stop_token stop) {
            std::unique_lock lock(m);
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
            stopSeen = stop.stop_requested();
        });
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return entered; });
    }  // the stage still waits: the group goes all the same
    EXPECT_EQ(BackgroundStages::strays(), 1u);
    {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    }
    EXPECT_TRUE(eventually([] { return BackgroundStages::strays() == 0; })) << "joined once it has ended";
    std::lock_guard lock(m);
    EXPECT_TRUE(stopSeen);
}
