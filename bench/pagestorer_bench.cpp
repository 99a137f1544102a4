// Page storer benchmark: a session stored from the module emulator through ZVSessionPageStorer
// (page commands with their retries armed, encryption into the store, the CRC check, the progress
// notifications delivered on the main thread) against the raw request/reply loop of the page-copy
// benchmark on the same kind of emulator, at zero turnaround and with 1 ms USB frames (a reply
// leaves at the next frame boundary, so the link carries at most 1000 pages/s).
//
// The emulator runs in a process of its own (zv_module_emulator, one per copy), so the figures
// are the copying side's alone. For each reader it prints pages/s and this process's CPU time per
// page (user + system from getrusage over the copy), and for the page storer the same CPU split by
// thread (from each thread's scheduler run time). CPU time is what the copy costs, whatever else
// the machine runs; the rates suffer from a busy machine, so the two readers alternate and every
// figure is given as min/median/max over the rounds, the ratios as the median of the rounds' own
// ratios (each round's two copies run back to back).
//   zv_bench_pagestorer [megabytes (20)] [pages with 1 ms frames (3000)] [rounds (5)]
// The last line:
//   cpu per page ratio (storer/raw, 1 ms frames): X.XX   rate ratio (zero turnaround): Y.YY
// Goals: X <= 1.5, Y >= 0.9, and at 1 ms frames a rate ratio >= 0.97. Every stored file is
// decrypted and compared with the image.

#include "tests/support/emulator/RawModuleLink.h"
#include "tests/support/fixtures/SdImageFixtures.h"
#include "tests/support/fixtures/SessionKeyFixtures.h"
#include "zvapiusb/device/ZorvalinCDCDevice.h"
#include "zvservices/engine/ZVCommandFactory.h"
#include "zvservices/engine/ZVCommandGetSessionList.h"
#include "zvservices/engine/ZVEncryptor.h"
#include "zvservices/engine/ZVOperationQueue.h"
#include "zvservices/engine/ZVSessionFileRepository.h"
#include "zvservices/engine/ZVSessionPageStorer.h"
#include "zvservices/foundation/ZVNotificationCenter.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

using namespace zvapiusb;
using namespace zvservices;
using namespace zvtest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kSerial[] = "ZV0000000000000042";

struct Setup {
    SdImageBuilder builder;
    QByteArray privateKey;
    std::string imagePath;  // the image as the emulator process reads it
};

/// CPU microseconds per page by thread name ("main" for the main thread, "(unnamed)" for threads
/// that kept the program's name).
using ThreadCpu = std::map<std::string, double>;

/// One copy: pages/s, this process's CPU microseconds per page, and the same split by thread.
struct Copy {
    double rate = 0;
    double cpuPerPage = 0;
    ThreadCpu threads;
};

double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

