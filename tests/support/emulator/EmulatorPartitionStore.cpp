/*
 * Holds five partitions of 512-byte pages in memory and serves them through one open partition and
 * a page cursor, with every method taking the same mutex. activate selects a partition and resets
 * the cursor and any half-built page; seek, tell, read, write, erase and size then work on that
 * partition. Failures come back as a negative status in Result, not as exceptions. The inspection
 * and fault methods let a test read or set pages directly, count page reads and writes, make
 * writes at one page fail, or alter reads from one partition.
 */
#include "EmulatorPartitionStore.h"

#include <algorithm>

namespace zvtest {

namespace {

constexpr int kOpenError = -321;
constexpr int kNotOpen = -322;
constexpr int kAccess = -323;
// Page counts per partition: 64 for 0 and 2 (32768 bytes), 256 for 1 and 3, and 16 for 4, enough
// for its five descriptor pages.
constexpr uint32_t kPages[PartitionStore::kPartitions] = {64, 256, 64, 256, 16};

std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

}  // namespace

PartitionStore::PartitionStore() {
    for (int p = 0; p < kPartitions; ++p)
        parts_[p].assign(kPages[p], Bytes(kPageSize, 0xFF));
    for (int p = 0; p < kPartitions; ++p) {
        // Descriptor record: mark, id, type, size (LE32), status complete, the rest zero.
        Bytes page(kPageSize, 0);
        const char mark[] = "FTABLE";
        std::copy(mark, mark + 6, page.begin());
        page[6] = uint8_t(p);
        // Type byte 2 for partitions 1 and 3, 3 for partition 4, 1 for 0 and 2; the size field for
        // partition 1 is 256 * 512 = 131072.
        page[7] = (p == 1 || p == 3) ? 2 : p == 4 ? 3 : 1;
        const auto size = le32(kPages[p] * kPageSize);
        std::copy(size.begin(), size.end(), page.begin() + 8);
        page[12] = 1;
        // Descriptor p goes to page p of partition 4, replacing its 0xFF fill.
        parts_[4][p] = page;
    }
}

PartitionStore::Result PartitionStore::activate(uint8_t partition) {
    std::lock_guard lock(mutex_);
    // Every call, even a failing one, drops a half-built page and rewinds the cursor; a number
    // above 4 keeps the previous partition open.
    pending_.clear();
    cursor_ = 0;
    if (partition == 0xFF) {
        open_ = -1;
        return {};
    }
    if (partition >= kPartitions)
        return {kOpenError, {}};
    open_ = partition;
    return {};
}

PartitionStore::Result PartitionStore::activePartition() const {
    std::lock_guard lock(mutex_);
    return {0, {uint8_t(open_ < 0 ? 0xFF : open_)}};
}

PartitionStore::Result PartitionStore::seek(uint32_t page) {
    std::lock_guard lock(mutex_);
    if (open_ < 0)
        return {kNotOpen, {}};
    // Valid pages are 0 to count - 1; seeking to the count itself fails.
    if (page >= parts_[open_].size())
        return {kAccess, {}};
    cursor_ = page;
    pending_.clear();
    return {};
}

PartitionStore::Result PartitionStore::tell() const {
    std::lock_guard lock(mutex_);
    if (open_ < 0)
        return {kNotOpen, {}};
    return {0, le32(cursor_)};
}

PartitionStore::Result PartitionStore::read() {
    std::lock_guard lock(mutex_);
    if (open_ < 0)
        return {kNotOpen, {}};
    if (cursor_ >= parts_[open_].size())
        return {kAccess, {}};
    // The page is copied, so the bit flip below never reaches the stored page; pageReads_ counts
    // only reads that succeed.
    Bytes page = parts_[open_][cursor_++];
    ++pageReads_;
    if (open_ == corruptPartition_)
        page[0] ^= 0x01;
    return {0, page};
}

PartitionStore::Result PartitionStore::write(const Bytes &piece) {
    std::lock_guard lock(mutex_);
    if (open_ < 0)
        return {kNotOpen, {}};
    // Pieces must be exactly 32 bytes; sixteen of them fill a page, which then replaces the page
    // at the cursor and advances it.
    if (piece.size() != 32 || cursor_ >= parts_[open_].size())
        return {kAccess, {}};
    // The armed fault is checked before appending, so the failing piece is not buffered while
    // earlier pieces stay pending; it fires on every later write at that page.
    if (open_ == failPartition_ && cursor_ == failPage_)
        return {failStatus_, {}};
    pending_.insert(pending_.end(), piece.begin(), piece.end());
    if (pending_.size() == kPageSize) {
        parts_[open_][cursor_++] = pending_;
        pending_.clear();
        ++pageWrites_;
    }
    return {};
}

PartitionStore::Result PartitionStore::erase() {
    std::lock_guard lock(mutex_);
    if (open_ < 0)
        return {kNotOpen, {}};
    // If partition 4 is open, its descriptor pages are wiped as well.
    for (Bytes &page : parts_[open_])
        std::fill(page.begin(), page.end(), 0xFF);
    cursor_ = 0;
    pending_.clear();
    return {};
}

PartitionStore::Result PartitionStore::size() const {
    std::lock_guard lock(mutex_);
    if (open_ < 0)
        return {kNotOpen, {}};
    return {0, le32(uint32_t(parts_[open_].size()) * kPageSize)};
}

// Works with or without an open partition; flag() answers 0 until a flag is set.
PartitionStore::Result PartitionStore::setFlag(uint8_t flag) {
    std::lock_guard lock(mutex_);
    flag_ = flag;
    return {};
}

PartitionStore::Result PartitionStore::flag() const {
    std::lock_guard lock(mutex_);
    return {0, {flag_.value_or(0)}};
}

// Expects partition 0 to 4; pages are joined in order into one buffer.
PartitionStore::Bytes PartitionStore::contents(int partition) const {
    std::lock_guard lock(mutex_);
    Bytes out;
    for (const Bytes &page : parts_[partition])
        out.insert(out.end(), page.begin(), page.end());
    return out;
}

PartitionStore::Bytes PartitionStore::page(int partition, uint32_t page) const {
    std::lock_guard lock(mutex_);
    return parts_[partition][page];
}

std::optional<uint8_t> PartitionStore::flagByte() const {
    std::lock_guard lock(mutex_);
    return flag_;
}

int PartitionStore::openPartition() const {
    std::lock_guard lock(mutex_);
    return open_;
}

int PartitionStore::pageWrites() const {
    std::lock_guard lock(mutex_);
    return pageWrites_;
}

int PartitionStore::pageReads() const {
    std::lock_guard lock(mutex_);
    return pageReads_;
}

// Partition -1, the initial value, never matches an open partition, so no write fails until this
// is called.
void PartitionStore::failWriteOnPage(int partition, uint32_t page, int status) {
    std::lock_guard lock(mutex_);
    failPartition_ = partition;
    failPage_ = page;
    failStatus_ = status;
}

void PartitionStore::corruptReadBack(int partition) {
    std::lock_guard lock(mutex_);
    corruptPartition_ = partition;
}

void PartitionStore::setPage(int partition, uint32_t page, const Bytes &bytes) {
    std::lock_guard lock(mutex_);
    parts_[partition][page] = bytes;
}

}  // namespace zvtest
