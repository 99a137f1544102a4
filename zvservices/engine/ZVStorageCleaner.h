#pragma once
// Removes session folders of the older store layout: a folder below a module's folder that holds
// "PAGES" and no "session.dat". Nothing else is ever removed, and no symbolic link is followed: a
// link in the store (to a module folder, a session folder or anything in one) is never entered,
// and removing an old-layout folder removes a link in it, not what it points to.
//
// It cleans the local store it is handed (the engine hands the shared cleaner its store at
// start-up); until then, the program's store at its usual place.
//
// Passes run one at a time, in order, on the cleaner's own worker thread. The hourly timer lives
// on the thread that calls startCleaning (the main thread in the program); startCleaning,
// stopCleaning and the destructor belong to that thread, clean() may be called from any thread.

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class QTimer;

namespace zvservices {

class ZVSessionRepositoryProtocol;

class ZVStorageCleaner {
public:
    /// The cleaner of the process, made once on first use (thread-safe) and kept until exit.
    static ZVStorageCleaner &sharedInstance();

    /// A cleaner whose timer fires every `interval` (an hour in the program).
    explicit ZVStorageCleaner(std::chrono::milliseconds interval = std::chrono::hours(1));
    /// Stops the timer, drops passes that have not started and waits for a running one (a pass
    /// never waits for anything but the file system).
    ~ZVStorageCleaner();
    ZVStorageCleaner(const ZVStorageCleaner &) = delete;
    ZVStorageCleaner &operator=(const ZVStorageCleaner &) = delete;

    /// Starts the repeating timer on the calling thread's event loop and queues one pass at once.
    /// When already started, writes "Timer already started..." to the system log and does nothing.
    void startCleaning();
    /// Stops the timer.
    void stopCleaning();
    /// Queues one pass and returns at once; `done`, when given, runs on the worker after the pass.
    void clean(std::function<void()> done = {});
    /// Queues one pass over that store's root (a storing run cleans the store it works on).
    void clean(ZVSessionRepositoryProtocol &store, std::function<void()> done = {});
    /// The store whose root later passes clean (any thread).
    void setRepository(const std::shared_ptr<ZVSessionRepositoryProtocol> &store);

    /// True while the timer is set.
    bool started() const { return started_.load(); }
    /// The repeating timer while started, else null.
    QTimer *timer() const { return timer_.get(); }
    std::chrono::milliseconds interval() const { return interval_; }

    /// One pass over the store's root folder, on the calling thread. Returns the number of folders
    /// removed.
    static int runPass(const QString &root);

private:
    void workerLoop();
    void queuePass(const QString &root, std::function<void()> done);

    const std::chrono::milliseconds interval_;
    std::unique_ptr<QTimer> timer_;
    std::atomic<bool> started_{false};

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> passes_;
    QString root_;  ///< guarded by mutex_
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace zvservices
