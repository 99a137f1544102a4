// Framing throughput through the device object, for bytes a module sends while no query waits:
// well-formed page replies against random bytes (a noisy line), alternating, best round of each.
//  - through the pty: the module emulator writes the stream as fast as the device object's
//    reader takes it in (port, reader thread, framing, dropping); the rate is what it took in
//    during `seconds`.
//  - framing alone: the same streams handed to ZorvalinCDCDevice directly in 4 KiB chunks.
//   zv_bench_framing [seconds through the pty (1)] [megabytes per stream (32)] [rounds (3)]
// Goal: random bytes taken in at >= 0.5 of the well-formed rate.

#include "tests/support/emulator/FakeModuleDiscovery.h"
#include "tests/support/emulator/ModuleEmulator.h"
#include "zvapiusb/device/ZorvalinCDCDevice.h"
#include "zvapiusb/transport/ZvLog.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <utility>

using namespace zvapiusb;
using namespace zvtest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kChunk = 4096;  // what one read of the port typically hands over

std::vector<uint8_t> pageReplies(std::size_t bytes) {
    std::vector<uint8_t> out;
    for (uint32_t p = 0; out.size() + 515 <= bytes; ++p) {
        out.push_back('?');
        out.push_back('G');
        for (int i = 0; i < 512; ++i)
            out.push_back(uint8_t(i * 31 + p));
        out.push_back(0x0D);
    }
    return out;
}

std::vector<uint8_t> randomBytes(std::size_t bytes) {
    std::vector<uint8_t> out(bytes);
    std::mt19937_64 rng(42);
    for (auto &b : out)
        b = uint8_t(rng());
    return out;
}

// MB/s of one pass of the stream through a fresh device object.
double feed(ModuleEmulator &emu, const std::vector<uint8_t> &stream) {
    auto port = cdcDevice::cdcDeviceWithModule(FakeModuleDiscovery::normalModule(emu.path(), 0x14200000));
    ZorvalinCDCDevice::Options options;
    options.readIdentity = false;
    auto device = ZorvalinCDCDevice::ZorvalinCDCDeviceWithCDCDevice(port, options);
    const auto start = Clock::now();
    for (std::size_t at = 0; at < stream.size(); at += kChunk)
        device->cdcDeviceDidReceivedData(*port, stream.data() + at, std::min(kChunk, stream.size() - at));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    device->terminate();
    device->waitUntilClosed(std::chrono::milliseconds(5000));
    return double(stream.size()) / seconds / 1e6;
}

// MB/s the device object takes in through the pty while the emulator streams `stream` over and over.
double throughPty(const std::vector<uint8_t> &stream, double seconds) {
    ModuleEmulator emu;
    if (!emu.start())
        return 0;
    auto port = cdcDevice::cdcDeviceWithModule(FakeModuleDiscovery::normalModule(emu.path(), 0x14200000));
    ZorvalinCDCDevice::Options options;
    options.readIdentity = false;
    auto device = ZorvalinCDCDevice::ZorvalinCDCDeviceWithCDCDevice(port, options);
    std::size_t at = 0;
    emu.setNoise([&] {
        std::vector<uint8_t> chunk(stream.begin() + long(at),
                                   stream.begin() + long(std::min(at + 65536, stream.size())));
        at = at + 65536 >= stream.size() ? 0 : at + 65536;
        return chunk;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // warm up
    const uint64_t from = emu.noiseBytesWritten();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const uint64_t to = emu.noiseBytesWritten();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    emu.setNoise(nullptr);
    device->terminate();
    device->waitUntilClosed(std::chrono::milliseconds(5000));
    return double(to - from) / elapsed / 1e6;
}

void report(const char *label, const std::vector<std::pair<double, double>> &rounds) {
    double good = 0, bad = 0;
    for (std::size_t r = 0; r < rounds.size(); ++r) {
        std::printf("  %-22s round %zu: well-formed page replies %8.1f MB/s  random bytes %8.1f MB/s\n", label, r + 1,
                    rounds[r].first, rounds[r].second);
        good = std::max(good, rounds[r].first);
        bad = std::max(bad, rounds[r].second);
    }
    std::printf("%-24s well-formed %8.1f MB/s  random %8.1f MB/s  ratio %.3f\n", label, good, bad,
                good > 0 ? bad / good : 0.0);
}

}  // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::strtod(argv[1], nullptr) : 1.0;
    const std::size_t megabytes = argc > 2 ? std::strtoul(argv[2], nullptr, 0) : 32;
    const int rounds = argc > 3 ? int(std::strtol(argv[3], nullptr, 0)) : 3;
    std::atomic<uint64_t> logLines{0};
    setZvLogSink([&](int, const char *) { ++logLines; });  // counted, not printed
    ModuleEmulator idle;
    if (!idle.start()) {
        std::fprintf(stderr, "no pty\n");
        return 1;
    }
    const auto wellFormed = pageReplies(megabytes << 20);
    const auto noise = randomBytes(megabytes << 20);
    std::vector<std::pair<double, double>> pty, direct;
    for (int r = 0; r < rounds; ++r)
        pty.emplace_back(throughPty(wellFormed, seconds), throughPty(noise, seconds));
    for (int r = 0; r < rounds; ++r)
        direct.emplace_back(feed(idle, wellFormed), feed(idle, noise));
    setZvLogSink(nullptr);
    report("through the pty", pty);
    report("framing alone", direct);
    std::printf("(log lines written meanwhile: %llu)\n", static_cast<unsigned long long>(logLines.load()));
    return 0;
}
