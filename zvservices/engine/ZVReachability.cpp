#include "zvservices/engine/ZVReachability.h"

#include "zvservices/engine/ZVNetworkReachability.h"
#include "zvservices/foundation/ZVNotificationCenter.h"

#include <mutex>

namespace zvservices {

namespace {

std::mutex gSharedMutex;
// Never destroyed: the shared monitor is a QObject of the main thread and must not be torn down
// after the application object at exit.
std::shared_ptr<ZVReachability> &gShared = *new std::shared_ptr<ZVReachability>;

}  // namespace

std::shared_ptr<ZVReachability> ZVReachability::shared() {
    std::lock_guard lock(gSharedMutex);
    if (!gShared) {
        auto monitor = ZVNetworkReachability::create(ZVNetworkReachability::defaultOptions());
        monitor->start();
        gShared = std::move(monitor);
    }
    return gShared;
}

void ZVReachability::setShared(std::shared_ptr<ZVReachability> reachability) {
    std::lock_guard lock(gSharedMutex);
    gShared = std::move(reachability);
}

void ZVReachability::postReachabilityChanged() {
    ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(kOnReachabilityChanged));
}

}  // namespace zvservices
