#pragma once
// The plainest possible host for the emulator: opens the pty in raw mode and runs one request at
// a time with write, poll and read. Used to check the emulator itself and as the baseline of the
// page-copy benchmark.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zvtest {

class RawModuleLink {
public:
    RawModuleLink() = default;
    ~RawModuleLink();
    bool open(const std::string &path);
    void close();
    /// Writes `packet`, then reads until a reply of `payloadLength` bytes (0: to CR) after the
    /// two-byte head is complete; returns the whole reply (head, payload, CR) or empty on time-out.
    std::vector<uint8_t> request(const std::vector<uint8_t> &packet, int payloadLength,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
    /// Reads whatever arrives within the time (for garbage checks).
    std::vector<uint8_t> drain(std::chrono::milliseconds timeout);

private:
    int fd_ = -1;
};

}  // namespace zvtest
