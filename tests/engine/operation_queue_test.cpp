// Serial operation queues: one operation at a time in order, each finishing exactly once, a
// queue that outlives its owner while it has work, and cancellation that only marks.

#include "zvservices/engine/ZVOperationQueue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace zvservices;

namespace {

// Records starts and ends; finishes inside start() when told to, else when release() is called
// (from any thread).
class Step : public ZVOperation {
public:
    struct Journal {
        std::mutex mutex;
        std::vector<std::string> lines;
        int running = 0;
        int maxRunning = 0;
        void add(const std::string &line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        }
    };
    static std::shared_ptr<Step> make(std::string name, std::shared_ptr<Journal> journal, bool finishAtOnce) {
        return std::shared_ptr<Step>(new Step(std::move(name), std::move(journal), finishAtOnce));
    }
    void release() {
        const auto self = shared_from_this();
        {
            std::lock_guard<std::mutex> lock(journal_->mutex);
            --journal_->running;
            journal_->lines.push_back("end " + name_);
        }
        EXPECT_TRUE(finish());
        EXPECT_FALSE(finish());
    }

protected:
    void main() override {
        {
            std::lock_guard<std::mutex> lock(journal_->mutex);
            journal_->lines.push_back(std::string(isCancelled() ? "start cancelled " : "start ") + name_);
            journal_->maxRunning = std::max(journal_->maxRunning, ++journal_->running);
        }
        if (finishAtOnce_)
            release();
    }

private:
    Step(std::string name, std::shared_ptr<Journal> journal, bool finishAtOnce)
        : name_(std::move(name)), journal_(std::move(journal)), finishAtOnce_(finishAtOnce) {}
    std::string name_;
    std::shared_ptr<Journal> journal_;
    bool finishAtOnce_;
};

}  // namespace

TEST(ZVOperationQueue, RunsOneOperationAtATimeInOrderWhereverTheyFinish) {
    auto journal = std::make_shared<Step::Journal>();
    auto queue = ZVOperationQueue::create("test queue");
    EXPECT_EQ(queue->name(), "test queue");
    auto a = Step::make("a", journal, false);
    std::weak_ptr<Step> b;
    {
        auto strongB = Step::make("b", journal, false);
        b = strongB;
        queue->addOperation(a);
        queue->addOperation(strongB);
        // Many that finish inside their own start: no recursion, still in order.
        for (int i = 0; i < 2000; ++i)
            queue->addOperation(Step::make("c" + std::to_string(i), journal, true));
    }
    EXPECT_TRUE(a->isExecuting());
    EXPECT_EQ(queue->operationCount(), 2002u);

    std::thread([a] { a->release(); }).join();  // b starts on that thread
    {
        const auto runningB = b.lock();  // kept alive by itself while executing
        ASSERT_TRUE(runningB);
        EXPECT_TRUE(runningB->isExecuting());
    }
    queue.reset();  // the owner lets go; the work goes on
    std::thread([b] { b.lock()->release(); }).join();

    EXPECT_TRUE(b.expired());
    EXPECT_TRUE(a->isFinished());
    ASSERT_EQ(journal->lines.size(), 2u * 2002u);
    EXPECT_EQ(journal->lines[0], "start a");
    EXPECT_EQ(journal->lines[1], "end a");
    EXPECT_EQ(journal->lines[2], "start b");
    EXPECT_EQ(journal->lines[3], "end b");
    EXPECT_EQ(journal->lines.back(), "end c1999");
    EXPECT_EQ(journal->maxRunning, 1);
}

TEST(ZVOperationQueue, CancellingMarksTheRunningAndTheQueuedOperationsWhichStillStartAndFinish) {
    auto journal = std::make_shared<Step::Journal>();
    auto queue = ZVOperationQueue::create("test queue");
    auto a = Step::make("a", journal, false);
    auto b = Step::make("b", journal, false);
    queue->addOperation(a);
    queue->addOperation(b);
    queue->cancelAllOperations();
    EXPECT_TRUE(a->isCancelled());
    EXPECT_TRUE(b->isCancelled());
    EXPECT_FALSE(b->isExecuting());
    a->release();
    EXPECT_TRUE(b->isExecuting());
    b->release();
    EXPECT_EQ(journal->lines, (std::vector<std::string>{"start a", "end a", "start cancelled b", "end b"}));
    EXPECT_EQ(queue->operationCount(), 0u);
    b->start();  // a second start does nothing
    EXPECT_TRUE(b->isFinished());
}