std::string firstLineOf(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

/// Each living thread of this process: its name and its run time so far (nanoseconds).
std::map<long, std::pair<std::string, double>> threadRunTimes() {
    std::map<long, std::pair<std::string, double>> out;
    DIR *dir = ::opendir("/proc/self/task");
    if (!dir)
        return out;
    const long self = long(::getpid());
    const std::string program = firstLineOf("/proc/self/comm");
    while (const dirent *e = ::readdir(dir)) {
        const long tid = std::strtol(e->d_name, nullptr, 10);
        if (tid <= 0)
            continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        const std::string runTime = firstLineOf(task + "/schedstat");  // "run-ns wait-ns slices"
        if (runTime.empty())
            continue;
        std::string name = tid == self ? std::string("main") : firstLineOf(task + "/comm");
        out[tid] = {name == program ? std::string("(unnamed)") : name, std::strtod(runTime.c_str(), nullptr)};
    }
    ::closedir(dir);
    return out;
}

/// The wall clock and the process's CPU time from construction to done().
class Meter {
public:
    Meter() : threads_(threadRunTimes()), wall_(Clock::now()), cpu_(processCpuSeconds()) {}
    Copy done(uint32_t pages) const {
        const double cpu = processCpuSeconds() - cpu_;
        const double seconds = std::chrono::duration<double>(Clock::now() - wall_).count();
        Copy copy{pages / seconds, cpu * 1e6 / pages, {}};
        double named = 0;
        for (const auto &[tid, thread] : threadRunTimes()) {
            const auto before = threads_.find(tid);
            const double ns = thread.second - (before == threads_.end() ? 0.0 : before->second.second);
            copy.threads[thread.first] += ns / 1e3 / pages;
            named += ns / 1e3 / pages;
        }
        // Threads that ended during the copy are only in the process's figure.
        copy.threads["(ended threads)"] = std::max(0.0, copy.cpuPerPage - named);
        return copy;
    }

private:
    std::map<long, std::pair<std::string, double>> threads_;
    Clock::time_point wall_;
    double cpu_;
};

/// The module emulator in a process of its own, serving the setup's image; stopped with the object.
class EmulatorProcess {
public:
    EmulatorProcess(const Setup &s, std::chrono::microseconds frame) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string program = ZV_MODULE_EMULATOR, image = s.imagePath;
        std::string first = std::to_string(s.builder.firstPage()), frameUs = std::to_string(frame.count());
        char imageFlag[] = "--image", firstFlag[] = "--first-page", frameFlag[] = "--frame-us";
        char *argv[] = {program.data(), imageFlag, image.data(),   firstFlag,
                        first.data(),   frameFlag, frameUs.data(), nullptr};
        const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            pid_ = -1;
            ::close(out[0]);
            return;
        }
        // Its first line is the pty's path.
        for (char c = 0;;) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0 || ::read(out[0], &c, 1) != 1 || c == '\n')
                break;
            path_.push_back(c);
        }
        ::close(out[0]);
    }
    ~EmulatorProcess() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    EmulatorProcess(const EmulatorProcess &) = delete;
    EmulatorProcess &operator=(const EmulatorProcess &) = delete;
    /// The pty's path; empty when the emulator did not come up.
    const std::string &path() const { return path_; }

private:
    pid_t pid_ = -1;
    std::string path_;
};

// The same loop as the page-copy benchmark's baseline: one GET 'G' at a time, write, poll, read.
Copy viaRawLoop(const Setup &s, std::chrono::microseconds frame, uint32_t pages, bool &ok) {
    EmulatorProcess emu(s, frame);
    RawModuleLink link;
    if (emu.path().empty() || !link.open(emu.path())) {
        ok = false;
        return {};
    }
    const auto &image = s.builder.image();
    const Meter meter;
    for (uint32_t i = 0; i < pages && ok; ++i) {
        const uint32_t n = s.builder.firstPage() + i;
        const auto reply =
            link.request({'?', 'G', uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24), 0x0D}, 512);
        ok = reply.size() == 515 && std::memcmp(reply.data() + 2, &image[std::size_t(n) * 512], 512) == 0;
    }
    return meter.done(pages);
}

// The module's session as the session-list command converts it (answered on the main thread).
std::shared_ptr<ZVSession> listedSession(ZorvalinCDCDevice &device) {
    std::shared_ptr<ZVSession> session;
    QEventLoop loop;
    device.getSDRecordedSessionListWithTime(
        ZorvalinTime(1), ZorvalinTime::distantFuture(),
        [&](const std::shared_ptr<ZorvalinCDCDevice> &,
            const ZorvalinResult<std::vector<ZorvalinSDSessionInformation>> &r) {
            if (r.ok() && r.value) {
                const auto sessions = ZVCommandGetSessionList::sessionsFromListedSessions(*r.value, kSerial, "1.2.3");
                if (!sessions.empty())
                    session = sessions.front();
            }
            loop.quit();
        });
    loop.exec();
    return session;
}

