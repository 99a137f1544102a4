/*
 * Removes session folders of the older layout below a store root, walking root, then module
 * folders, then session folders through open descriptors. Passes are queued under mutex_ and run
 * one at a time on the worker thread started in the constructor. The timer and clean() only queue
 * passes. Each queued pass keeps the root it was given when queued. The destructor refuses new
 * passes, drops queued ones and joins the worker.
 */
#include "zvservices/engine/ZVStorageCleaner.h"

#include "zvservices/engine/ZVFileSystem.h"
#include "zvservices/engine/ZVSessionFileRepository.h"
#include "zvservices/foundation/ZVLogger.h"

#include <QFile>
#include <QTimer>

#include <dirent.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace zvservices {

namespace {

// The names in an open folder (without "." and ".."); the folder's descriptor is taken over.
std::vector<std::string> namesIn(int fd) {
    std::vector<std::string> names;
    // On success fdopendir owns fd and closedir closes it; on failure fd is still ours, hence the
    // close.
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return names;  // a folder that cannot be listed counts as empty
    }
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

// Opens a real folder below an open folder; a symbolic link is never opened.
int openFolderAt(int folderFd, const char *name) {
    return ::openat(folderFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Any entry kind counts as present: a folder with both the header and the marker is kept, and so
// is one with neither.
bool isOldLayoutFolder(int deviceFd, const char *name) {
    const int fd = openFolderAt(deviceFd, name);
    if (fd < 0)
        return false;
    const bool hasHeader =
        ZVFileSystem::kindAt(fd, ZVSessionFileRepository::kHeaderFileName) != ZVFileSystem::Kind::Missing;
    const bool hasPages =
        ZVFileSystem::kindAt(fd, ZVSessionFileRepository::kOldLayoutMarker) != ZVFileSystem::Kind::Missing;
    ::close(fd);
    return !hasHeader && hasPages;
}

}  // namespace

ZVStorageCleaner &ZVStorageCleaner::sharedInstance() {
    // The instance is never deleted, so its worker thread lives until the process exits.
    static ZVStorageCleaner *const instance = new ZVStorageCleaner();
    return *instance;
}

// worker_ is declared last, so the mutex, queue and root already exist when workerLoop starts.
ZVStorageCleaner::ZVStorageCleaner(std::chrono::milliseconds interval)
    : interval_(interval), root_(ZVSessionFileRepository::applicationDocumentsDirectory()),
      worker_([this] { workerLoop(); }) {}

void ZVStorageCleaner::setRepository(const std::shared_ptr<ZVSessionRepositoryProtocol> &store) {
    if (!store)
        return;
    // The path is read before locking; only the assignment to root_ is guarded.
    const QString root = store->getStoragePath();
    std::lock_guard<std::mutex> lock(mutex_);
    root_ = root;
}

ZVStorageCleaner::~ZVStorageCleaner() {
    stopCleaning();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock so queuePass refuses new passes and the worker's wait wakes and
        // returns; a pass already running finishes before join returns.
        stopping_ = true;
        passes_.clear();
    }
    wake_.notify_all();
    worker_.join();
}

void ZVStorageCleaner::startCleaning() {
    if (started_.load()) {
        ::syslog(LOG_NOTICE, "%s", "Timer already started...");
        return;
    }
    timer_ = std::make_unique<QTimer>();
    timer_->setInterval(int(interval_.count()));
    QObject::connect(timer_.get(), &QTimer::timeout, timer_.get(), [this] { clean(); });
    timer_->start();
    started_.store(true);
    // The first pass is queued at once rather than after one interval.
    clean();
}

void ZVStorageCleaner::stopCleaning() {
    if (timer_)
        timer_->stop();
    timer_.reset();
    started_.store(false);
}

void ZVStorageCleaner::clean(std::function<void()> done) {
    QString root;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied under the lock, so a later setRepository does not change the root of this pass.
        root = root_;
    }
    queuePass(root, std::move(done));
}

void ZVStorageCleaner::clean(ZVSessionRepositoryProtocol &store, std::function<void()> done) {
    queuePass(store.getStoragePath(), std::move(done));
}

void ZVStorageCleaner::queuePass(const QString &root, std::function<void()> done) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return;
        passes_.push_back([root, done = std::move(done)] {
            runPass(root);
            if (done)
                done();
        });
    }
    wake_.notify_one();
}

void ZVStorageCleaner::workerLoop() {
    for (;;) {
        std::function<void()> pass;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !passes_.empty(); });
            // Checked before the queue, so passes still queued are dropped unrun.
            if (stopping_)
                return;
            pass = std::move(passes_.front());
            passes_.pop_front();
        }
        // An exception from a pass or its done callback is logged, and the worker goes on with the
        // next pass.
        try {
            pass();
        } catch (...) {
            ZVLOG("The storage cleaner's pass ended with an exception.");
        }
    }
}

int ZVStorageCleaner::runPass(const QString &root) {
    if (root.isEmpty())
        return 0;
    // The root itself is opened without O_NOFOLLOW; only the levels below it refuse links.
    const int rootFd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
        return 0;
    int removed = 0;
    // namesIn takes over the descriptor it is given, so it gets a duplicate while rootFd stays
    // open for openat.
    for (const std::string &device : namesIn(::dup(rootFd))) {
        const int deviceFd = openFolderAt(rootFd, device.c_str());
        if (deviceFd < 0)
            continue;  // not a folder, or a link
        for (const std::string &session : namesIn(::dup(deviceFd))) {
            if (!isOldLayoutFolder(deviceFd, session.c_str()))
                continue;
            // A failed removal is skipped silently and is not counted.
            if (ZVFileSystem::removeTreeAt(deviceFd, session.c_str()) == 0) {
                ++removed;
                ZVLOG("Removed the session folder of the older layout %s/%s/%s", qPrintable(root), device.c_str(),
                      session.c_str());
            }
        }
        ::close(deviceFd);
    }
    ::close(rootFd);
    return removed;
}

}  // namespace zvservices
