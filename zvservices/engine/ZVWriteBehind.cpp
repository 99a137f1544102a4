/*
 * Passes filled blocks from the caller to a writer thread through a queue, with a pool of free
 * blocks bounding memory. The caller fills current_ through tail and commit; reserve and finish
 * queue it and take a free block, waiting while none is free. run() pops blocks in order, writes
 * each one outside the lock and returns it to the pool, and one condition variable wakes both
 * sides.
 */
#include "zvservices/engine/ZVWriteBehind.h"

#include "zvservices/engine/ZVFileSystem.h"

#include <fcntl.h>
#include <sys/types.h>

namespace zvservices {

namespace {

// Write-back to the disk starts for every this many bytes written.
constexpr off_t kWriteBackStep = 1024 * 1024;

}  // namespace

ZVWriteBehind::ZVWriteBehind(int fd, std::size_t blockSize, int depth) : fd_(fd) {
    for (int i = 0; i < depth; ++i) {
        auto block = std::make_unique<Block>();
        block->data.resize(blockSize);
        free_.push_back(std::move(block));
    }
    // One of the depth blocks becomes current at once, so depth must be at least one, and the
    // writer thread can hold at most depth minus one blocks.
    current_ = std::move(free_.back());
    free_.pop_back();
    thread_ = std::thread([this] { run(); });
}

ZVWriteBehind::~ZVWriteBehind() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Queued blocks are dropped so the thread stops after at most the write it is doing.
        queued_.clear();
    }
    changed_.notify_all();
    thread_.join();
}

void ZVWriteBehind::submit(std::unique_lock<std::mutex> &lock) {
    queued_.push_back(std::move(current_));
    changed_.notify_all();
    changed_.wait(lock, [this] { return !free_.empty(); });
    current_ = std::move(free_.back());
    free_.pop_back();
    current_->used = 0;
}

int ZVWriteBehind::reserve(std::size_t bytes) {
    if (room() < bytes) {
        std::unique_lock<std::mutex> lock(mutex_);
        submit(lock);
    }
    return error_.load();
}

int ZVWriteBehind::finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (current_->used > 0)
        submit(lock);
    // writing_ covers the block the writer has already popped, so an empty queue alone does not
    // mean everything is written.
    changed_.wait(lock, [this] { return queued_.empty() && !writing_; });
    return error_.load();
}

void ZVWriteBehind::run() {
    off_t written = 0;
    off_t writeBackFrom = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
        if (stopping_)
            return;
        std::unique_ptr<Block> block = std::move(queued_.front());
        queued_.pop_front();
        writing_ = true;
        lock.unlock();

        // After the first error, later blocks are still returned to the pool, so the caller never
        // stalls before it sees the error.
        if (error_.load() == 0) {
            if (const int err = ZVFileSystem::writeAll(fd_, block->data.data(), block->used)) {
                error_.store(err);
            } else {
                written += off_t(block->used);
                // With 256 KiB blocks, write-back starts after every fourth block and covers the
                // MiB just written.
                if (written - writeBackFrom >= kWriteBackStep) {
                    // Only a hint: a write-back failure shows at the caller's fsync.
                    ::sync_file_range(fd_, writeBackFrom, written - writeBackFrom, SYNC_FILE_RANGE_WRITE);
                    writeBackFrom = written;
                }
            }
        }

        lock.lock();
        writing_ = false;
        free_.push_back(std::move(block));
        changed_.notify_all();
    }
}

}  // namespace zvservices