// Stores the session's first `pages` pages through a page storer on a queue; the clock runs from
// queuing until the end notification has been delivered on the main thread.
Copy viaPageStorer(const Setup &s, std::chrono::microseconds frame, uint32_t pages, bool &ok) {
    EmulatorProcess emu(s, frame);
    if (emu.path().empty()) {
        ok = false;
        return {};
    }
    DiscoveredModule m;
    m.nodePath = emu.path();
    m.key = emu.path();
    ZorvalinCDCDevice::Options options;
    options.readIdentity = false;
    auto device = ZorvalinCDCDevice::ZorvalinCDCDeviceWithCDCDevice(cdcDevice::cdcDeviceWithModule(m), options);
    auto session = listedSession(*device);
    ok = ok && session != nullptr;
    if (!session)
        return {};
    const uint64_t first = *session->startPage();

    ZVSessionFileRepository repo;
    QFile::remove(repo.getSessionDataFilePath(*session).value_or(QString()));
    auto factory = std::make_shared<ZVCommandFactory>();
    auto storer = ZVSessionPageStorer::create();
    storer->setCommandFactory(factory);
    storer->setRepository(std::make_shared<ZVSessionFileRepository>());
    storer->setSession(session);
    storer->setDevice(device);
    bool stored = false;
    QEventLoop loop;
    QObject context;
    auto &center = ZVNotificationCenter::defaultCenter();
    for (const char *name : {kOnSessionStoredSuccess, kOnSessionStoredFailed})
        center.addObserver(QString::fromLatin1(name), &context, [&](const ZVNotification &n) {
            stored = n.name == QLatin1String(kOnSessionStoredSuccess);
            loop.quit();
        });
    auto queue = ZVOperationQueue::create("ZVSessionFetcher queue");
    const Meter meter;
    queue->addOperation(storer);
    loop.exec();
    const Copy copy = meter.done(pages);

    const auto plain =
        zvfixtures::decryptSessionDataFile(repo.getSessionDataFilePath(*session).value_or(QString()), s.privateKey);
    const auto &image = s.builder.image();
    ok = ok && stored && plain && session->pageCount() == pages &&
         *plain == QByteArray(reinterpret_cast<const char *>(&image[first * 512]), qsizetype(pages) * 512);
    device->terminate();
    device->waitUntilClosed(std::chrono::milliseconds(5000));
    return copy;
}

struct Spread {
    double min = 0, median = 0, max = 0;
};

/// The machine's one-minute load average (the figures of a busy machine are noisier).
void printLoad(const char *when) {
    double load[1] = {0};
    if (getloadavg(load, 1) == 1)
        std::printf("load average %s: %.2f\n", when, load[0]);
}

Spread spread(std::vector<double> v) {
    if (v.empty())
        return {};
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return {v.front(), n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.back()};
}

void printSpread(const std::string &label, const char *unit, const Spread &s) {
    std::printf("    %-40s %10.1f %10.1f %10.1f  %s\n", label.c_str(), s.min, s.median, s.max, unit);
}

/// The medians of the rounds' ratios storer/raw: rate and CPU per page.
struct Ratios {
    double rate = 0;
    double cpu = 0;
};

