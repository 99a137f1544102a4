/*
 * Sets each answer, posting a change only when it flips.
 */
#include "tests/support/systemfakes/FakeReachability.h"

namespace zvtest {

void FakeReachability::setInternetReachable(bool reachable) {
    // exchange returns the old value, so setting the same value twice posts nothing.
    if (internet_.exchange(reachable) != reachable)
        postReachabilityChanged();
}

void FakeReachability::setHostReachable(bool reachable) {
    if (host_.exchange(reachable) != reachable)
        postReachabilityChanged();
}

}  // namespace zvtest
