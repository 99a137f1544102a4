// Page storer benchmark: a session stored from the module emulator through ZVSessionPageStorer
// (page commands with their retries armed, encryption into the store, the CRC check, a progress
// notification a page delivered on the main thread) against the raw request/reply loop of the
// page-copy benchmark on the same kind of emulator, without and with 1 ms USB frames (a reply
// leaves at the next frame boundary, so the link carries at most 1000 pages/s).
//   zv_bench_pagestorer [megabytes (20)] [pages with 1 ms frames (3000)] [rounds (3)]
// Goals: ratio >= 0.85; >= 900 pages/s with 1 ms frames. Every stored file is decrypted and
// compared with the image.

#include "tests/support/emulator/ModuleEmulator.h"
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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace zvapiusb;
using namespace zvservices;
using namespace zvtest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kSerial[] = "ZV0000000000000042";

struct Setup {
    SdImageBuilder builder;
    QByteArray privateKey;
};

// The same loop as the page-copy benchmark's baseline: one GET 'G' at a time, write, poll, read.
double viaRawLoop(const Setup &s, std::chrono::microseconds frame, uint32_t pages, bool &ok) {
    ModuleEmulator emu;
    emu.setSdImage(s.builder.image(), s.builder.firstPage());
    emu.setFrameInterval(frame);
    RawModuleLink link;
    if (!emu.start() || !link.open(emu.path()))
        return 0;
    const auto &image = s.builder.image();
    const auto start = Clock::now();
    for (uint32_t i = 0; i < pages && ok; ++i) {
        const uint32_t n = s.builder.firstPage() + i;
        const auto reply = link.request({'?', 'G', uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24), 0x0D}, 512);
        ok = reply.size() == 515 && std::memcmp(reply.data() + 2, &image[std::size_t(n) * 512], 512) == 0;
    }
    return pages / std::chrono::duration<double>(Clock::now() - start).count();
}

// The module's session as the session-list command converts it (answered on the main thread).
std::shared_ptr<ZVSession> listedSession(ZorvalinCDCDevice &device) {
    std::shared_ptr<ZVSession> session;
    QEventLoop loop;
    device.getSDRecordedSessionListWithTime(
        ZorvalinTime(1), ZorvalinTime::distantFuture(),
        [&](const std::shared_ptr<ZorvalinCDCDevice> &, const ZorvalinResult<std::vector<ZorvalinSDSessionInformation>> &r) {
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
double viaPageStorer(const Setup &s, std::chrono::microseconds frame, uint32_t pages, bool &ok) {
    ModuleEmulator emu;
    emu.setSdImage(s.builder.image(), s.builder.firstPage());
    emu.setFrameInterval(frame);
    if (!emu.start())
        return 0;
    DiscoveredModule m;
    m.nodePath = emu.path();
    m.key = emu.path();
    ZorvalinCDCDevice::Options options;
    options.readIdentity = false;
    auto device = ZorvalinCDCDevice::ZorvalinCDCDeviceWithCDCDevice(cdcDevice::cdcDeviceWithModule(m), options);
    auto session = listedSession(*device);
    ok = ok && session != nullptr;
    if (!session)
        return 0;
    const uint64_t first = *session->startPage();

    ZVSessionFileRepository repo;
    ZVStoreError error;
    QFile::remove(repo.getSessionDataFilePath(*session, &error));
    auto factory = std::make_shared<ZVCommandFactory>();
    auto storer = ZVSessionPageStorer::create();
    storer->setCommandFactory(factory);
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
    const auto start = Clock::now();
    queue->addOperation(storer);
    loop.exec();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    const auto plain = zvfixtures::decryptSessionDataFile(repo.getSessionDataFilePath(*session, &error), s.privateKey);
    const auto &image = s.builder.image();
    ok = ok && stored && plain && session->pageCount() == pages &&
         *plain == QByteArray(reinterpret_cast<const char *>(&image[first * 512]), qsizetype(pages) * 512);
    device->terminate();
    device->waitUntilClosed(std::chrono::milliseconds(5000));
    return pages / seconds;
}

void run(const char *label, const Setup &s, std::chrono::microseconds frame, int rounds) {
    const uint32_t pages = s.builder.pageCount();
    double bestRaw = 0, bestStorer = 0;
    bool ok = true;
    for (int r = 0; r < rounds; ++r) {
        bool okRaw = true, okStorer = true;
        const double raw = viaRawLoop(s, frame, pages, okRaw);
        const double storer = viaPageStorer(s, frame, pages, okStorer);
        ok = ok && okRaw && okStorer;
        std::printf("  %-20s round %d: raw loop %9.1f pages/s  ZVSessionPageStorer %9.1f pages/s\n", label, r + 1, raw,
                    storer);
        bestRaw = std::max(bestRaw, raw);
        bestStorer = std::max(bestStorer, storer);
    }
    std::printf("%-22s pages %6u  raw loop %9.1f pages/s  ZVSessionPageStorer %9.1f pages/s  ratio %.3f%s\n", label,
                pages, bestRaw, bestStorer, bestRaw > 0 ? bestStorer / bestRaw : 0.0, ok ? "" : "  (COPY MISMATCH)");
}

} // namespace

int main(int argc, char **argv) {
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.path().toLocal8Bit());
    QCoreApplication app(argc, argv);
    const unsigned megabytes = argc > 1 ? unsigned(std::strtoul(argv[1], nullptr, 0)) : 20;
    const unsigned slowPages = argc > 2 ? unsigned(std::strtoul(argv[2], nullptr, 0)) : 3000;
    const int rounds = argc > 3 ? int(std::strtol(argv[3], nullptr, 0)) : 3;
    const uint32_t pages = megabytes * 1024u * 1024u / 512u;

    const auto keys = zvfixtures::generateRsaKeyPair(2048);
    const QString keyPath = home.path() + "/public.pem";
    if (!zvfixtures::writeFixtureFile(keyPath, keys.publicKeyPem))
        return 1;
    ZVEncryptor::setPublicKeyPath(keyPath);
    std::printf("Session of %u pages (%u MB) from the module emulator into the encrypted store\n", pages, megabytes);
    run("no frames", Setup{SdImageBuilder::oneSession(pages, 100), keys.privateKeyPem}, std::chrono::microseconds(0),
        rounds);
    run("1 ms USB frames", Setup{SdImageBuilder::oneSession(std::min(pages, slowPages), 100), keys.privateKeyPem},
        std::chrono::microseconds(1000), rounds);
    return 0;
}
