#pragma once
// Writes a stream of blocks to an open file on a thread of its own, in order, while the caller
// fills the next block: the caller's work and the file system's overlap. Memory stays flat: at
// most `depth` blocks exist, and a caller that runs ahead waits for one to come free. Every MiB
// written, write-back to the disk is started, so a final fsync has little left to do.
//
// The first write error is kept and returned by every later call; blocks after it are dropped.
// One caller at a time (any thread); the writing thread never waits for the caller, so the
// destructor may join it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zvservices {

class ZVWriteBehind {
public:
    ZVWriteBehind(int fd, std::size_t blockSize, int depth);
    /// Stops after the write in progress; blocks not yet written are dropped.
    ~ZVWriteBehind();
    ZVWriteBehind(const ZVWriteBehind &) = delete;
    ZVWriteBehind &operator=(const ZVWriteBehind &) = delete;

    /// Makes sure the current block has `bytes` free (at most the block size), handing a fuller
    /// one to the writing thread. Returns the first write error so far, or 0.
    int reserve(std::size_t bytes);
    /// Where the next bytes go, and how many are free there.
    uint8_t *tail() { return current_->data.data() + current_->used; }
    std::size_t room() const { return current_->data.size() - current_->used; }
    /// Counts `bytes` written at tail() as part of the stream.
    void commit(std::size_t bytes) { current_->used += bytes; }

    /// Hands over the current block and waits until everything is written. Returns the first
    /// write error, or 0. Nothing may be added afterwards.
    int finish();

private:
    struct Block {
        std::vector<uint8_t> data;
        std::size_t used = 0;
    };
    void submit(std::unique_lock<std::mutex> &lock);
    void run();

    const int fd_;
    std::atomic<int> error_{0};
    std::unique_ptr<Block> current_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Block>> queued_;
    std::vector<std::unique_ptr<Block>> free_;
    bool writing_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace zvservices
