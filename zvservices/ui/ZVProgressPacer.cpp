/*
 * Throttles repaints with one single-shot timer. When the timer is idle, a request repaints at
 * once and starts it. While it runs, requests wait in pending_, one per key with the newest
 * winning, and each timeout runs them and restarts the timer.
 */
#include "zvservices/ui/ZVProgressPacer.h"

#include <algorithm>

namespace zvservices {

ZVProgressPacer::ZVProgressPacer(QObject *parent, std::chrono::milliseconds interval) : QObject(parent) {
    timer_.setSingleShot(true);
    timer_.setInterval(interval);
    connect(&timer_, &QTimer::timeout, this, [this] { intervalEnded(); });
}

void ZVProgressPacer::request(const QString &key, Repaint repaint) {
    if (!repaint)
        return;
    if (!timer_.isActive()) {
        // Quiet until now: shown at once, and the interval starts.
        timer_.start();
        repaint();
        return;
    }
    const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto &p) { return p.first == key; });
    if (it != pending_.end())
        it->second = std::move(repaint);
    else
        pending_.emplace_back(key, std::move(repaint));
}

void ZVProgressPacer::intervalEnded() {
    if (pending_.empty())
        return;  // quiet: the next request is shown at once
    // Moved out before any repaint runs, so a request made by a repaint waits for the next
    // interval.
    auto due = std::move(pending_);
    pending_.clear();
    timer_.start();
    for (auto &[key, repaint] : due)
        repaint();
}

}  // namespace zvservices
