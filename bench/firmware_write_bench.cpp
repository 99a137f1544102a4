// Image write benchmark: writes one full main-processor image (224 pages = 3,584 32-byte writes,
// then 224 page reads for the check, plus the descriptor steps) into partition 1 of the module
// emulator through ZorvalinCDCDevice and the partition writer, and sends the same request sequence
// through a minimal raw request/reply loop. Prints requests/s of each and their ratio, first with
// zero turnaround (the host's own overhead decides), then with 1 ms USB frames (a reply leaves at
// the next frame boundary, so the link decides, as it does for a user).
//   zv_bench_firmware_write [rounds without frames (5)] [rounds with 1 ms frames (3)]
// Goals: ratio >= 0.95 with 1 ms frames; the zero-turnaround ratio is reported for comparison.

#include "tests/support/emulator/ModuleEmulator.h"
#include "tests/support/emulator/RawModuleLink.h"
#include "tests/support/fixtures/FirmwareFixtures.h"
#include "zvapiusb/device/ZorvalinCDCDevice.h"
#include "zvapiusb/firmware/ZorvalinCDCPartitionChannel.h"
#include "zvapiusb/firmware/ZorvalinFirmwareFile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

using namespace zvapiusb;
using namespace zvtest;
using Clock = std::chrono::steady_clock;
using V = std::vector<uint8_t>;

namespace {

struct Figure {
    double seconds = 0;
    std::size_t requests = 0;
    bool ok = false;
};

Figure viaWriter(const QByteArray &image, std::chrono::microseconds frame) {
    Figure f;
    ModuleEmulator emu;
    emu.setFrameInterval(frame);
    if (!emu.start())
        return f;
    DiscoveredModule m;
    m.nodePath = emu.path();
    m.key = emu.path();
    std::promise<void> identified;
    ZorvalinCDCDevice::Options options;
    options.identityObserver = [&identified](const auto &, const auto &) { identified.set_value(); };
    auto device = ZorvalinCDCDevice::ZorvalinCDCDeviceWithCDCDevice(cdcDevice::cdcDeviceWithModule(m), options);
    identified.get_future().wait();
    ZorvalinPartitionWriter writer(std::make_shared<ZorvalinCDCPartitionChannel>(device));
    writer.setProgress([](const char *) {});
    const std::size_t before = emu.receivedCount();
    const auto start = Clock::now();
    f.ok = writer._performWriteBinaryData(image, 0x8400, "1.0.7", 1).ok();
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.requests = emu.receivedCount() - before;
    device->terminate();
    device->waitUntilClosed(std::chrono::seconds(5));
    return f;
}

// The writer's request sequence for one image, as raw packets: descriptor read, descriptor write,
// open, erase, seek, the page writes, seek, the page reads, close, descriptor write.
Figure viaRawLoop(const QByteArray &image, std::chrono::microseconds frame) {
    Figure f;
    ModuleEmulator emu;
    emu.setFrameInterval(frame);
    RawModuleLink link;
    if (!emu.start() || !link.open(emu.path()))
        return f;
    bool ok = true;
    auto req = [&](V packet, int replyLength) {
        ok = ok && !link.request(packet, replyLength).empty();
        ++f.requests;
    };
    auto open = [&](uint8_t p) { req({'!', '0', p, 0x0D}, 0); };
    auto seek = [&](uint8_t page) { req({'!', '1', page, 0, 0, 0, 0x0D}, 0); };
    auto writePage = [&](const char *bytes) {
        for (int piece = 0; piece < 16; ++piece) {
            V packet = {'!', '2'};
            packet.insert(packet.end(), bytes + piece * 32, bytes + piece * 32 + 32);
            packet.push_back(0x0D);
            req(packet, 0);
        }
    };
    const QByteArray descriptor(512, '\0');
    auto descriptorWrite = [&] {
        open(4);
        seek(1);
        writePage(descriptor.constData());
        open(255);
    };
    const auto start = Clock::now();
    open(255);
    open(4);
    seek(1);
    req({'?', '2', 0x0D}, 512);
    open(255);
    descriptorWrite();
    open(1);
    req({'!', '3', 0x0D}, 0);
    seek(0);
    const int pages = int(image.size() / 512);
    for (int p = 0; p < pages; ++p)
        writePage(image.constData() + p * 512);
    seek(0);
    for (int p = 0; p < pages; ++p)
        req({'?', '2', 0x0D}, 512);
    open(255);
    descriptorWrite();
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.ok = ok;
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void run(const char *label, const QByteArray &image, std::chrono::microseconds frame, int rounds, double goal) {
    std::printf("Image of %lld bytes (%lld pages) into partition 1 of the module emulator, %s\n",
                static_cast<long long>(image.size()), static_cast<long long>(image.size() / 512), label);
    std::vector<double> rawRates, writerRates, ratios;
    for (int r = 0; r < rounds; ++r) {
        const Figure raw = viaRawLoop(image, frame);
        const Figure w = viaWriter(image, frame);
        const double rawRate = raw.requests / raw.seconds, wRate = w.requests / w.seconds;
        std::printf("round %d: raw loop %zu requests in %.3f s (%.0f/s)  writer %zu requests in %.3f s (%.0f/s)  "
                    "ratio %.3f%s\n",
                    r + 1, raw.requests, raw.seconds, rawRate, w.requests, w.seconds, wRate, wRate / rawRate,
                    raw.ok && w.ok ? "" : "  (FAILED)");
        rawRates.push_back(rawRate);
        writerRates.push_back(wRate);
        ratios.push_back(wRate / rawRate);
    }
    std::printf("median, %s: raw loop %.0f requests/s, writer %.0f requests/s (one image in %.2f s), ratio %.3f", label,
                median(rawRates), median(writerRates), 3856.0 / median(writerRates), median(ratios));
    if (goal > 0)
        std::printf(" (goal >= %.2f)", goal);
    std::printf("\n\n");
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int framedRounds = argc > 2 ? std::atoi(argv[2]) : 3;
    auto package = *ZorvalinFirmwareFile::zffWithFile(zvfixtures::samplePackage("1.0.7"));
    const QByteArray image = *package.bin();
    run("zero turnaround", image, std::chrono::microseconds(0), rounds, 0);
    run("1 ms USB frames", image, std::chrono::microseconds(1000), framedRounds, 0.95);
    return 0;
}
