// The one way a test waits for something the event loop brings: it runs the calling thread's
// event loop until a condition holds, with a generous deadline so that a broken test fails
// instead of hanging and a sound one still passes on a loaded two-core machine.
#pragma once

#include <chrono>
#include <functional>

namespace zvtest {

// How long a wait gives the awaited thing before it counts as never coming.
inline constexpr std::chrono::milliseconds kWaitDeadline{30000};

// Runs the event loop until `condition` holds or `deadline` passes; true when it held.
bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds deadline = kWaitDeadline);

// Runs the event loop for `span`: to show that something does not happen, or to let what is
// already posted arrive.
void spin(std::chrono::milliseconds span);

}  // namespace zvtest
