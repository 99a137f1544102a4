#pragma once
// A local store whose settling of a data file can be held by the test.

#include "zvservices/engine/ZVSessionFileRepository.h"
#include "zvservices/foundation/ZVSession.h"

#include <QString>

#include <atomic>
#include <future>
#include <memory>

namespace zvtest {

// The store on disk (below root), except that the first time it is asked to settle the data file of a
// session other than `passing`, it holds there until release() (or its destruction): a check
// held between looking at the files and setting the statuses.
class HoldingStore : public zvservices::ZVSessionFileRepository {
public:
    HoldingStore(const QString &root, std::shared_ptr<zvservices::ZVSession> passing)
        : ZVSessionFileRepository(root), passing_(std::move(passing)) {}
    ~HoldingStore() override { release(); }
    zvapiusb::ZvResult<bool> settleDataFile(const zvservices::ZVSession &session) override {
        if (&session != passing_.get() && !held_.exchange(true))
            go_.wait();
        return ZVSessionFileRepository::settleDataFile(session);
    }
    bool holding() const { return held_.load(); }
    void release() {
        if (!released_.exchange(true))
            release_.set_value();
    }
    /// Holds the next settling again (call once the held one has gone on).
    void rearm() {
        release();
        release_ = std::promise<void>();
        go_ = release_.get_future().share();
        released_ = false;
        held_ = false;
    }

private:
    const std::shared_ptr<zvservices::ZVSession> passing_;
    std::atomic<bool> held_{false};
    std::atomic<bool> released_{false};
    std::promise<void> release_;
    std::shared_future<void> go_ = release_.get_future().share();
};

}  // namespace zvtest
