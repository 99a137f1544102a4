#pragma once
// The module's SD partitions as an in-memory store, for the emulator and for tests.
//
// Partitions 0 to 4, each a run of 512-byte pages; partition 4 holds a descriptor page per
// partition ("FTABLE" records written byte by byte here, independently of the library: 1 and 3
// firmware, 4 info, the others data). One partition is open at a time and has a page cursor.
// Writes come in 32-byte pieces: the sixteenth piece stores the page at the cursor and advances
// it. Reads return the page at the cursor and advance it. Error codes are the module's
// (negative): -321 cannot open, -322 not open, -323 access (past the end, bad length).
//
// Faults for tests: a write error on a given page, a corrupted read-back. Thread-safe.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zvtest {

class ModuleEmulator;

class PartitionStore {
public:
    struct Result {
        int status = 0;
        std::vector<uint8_t> payload;
    };
    using Bytes = std::vector<uint8_t>;
    static constexpr int kPartitions = 5;
    static constexpr int kPageSize = 512;

    PartitionStore();

    Result activate(uint8_t partition);  ///< 255 closes
    Result activePartition() const;      ///< the open partition (255 when none)
    Result seek(uint32_t page);
    Result tell() const;
    Result read();
    Result write(const Bytes &piece);
    Result erase();
    Result size() const;  ///< bytes of the open partition, 4 bytes little-endian
    Result setFlag(uint8_t flag);
    Result flag() const;

    // Inspection.
    Bytes contents(int partition) const;
    Bytes page(int partition, uint32_t page) const;
    std::optional<uint8_t> flagByte() const;
    int openPartition() const;
    int pageWrites() const;
    int pageReads() const;

    // Faults.
    void failWriteOnPage(int partition, uint32_t page, int status);
    /// Page reads of this partition come back with one bit flipped (-1: none).
    void corruptReadBack(int partition);
    void setPage(int partition, uint32_t page, const Bytes &bytes);

private:
    mutable std::mutex mutex_;
    std::array<std::vector<Bytes>, kPartitions> parts_;
    int open_ = -1;
    uint32_t cursor_ = 0;
    Bytes pending_;
    std::optional<uint8_t> flag_;
    int pageWrites_ = 0;
    int pageReads_ = 0;
    int failPartition_ = -1;
    uint32_t failPage_ = 0;
    int failStatus_ = 0;
    int corruptPartition_ = -1;
};

/// The partition store an emulator serves its partition commands from (letters 0 to 5).
std::shared_ptr<PartitionStore> partitionStoreOf(ModuleEmulator &emulator);

}  // namespace zvtest