Ratios run(const char *label, const Setup &s, std::chrono::microseconds frame, int rounds) {
    const uint32_t pages = s.builder.pageCount();
    std::vector<double> rawRate, rawCpu, storerRate, storerCpu, rateRatio, cpuRatio;
    std::map<std::string, std::vector<double>> storerThreads;
    bool ok = true;
    std::printf("%s, %u pages\n", label, pages);
    for (int r = 0; r < rounds; ++r) {
        bool okRaw = true, okStorer = true;
        const Copy raw = viaRawLoop(s, frame, pages, okRaw);
        const Copy storer = viaPageStorer(s, frame, pages, okStorer);
        ok = ok && okRaw && okStorer;
        std::printf("  round %d: raw loop %8.1f pages/s %7.1f us cpu/page   ZVSessionPageStorer %8.1f pages/s %7.1f us "
                    "cpu/page%s\n",
                    r + 1, raw.rate, raw.cpuPerPage, storer.rate, storer.cpuPerPage,
                    okRaw && okStorer ? "" : "  (COPY MISMATCH)");
        std::fflush(stdout);
        rawRate.push_back(raw.rate);
        rawCpu.push_back(raw.cpuPerPage);
        storerRate.push_back(storer.rate);
        storerCpu.push_back(storer.cpuPerPage);
        for (const auto &[name, cpu] : storer.threads)
            storerThreads[name].push_back(cpu);
        rateRatio.push_back(raw.rate > 0 ? storer.rate / raw.rate : 0);
        cpuRatio.push_back(raw.cpuPerPage > 0 ? storer.cpuPerPage / raw.cpuPerPage : 0);
    }
    std::printf("  %-40s %10s %10s %10s\n", "over the rounds", "min", "median", "max");
    printSpread("raw loop rate", "pages/s", spread(rawRate));
    printSpread("ZVSessionPageStorer rate", "pages/s", spread(storerRate));
    printSpread("raw loop cpu per page", "us", spread(rawCpu));
    printSpread("ZVSessionPageStorer cpu per page", "us", spread(storerCpu));
    for (const auto &[name, cpu] : storerThreads) {
        const Spread each = spread(cpu);
        if (each.max >= 0.05)
            printSpread("  of it, thread " + name, "us", each);
    }
    const Ratios ratios{spread(rateRatio).median, spread(cpuRatio).median};
    std::printf("  %s: rate ratio %.3f  cpu per page ratio %.2f (medians of the rounds)%s\n", label, ratios.rate,
                ratios.cpu, ok ? "" : "  (COPY MISMATCH)");
    return ratios;
}

}  // namespace

int main(int argc, char **argv) {
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.path().toLocal8Bit());
    QCoreApplication app(argc, argv);
    // [megabytes of the whole session] [pages copied at 1 ms frames] [rounds], each a positive number.
    const auto number = [&](int i, unsigned fallback) -> unsigned {
        if (argc <= i)
            return fallback;
        char *end = nullptr;
        const unsigned long v = std::strtoul(argv[i], &end, 0);
        if (end == argv[i] || *end || v == 0 || v > 100000) {
            std::fprintf(stderr, "usage: %s [megabytes (20)] [pages at 1 ms frames (3000)] [rounds (5)]\n", argv[0]);
            std::exit(2);
        }
        return unsigned(v);
    };
    const unsigned megabytes = number(1, 20);
    const unsigned slowPages = number(2, 3000);
    const int rounds = int(number(3, 5));
    const uint32_t pages = megabytes * 1024u * 1024u / 512u;

    const auto keys = zvfixtures::generateRsaKeyPair(2048);
    const QString keyPath = home.path() + "/public.pem";
    if (!zvfixtures::writeFixtureFile(keyPath, keys.publicKeyPem))
        return 1;
    ZVEncryptor::setPublicKeyPath(keyPath);
    // The two images, as files for the emulator processes.
    const auto setup = [&](uint32_t count, const char *name) {
        Setup s{SdImageBuilder::oneSession(count, 100), keys.privateKeyPem, (home.path() + name).toStdString()};
        if (!writeSdImage(s.imagePath, s.builder.image()))
            std::exit(1);
        return s;
    };
    const Setup whole = setup(pages, "/whole.img"), framedPart = setup(std::min(pages, slowPages), "/framed.img");
    std::printf("Session of %u pages (%u MB) from the module emulator (a process of its own) into the encrypted "
                "store\n",
                pages, megabytes);
    printLoad("before");
    const Ratios zero = run("zero turnaround", whole, std::chrono::microseconds(0), rounds);
    const Ratios framed = run("1 ms USB frames", framedPart, std::chrono::microseconds(1000), rounds);
    printLoad("after");
    std::printf("rate ratio (1 ms frames): %.2f\n", framed.rate);
    std::printf("cpu per page ratio (storer/raw, 1 ms frames): %.2f   rate ratio (zero turnaround): %.2f\n", framed.cpu,
                zero.rate);
    return 0;
}
