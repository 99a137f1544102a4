#pragma once
// The background check for a newer version of the application. The application delegate asks
// for it at start when automatic checking is on; the checker then repeats it on its own at the
// interval of its settings group, as long as automatic checking stays on.

namespace zvservices {

class ZVUpdateChecker {
public:
    virtual ~ZVUpdateChecker() = default;
    /// Starts a check without waiting for it; returns at once.
    virtual void checkForUpdatesInBackground() = 0;
};

}  // namespace zvservices
