// Test peer: a reachability monitor whose two answers the test sets. Installed as the shared one
// with zvservices::ZVReachability::setShared(). Each change posts "OnReachabilityChanged", as the
// real monitor does (delivered later on the main thread).
#pragma once

#include "zvservices/engine/ZVReachability.h"

#include <atomic>

namespace zvtest {

class FakeReachability : public zvservices::ZVReachability {
public:
    explicit FakeReachability(bool internet = true, bool host = true) : internet_(internet), host_(host) {}

    bool isInternetReachable() const override { return internet_.load(); }
    bool isHostReachable() const override { return host_.load(); }

    void setInternetReachable(bool reachable);
    void setHostReachable(bool reachable);

private:
    std::atomic<bool> internet_;
    std::atomic<bool> host_;
};

}  // namespace zvtest
