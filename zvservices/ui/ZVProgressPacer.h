#pragma once
// Repaints of progress at a human rate. The engine tells of progress many times a second; a
// screen shows the first figure at once, gathers what comes during the next interval and shows
// the newest of it when the interval ends, and so on while progress keeps coming. Repaints of
// other changes (a status that ends the progress) do not wait: the screen does them itself, and
// a gathered progress repaint that follows reads the figures as they are then.
//
// Threads: the main thread (a QTimer of the owner's).

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

namespace zvservices {

class ZVProgressPacer final : public QObject {
public:
    /// A few repaints a second.
    static constexpr std::chrono::milliseconds kInterval{250};
    using Repaint = std::function<void()>;

    explicit ZVProgressPacer(QObject *parent, std::chrono::milliseconds interval = kInterval);

    /// The progress of `key` changed; `repaint` shows it, now or when the current interval ends
    /// (only the newest repaint of a key is kept).
    void request(const QString &key, Repaint repaint);
    /// Drops the repaints that wait (the owner repainted everything).
    void clear() { pending_.clear(); }
    /// Repaints waiting for the interval's end.
    std::size_t pendingCount() const { return pending_.size(); }

private:
    void intervalEnded();

    QTimer timer_;
    std::vector<std::pair<QString, Repaint>> pending_;
};

}  // namespace zvservices
