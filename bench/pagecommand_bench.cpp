// Page command benchmark: reads a session page by page from one module emulator through chained
// ZVCommandGetPage objects (each next command sent from the previous one's report, as the page
// storer does) and through direct getSDCardPage calls chained the same way on the same device
// object, and prints pages/s of each and their ratio, without and with 1 ms USB frames.
// The two readers alternate in stretches of 1024 pages over the whole session, so a busy machine
// slows both alike; each round reads the whole session both ways, and the best round counts.
//   zv_bench_pagecommand [megabytes (20)] [pages with 1 ms frames (3000)] [rounds (3)]
// Goal: ratio >= 0.95.

#include "tests/support/emulator/FakeModuleDiscovery.h"
#include "tests/support/emulator/ModuleEmulator.h"
#include "tests/support/fixtures/SdImageFixtures.h"
#include "zvapiusb/device/ZorvalinCDCDevice.h"
#include "zvservices/engine/ZVCommandFactory.h"
#include "zvservices/engine/ZVCommandGetPage.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

using namespace zvapiusb;
using namespace zvservices;
using Clock = std::chrono::steady_clock;

namespace {

struct Session {
    std::vector<uint8_t> image;
    uint32_t first = 0;
    uint32_t pages = 0;
    bool matches(uint64_t number, const std::vector<uint8_t> &page) const {
        return page.size() == 512 && std::memcmp(page.data(), &image[std::size_t(number) * 512], 512) == 0;
    }
};

/// Waits for the end of one chained read.
struct Finish {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    void set(bool good) {
        std::lock_guard lock(mutex);
        ok = good;
        done = true;
        cv.notify_one();
    }
    bool wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return done; });
        return ok;
    }
};

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

/// Reads pages [from, from + pages) with direct getSDCardPage calls; returns the seconds taken.
double viaDevice(const std::shared_ptr<ZorvalinCDCDevice> &device, const Session &s, uint32_t from, uint32_t pages,
                 bool &ok) {
    Finish finish;
    uint32_t next = 0;
    ZorvalinCallback<std::vector<uint8_t>> cb;
    cb = [&](const std::shared_ptr<ZorvalinCDCDevice> &dev, const ZorvalinResult<std::vector<uint8_t>> &r) {
        const bool good = r.ok() && r.value && s.matches(from + next, *r.value);
        if (good && ++next < pages && dev->getSDCardPage(from + next, cb))
            return;
        finish.set(good && next == pages);
    };
    const auto start = Clock::now();
    device->getSDCardPage(from, cb);
    ok = finish.wait() && ok;
    return secondsSince(start);
}

/// The page storer's way: one command per page, the next one made and sent from the report.
class CommandChain : public ZVCommandDelegate, public std::enable_shared_from_this<CommandChain> {
public:
    CommandChain(std::shared_ptr<ZorvalinCDCDevice> device, const Session &s, uint32_t pages)
        : device_(std::move(device)), session_(s), pages_(pages) {}
    void send(uint64_t number) {
        auto command = factory_.createGetPageCommand(number);
        command->setCommandDelegate(shared_from_this());
        command->setDevice(device_);
        command->setAllowRetry(true);
        command->setRetryNumber(5);
        command->execute();
    }
    void onCommandExecuted(const std::shared_ptr<ZVCommand> &command, const std::shared_ptr<ZorvalinUSBDevice> &,
                           ZVCommandStatus status, const ZVCommandResult &result) override {
        const uint64_t number = static_cast<ZVCommandGetPage &>(*command).pageNumber();
        const auto *page = std::get_if<std::vector<uint8_t>>(&result);
        const bool good = status == ZVCommandStatusSucceeded && page && session_.matches(number, *page);
        if (good && ++received_ < pages_) {
            send(number + 1);
            return;
        }
        finish.set(good && received_ == pages_);
    }
    Finish finish;

private:
    std::shared_ptr<ZorvalinCDCDevice> device_;
    const Session &session_;
    uint32_t pages_;
    uint32_t received_ = 0;
    ZVCommandFactory factory_;
};

/// Reads pages [from, from + pages) through chained page commands; returns the seconds taken.
double viaCommands(const std::shared_ptr<ZorvalinCDCDevice> &device, const Session &s, uint32_t from, uint32_t pages,
                   bool &ok) {
    auto chain = std::make_shared<CommandChain>(device, s, pages);
    const auto start = Clock::now();
    chain->send(from);
    ok = chain->finish.wait() && ok;
    return secondsSince(start);
}

void run(const char *label, const Session &s, std::chrono::microseconds frame, uint32_t pages, int rounds) {
    zvtest::ModuleEmulator emulator;
    emulator.setSdImage(s.image, s.first);
    emulator.setFrameInterval(frame);
    if (!emulator.start()) {
        std::printf("%s: no pseudo-terminal\n", label);
        return;
    }
    auto port = cdcDevice::cdcDeviceWithModule(zvtest::FakeModuleDiscovery::normalModule(emulator.path(), 0x14200000));
    ZorvalinCDCDevice::Options options;
    options.readIdentity = false;
    auto device = ZorvalinCDCDevice::ZorvalinCDCDeviceWithCDCDevice(port, options);
    double bestDirect = 0, bestCommands = 0;
    bool ok = true;
    constexpr uint32_t kStretch = 1024;
    for (int r = 0; r < rounds; ++r) {
        double directSeconds = 0, commandSeconds = 0;
        for (uint32_t done = 0; done < pages; done += kStretch) {
            const uint32_t n = std::min(kStretch, pages - done);
            directSeconds += viaDevice(device, s, s.first + done, n, ok);
            commandSeconds += viaCommands(device, s, s.first + done, n, ok);
        }
        const double direct = pages / directSeconds;
        const double commands = pages / commandSeconds;
        std::printf("  %-18s round %d: getSDCardPage %9.1f pages/s  ZVCommandGetPage %9.1f pages/s\n", label, r + 1,
                    direct, commands);
        bestDirect = std::max(bestDirect, direct);
        bestCommands = std::max(bestCommands, commands);
    }
    std::printf("%-20s pages %6u  getSDCardPage %9.1f pages/s  ZVCommandGetPage %9.1f pages/s  ratio %.3f%s\n", label,
                pages, bestDirect, bestCommands, bestDirect > 0 ? bestCommands / bestDirect : 0.0,
                ok ? "" : "  (COPY MISMATCH)");
    device->terminate();
    device->waitUntilClosed(std::chrono::milliseconds(5000));
}

}  // namespace

int main(int argc, char **argv) {
    const unsigned megabytes = argc > 1 ? unsigned(std::strtoul(argv[1], nullptr, 0)) : 20;
    const unsigned framedPages = argc > 2 ? unsigned(std::strtoul(argv[2], nullptr, 0)) : 3000;
    const int rounds = argc > 3 ? int(std::strtol(argv[3], nullptr, 0)) : 3;
    const uint32_t pages = megabytes * 1024u * 1024u / 512u;
    const auto builder = zvtest::SdImageBuilder::oneSession(pages, 100);
    const Session s{builder.image(), builder.firstPage(), pages};
    std::printf("Session of %u pages (%u MB) from the module emulator\n", pages, megabytes);
    run("no frames", s, std::chrono::microseconds(0), pages, rounds);
    run("1 ms USB frames", s, std::chrono::microseconds(1000), std::min(pages, framedPages), rounds);
    return 0;
}
