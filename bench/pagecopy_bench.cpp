// Page copy benchmark: reads a session page by page from the module emulator through
// ZorvalinCDCDevice and through a minimal raw request/reply loop on the same kind of pty, and
// prints pages/s of each and their ratio, without and with 1 ms USB frames (a reply leaves at the
// next frame boundary, so the link carries at most 1000 pages/s).
//   zv_bench_pagecopy [megabytes (20)] [pages with 1 ms frames (3000)] [rounds (3)]
// Goals: ratio >= 0.85; >= 900 pages/s with 1 ms frames (the link allows 1000).

#include "tests/support/emulator/ModuleEmulator.h"
#include "tests/support/emulator/RawModuleLink.h"
#include "tests/support/fixtures/SdImageFixtures.h"
#include "zvapiusb/device/ZorvalinCDCDevice.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

using namespace zvapiusb;
using namespace zvtest;
using Clock = std::chrono::steady_clock;

namespace {

struct Setup {
    std::vector<uint8_t> image;
    uint32_t first = 0;
    uint32_t pages = 0;
};

// An emulator serving the session with replies on frame boundaries.
bool serve(ModuleEmulator &emu, const Setup &s, std::chrono::microseconds frame) {
    emu.setSdImage(s.image, s.first);
    emu.setFrameInterval(frame);
    return emu.start();
}

double viaDevice(const Setup &s, std::chrono::microseconds frame, uint32_t pages, bool &ok) {
    ModuleEmulator emu;
    if (!serve(emu, s, frame))
        return 0;
    DiscoveredModule m;
    m.nodePath = emu.path();
    m.key = emu.path();
    auto port = cdcDevice::cdcDeviceWithModule(m);
    ZorvalinCDCDevice::Options options;
    options.readIdentity = false;
    auto device = ZorvalinCDCDevice::ZorvalinCDCDeviceWithCDCDevice(port, options);
    // Like a page storer: the next page is asked from the answer of the previous one.
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    uint32_t next = 0;
    ZorvalinCallback<std::vector<uint8_t>> cb;
    cb = [&](const std::shared_ptr<ZorvalinCDCDevice> &dev, const ZorvalinResult<std::vector<uint8_t>> &r) {
        uint32_t number = s.first + next;
        const auto &p = r.value;
        bool good =
            r.ok() && p && p->size() == 512 && std::memcmp(p->data(), &s.image[std::size_t(number) * 512], 512) == 0;
        if (good && ++next < pages && dev->getSDCardPage(s.first + next, cb))
            return;
        std::lock_guard lock(mutex);
        ok = good && next == pages;
        done = true;
        cv.notify_one();
    };
    auto start = Clock::now();
    device->getSDCardPage(s.first, cb);
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return done; });
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    device->terminate();
    device->waitUntilClosed(std::chrono::milliseconds(5000));
    return pages / seconds;
}

double viaRawLoop(const Setup &s, std::chrono::microseconds frame, uint32_t pages, bool &ok) {
    ModuleEmulator emu;
    if (!serve(emu, s, frame))
        return 0;
    RawModuleLink link;
    if (!link.open(emu.path()))
        return 0;
    auto start = Clock::now();
    for (uint32_t i = 0; i < pages && ok; ++i) {
        uint32_t number = s.first + i;
        std::vector<uint8_t> q = {
            '?', 'G', uint8_t(number), uint8_t(number >> 8), uint8_t(number >> 16), uint8_t(number >> 24), 0x0D};
        auto reply = link.request(q, 512);
        ok = reply.size() == 515 && std::memcmp(reply.data() + 2, &s.image[std::size_t(number) * 512], 512) == 0;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return pages / seconds;
}

// Alternates the two readers `rounds` times and reports the best round of each (the machine may
// be shared; the best round is the one least disturbed).
void run(const char *label, const Setup &s, std::chrono::microseconds frame, uint32_t pages, int rounds) {
    double bestRaw = 0, bestDev = 0;
    bool ok = true;
    for (int r = 0; r < rounds; ++r) {
        bool okRaw = true, okDev = true;
        double raw = viaRawLoop(s, frame, pages, okRaw);
        double dev = viaDevice(s, frame, pages, okDev);
        ok = ok && okRaw && okDev;
        std::printf("  %-20s round %d: raw loop %9.1f pages/s  ZorvalinCDCDevice %9.1f pages/s\n", label, r + 1, raw,
                    dev);
        bestRaw = std::max(bestRaw, raw);
        bestDev = std::max(bestDev, dev);
    }
    std::printf("%-22s pages %6u  raw loop %9.1f pages/s  ZorvalinCDCDevice %9.1f pages/s  ratio %.3f%s\n", label,
                pages, bestRaw, bestDev, bestRaw > 0 ? bestDev / bestRaw : 0.0, ok ? "" : "  (COPY MISMATCH)");
}

}  // namespace

int main(int argc, char **argv) {
    unsigned megabytes = argc > 1 ? unsigned(std::strtoul(argv[1], nullptr, 0)) : 20;
    unsigned slowPages = argc > 2 ? unsigned(std::strtoul(argv[2], nullptr, 0)) : 3000;
    int rounds = argc > 3 ? int(std::strtol(argv[3], nullptr, 0)) : 3;
    uint32_t pages = megabytes * 1024u * 1024u / 512u;
    auto builder = SdImageBuilder::oneSession(pages, 100);
    Setup s{builder.image(), builder.firstPage(), pages};
    std::printf("Session of %u pages (%u MB) from the module emulator\n", pages, megabytes);
    run("no frames", s, std::chrono::microseconds(0), pages, rounds);
    run("1 ms USB frames", s, std::chrono::microseconds(1000), std::min(pages, slowPages), rounds);
    return 0;
}
