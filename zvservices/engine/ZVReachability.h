#pragma once
// Network reachability as the engine and the screens see it: whether the machine reaches the
// internet, and whether it reaches the public probe host (the build setting
// ZV_REACHABILITY_HOST). Work that needs the cloud waits for both (isReachable()).
//
// One shared object serves the process (shared()); tests install a fake of their own with
// setShared(). Every change of either answer posts "OnReachabilityChanged" (no object) through
// the notification centre: observers always hear it later, on the main thread.

#include <memory>

namespace zvservices {

inline constexpr char kOnReachabilityChanged[] = "OnReachabilityChanged";

class ZVReachability {
public:
    virtual ~ZVReachability() = default;

    /// Safe from any thread.
    virtual bool isInternetReachable() const = 0;
    virtual bool isHostReachable() const = 0;
    bool isReachable() const { return isInternetReachable() && isHostReachable(); }

    /// The process-wide object: the one given to setShared(), else a ZVNetworkReachability made
    /// and started on first use (first use on the main thread, which it lives on).
    static std::shared_ptr<ZVReachability> shared();
    /// Replaces the shared object (nullptr: the next shared() makes the default one again).
    static void setShared(std::shared_ptr<ZVReachability> reachability);

protected:
    /// Posts "OnReachabilityChanged" to the main thread; callable from any thread.
    static void postReachabilityChanged();
};

}  // namespace zvservices
