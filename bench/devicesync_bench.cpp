// A session from plug-in to synced, two ways against the same module emulator and mock cloud in
// one run:
//   engine    the device manager with its session storer, page storers, device syncher and
//             upload: the module is plugged in through the fake discovery source and the clock
//             runs until the session is synced (identity, battery, clock, default user, session
//             list, users, status checks, encrypted copy of every page with its CRC check, record
//             look-up and creation, the upload of "session_data.enc");
//   baseline  a raw request/reply loop reading the same pages and writing them as 5 MiB part
//             files, then one curl process uploading those files to a record (keep-alive).
// Rounds alternate the two; each engine round starts from an empty store and an empty cloud.
// Prints the best time of each and the ratio baseline/engine; the goal is >= 0.8.
//
//   zv_bench_devicesync [megabytes (20)] [rounds (3)] [USB frame interval in us (0)]

#include "tests/support/emulator/FakeModuleDiscovery.h"
#include "tests/support/emulator/ModuleEmulator.h"
#include "tests/support/emulator/RawModuleLink.h"
#include "tests/support/fixtures/SdImageFixtures.h"
#include "tests/support/fixtures/SessionKeyFixtures.h"
#include "tests/support/mockcloud/FakeAccountStores.h"
#include "tests/support/mockcloud/MockCloud.h"
#include "tests/support/systemfakes/DeviceManagerSetup.h"
#include "tests/support/systemfakes/FakeReachability.h"

#include "zvservices/cloud/ZVDataLookup.h"
#include "zvservices/cloud/ZVService.h"
#include "zvservices/engine/ZVDeviceManager.h"
#include "zvservices/engine/ZVEncryptor.h"

#include "zvapiusb/device/ZorvalinUSBDeviceManager.h"

#include "zvconfig.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <spawn.h>
#include <sys/wait.h>

// The spawned curl process inherits this program's environment through posix_spawnp.
extern char **environ;

using namespace zvservices;
using Clock = std::chrono::steady_clock;

namespace {

// Passed, together with the emulator's path, when the module is plugged into the fake discovery
// source.
constexpr uint32_t kLocation = 0x14200000;
// Equal to 5 × 1024 × 1024 and a multiple of 512, so each part file holds exactly 10,240 pages and
// part boundaries fall on page boundaries.
constexpr qint64 kPartSize = 5'242'880;
// Holds one user and no record, so the engine round has to create the record on the mock cloud
// itself.
const char kState[] = R"({"users": [{"id": 1, "first_name": "Casey", "username": "coach@example.org",
                          "password": "bench pw", "resource_uri": "/api/user/1/"}], "records": []})";

// Seconds on the steady clock, so wall-clock changes during a round do not affect the times.
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Both overrides answer true, so a plugged session is stored and synced without further steps from
// the benchmark.
class Preferences : public zvtest::FakePreferences {
public:
    bool getAutoStore() override { return true; }
    bool getAutoSync() override { return true; }
};

// State shared by every round. The mock is held by reference and is owned by main. The card image
// and page count are the same for the engine round and the raw round.
struct Bench {
    zvtest::MockCloud &mock;
    std::shared_ptr<zvtest::FakeCredentials> creds;
    std::shared_ptr<Preferences> prefs;
    std::shared_ptr<ZVService> service;
    zvtest::SdImageBuilder card;
    uint32_t pages;
    std::chrono::microseconds frame;
};

// Both rounds prepare the emulator through this function, so they read the same card at the same
// frame pacing.
bool serve(zvtest::ModuleEmulator &emulator, const Bench &b) {
    emulator.withState([](zvtest::EmulatedModuleState &s) { s.defaultUser = 1; });
    emulator.setSdImage(b.card.image(), b.card.firstPage());
    emulator.setFrameInterval(b.frame);
    return emulator.start();
}

// The engine: plug-in to synced.
bool runEngine(Bench &b, double *elapsed) {
    // XDG_DATA_HOME points into a fresh temporary directory, so each engine round starts with an
    // empty store. The directory is deleted when the round returns.
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.path().toLocal8Bit());
    b.mock.reset();
    b.mock.setState(kState);  // no record: the session is created on the cloud
    // Clears anything the shared lookup cached in an earlier round, then points it at this run's
    // service.
    ZVDataLookup::sharedInstance().reset();
    ZVDataLookup::sharedInstance().setService(b.service);

    zvtest::ModuleEmulator emulator;
    if (!serve(emulator, b))
        return false;
    // The registry takes ownership of the discovery source. bus keeps a raw pointer for the later
    // plug, which stays valid while registry is alive.
    auto discovery = std::make_unique<zvtest::FakeModuleDiscovery>();
    auto *bus = discovery.get();
    zvapiusb::ZorvalinUSBDeviceManager registry(std::move(discovery));
    registry.start();
    zvtest::DeviceManagerSetup options;
    options.registry = &registry;
    options.keepAwake = [](bool) {};
    options.reachability = std::make_shared<zvtest::FakeReachability>(true, true);
    auto manager = ZVDeviceManager::create(options.complete());
    manager->setService(b.service);
    manager->setCredMgr(b.creds);
    manager->setPrefMgr(b.prefs);
    // The device list is updated before the plug, so the module arrives as a change to an already
    // running manager.
    manager->updateDeviceList();

    // When each phase began (seconds from the plug-in), for the round's line.
    std::map<std::string, double> phases;
    // Phase times are measured from this point, which comes just before the plug.
    const auto t0 = Clock::now();
    // Only the first occurrence of each phase is kept. For example, many "storing" notifications
    // sent during progress leave the time of the first one.
    auto mark = [&](const std::string &phase) {
        if (!phases.count(phase))
            phases[phase] = since(t0);
    };
    QObject context;
    auto &center = ZVNotificationCenter::defaultCenter();
    center.addObserver(QString::fromLatin1(kOnDeviceListChanged), &context,
                       [&](const ZVNotification &) { mark("listed"); });
    center.addObserver(QString::fromLatin1(kOnSessionListChangedForDevice), &context,
                       [&](const ZVNotification &) { mark("checked"); });
    // objectAs returns nothing for notifications that do not carry a session, and those are
    // ignored.
    center.addObserver(QString::fromLatin1(kOnSessionSyncStatusChanged), &context, [&](const ZVNotification &n) {
        if (const auto s = n.objectAs<ZVSession>()) {
            if (s->syncStatus() == ZVSessionSyncStatusStoring)
                mark("storing");
            else if (s->syncStatus() == ZVSessionSyncStatusStored)
                mark("stored");
            else if (s->syncStatus() == ZVSessionSyncStatusSyncStarted)
                mark("uploading");
        }
    });

    QEventLoop loop;
    QTimer poll;
    bool synced = false;
    // Every 2 ms, all sessions are scanned. The first Synced or SyncFailed status ends the loop,
    // and synced is true only for Synced. If several sessions finish in the same pass, the last
    // one examined decides.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (const auto &record : manager->getDevices())
            for (const auto &s : record->sessions())
                if (s->syncStatus() == ZVSessionSyncStatusSynced || s->syncStatus() == ZVSessionSyncStatusSyncFailed) {
                    synced = s->syncStatus() == ZVSessionSyncStatusSynced;
                    loop.quit();
                }
    });
    bus->plug(zvtest::FakeModuleDiscovery::normalModule(emulator.path(), kLocation));
    poll.start(2);
    // Ten-minute limit. If it fires, synced stays false and the round fails below.
    QTimer::singleShot(600'000, &loop, &QEventLoop::quit);
    loop.exec();
    *elapsed = since(t0);
    std::printf("    engine phases (s):");
    // A phase that never occurred is printed as -1.
    for (const char *phase : {"listed", "checked", "storing", "stored", "uploading"})
        std::printf(" %s %.3f", phase, phases.count(phase) ? phases[phase] : -1.0);
    std::printf(" synced %.3f\n", *elapsed);

    // The round counts only if the mock holds exactly one record and that record is complete. Its
    // uploaded timeline data is then fetched by id.
    const QJsonArray records = QJsonDocument::fromJson(QByteArray::fromStdString(b.mock.records())).array();
    const bool complete = records.size() == 1 && records[0].toObject()["status"].toString() == "complete";
    const std::string uploaded =
        complete ? b.mock.timelineData(records[0].toObject()["id"].toInteger()) : std::string();
    // The manager is destroyed before the registry is terminated, because the manager was given a
    // pointer to registry through options.
    manager.reset();
    registry.terminate();
    // Expected upload size is 256 + pages × 512 + 16. For 20 MB this is 40,960 pages, giving 256 +
    // 20,971,520 + 16 = 20,971,792 bytes.
    if (!synced || uploaded.size() != 256 + std::size_t(b.pages) * 512 + 16) {
        std::fprintf(stderr, "engine round failed (synced %d, complete %d, %zu bytes uploaded)\n", synced, complete,
                     uploaded.size());
        return false;
    }
    return true;
}

// The raw loop: every page read, written into 5 MiB part files.
bool runRawCopy(const Bench &b, const QString &folder, std::vector<QString> *parts, double *elapsed) {
    zvtest::ModuleEmulator emulator;
    zvtest::RawModuleLink link;
    if (!serve(emulator, b) || !link.open(emulator.path()))
        return false;
    // The image is indexed by absolute page number, which is why the reply is compared at number ×
    // 512.
    const auto image = b.card.image();
    const auto t0 = Clock::now();
    QFile part;
    for (uint32_t i = 0; i < b.pages; ++i) {
        const uint32_t number = b.card.firstPage() + i;
        // The page number goes in little-endian order. For example, 0x00012345 is sent as 0x45
        // 0x23 0x01 0x00, followed by CR.
        const std::vector<uint8_t> query = {
            '?', 'G', uint8_t(number), uint8_t(number >> 8), uint8_t(number >> 16), uint8_t(number >> 24), 0x0D};
        const auto reply = link.request(query, 512);
        // A valid reply is 2 leading bytes, the 512-byte page, and one trailing byte, for 515 in
        // total. Only the page bytes are checked and written.
        if (reply.size() != 515 || std::memcmp(reply.data() + 2, &image[std::size_t(number) * 512], 512) != 0)
            return false;
        // A new part file starts at page 0 and then at every 5 MiB. For example, page 10,240 gives
        // 5,242,880 % kPartSize == 0, so part_1.dat is opened.
        if (qint64(i) * 512 % kPartSize == 0) {
            part.close();
            // The file is named from the count before the push, so the names are part_0, part_1,
            // and so on, in upload order.
            parts->push_back(folder + QStringLiteral("/part_%1.dat").arg(parts->size()));
            part.setFileName(parts->back());
            if (!part.open(QIODevice::WriteOnly))
                return false;
        }
        part.write(reinterpret_cast<const char *>(reply.data() + 2), 512);
    }
    part.close();
    *elapsed = since(t0);
    return true;
}

// curl: one process, one kept-alive connection, the part files with their ranges, to record 1.
bool runCurl(Bench &b, const QString &folder, const std::vector<QString> &parts, double *elapsed) {
    const qint64 total = qint64(b.pages) * 512;
    // The mock is reset to a state with incomplete record 1, because curl only posts to an
    // existing record and does not create one.
    b.mock.reset();
    b.mock.setState(R"({"users": [{"id": 1, "username": "coach@example.org", "password": "bench pw",
                       "resource_uri": "/api/user/1/"}],
                       "records": [{"id": 1, "start": 256, "device": "/api/device/ZV0000000000000042/",
                       "user": {"id": 1, "resource_uri": "/api/user/1/"}, "resource_uri": "/api/record/1/",
                       "status": "incomplete"}]})");
    const QByteArray url = QByteArray::fromStdString(b.mock.serverUrl()) + "sync/timeline/1/";
    // One timestamp and one signature are computed and reused for every request. The signature is
    // the SHA-1 hex of secret + stamp + url.
    const QByteArray stamp = QByteArray::number(QDateTime::currentSecsSinceEpoch());
    const QByteArray signature =
        QCryptographicHash::hash(QByteArray(zvconfig::kApiSecret) + stamp + url, QCryptographicHash::Sha1).toHex();
    QFile config(folder + QStringLiteral("/curl.conf"));
    if (!config.open(QIODevice::WriteOnly))
        return false;
    // Each part covers first..last of total, with last clamped to total - 1. For 7 MB (7,340,032
    // bytes), the ranges are 0-5242879 and 5242880-7340031.
    qint64 first = 0;
    for (const QString &path : parts) {
        const qint64 last = std::min(total, first + kPartSize) - 1;
        // "next" separates the entries of curl's config file and so is written only before the
        // second and later parts.
        config.write(first ? "next\n" : "");
        config.write("url = \"" + url + "\"\nuser = \"coach@example.org:bench pw\"\n");
        config.write("data-binary = \"@" + path.toUtf8() + "\"\noutput = \"/dev/null\"\nsilent\nfail\n");
        const QByteArray range = "Content-Range: bytes " + QByteArray::number(first) + "-" + QByteArray::number(last) +
                                 "/" + QByteArray::number(total);
        // The empty "Expect:" header stops curl from waiting for a 100-continue reply before
        // sending each body.
        for (const QByteArray &h : {QByteArray("Content-Type: application/octet-stream"), QByteArray("Expect:"), range,
                                    "X-ZORVTIMESTAMP: " + stamp, "X-ZORVAPIKEY: " + QByteArray(zvconfig::kApiKey),
                                    "X-ZORVAPISIGNATURE: " + signature, QByteArray("X-ZORVAPIVERSION: 4.2.0")})
            config.write("header = \"" + h + "\"\n");
        // The next part begins right after this part's last byte, so the ranges are contiguous.
        first = last + 1;
    }
    config.close();
    std::string path = config.fileName().toStdString();
    char curl[] = "curl", flag[] = "-K";
    char *argv[] = {curl, flag, path.data(), nullptr};
    const auto t0 = Clock::now();
    pid_t pid = -1;
    // On spawn failure, the function returns without setting elapsed.
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    *elapsed = since(t0);
    const QJsonArray records = QJsonDocument::fromJson(QByteArray::fromStdString(b.mock.records())).array();
    // Success requires both a zero exit from curl, which was run with fail, and the mock having
    // marked the record complete.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && records.size() == 1 &&
           records[0].toObject()["status"].toString() == "complete";
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // strtoul with base 0 also accepts 0x and leading-zero octal forms.
    const unsigned megabytes = argc > 1 ? unsigned(std::strtoul(argv[1], nullptr, 0)) : 20;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const auto frame = std::chrono::microseconds(argc > 3 ? std::strtol(argv[3], nullptr, 0) : 0);
    // Each megabyte holds 2,048 pages, so the default of 20 gives 40,960 pages.
    const uint32_t pages = megabytes * 1024u * 1024u / 512u;

    zvtest::MockCloud mock(zvconfig::kApiKey, zvconfig::kApiSecret);
    if (!mock.ok()) {
        std::fprintf(stderr, "the mock cloud did not start\n");
        return 1;
    }
    ::setenv("ZV_TIME_HOST_URL", mock.timeHostUrl().c_str(), 1);
    // Only the public half of a fresh 2048-bit pair is written. keys lives in main, so the file
    // lasts through every round.
    QTemporaryDir keys;
    const QString keyPath = keys.filePath(QStringLiteral("public.pem"));
    if (!zvfixtures::writeFixtureFile(keyPath, zvfixtures::generateRsaKeyPair(2048).publicKeyPem))
        return 1;
    ZVEncryptor::setPublicKeyPath(keyPath);

    auto creds = std::make_shared<zvtest::FakeCredentials>();
    creds->username = QStringLiteral("coach@example.org");
    creds->password = QStringLiteral("bench pw");
    // The stored user's identifier matches user id 1 in the mock states.
    ZVUser coach;
    coach.identifier = 1;
    coach.username = creds->username;
    creds->user = coach;
    auto prefs = std::make_shared<Preferences>();
    prefs->serverUrl = QString::fromStdString(mock.serverUrl());
    Bench bench{mock,  creds, prefs, ZVService::create(creds, prefs), zvtest::SdImageBuilder::oneSession(pages, 100),
                pages, frame};
    std::printf("Session of %u pages (%u MB), USB frames %lld us, %d rounds\n", pages, megabytes,
                static_cast<long long>(frame.count()), rounds);

    // 1e9 works as a starting value larger than any round time, so the first round always sets
    // both bests.
    double bestEngine = 1e9, bestBaseline = 1e9;
    for (int r = 0; r < rounds; ++r) {
        // Each round gets its own folder, and its part files are deleted when the iteration ends.
        QTemporaryDir folder;
        std::vector<QString> parts;
        double engine = 0, copy = 0, upload = 0;
        // The order matters: curl uploads the part files that the raw copy has just written. The
        // first failure stops the round.
        if (!runEngine(bench, &engine) || !runRawCopy(bench, folder.path(), &parts, &copy) ||
            !runCurl(bench, folder.path(), parts, &upload)) {
            std::fprintf(stderr, "round %d failed\n", r + 1);
            return 1;
        }
        std::printf("  round %d: engine %.3f s   baseline %.3f s (raw copy %.3f s + curl %.3f s)\n", r + 1, engine,
                    copy + upload, copy, upload);
        bestEngine = std::min(bestEngine, engine);
        bestBaseline = std::min(bestBaseline, copy + upload);
    }
    // A ratio of 0.80 means the engine took 1.25 times as long as the baseline, for example 10 s
    // against 8 s.
    std::printf("plug-in to synced: engine %.3f s, baseline %.3f s, ratio baseline/engine %.2f (goal >= 0.80)\n",
                bestEngine, bestBaseline, bestBaseline / bestEngine);
    // The shared lookup outlives main. Resetting it here clears what the rounds stored in it while
    // the mock and service still exist.
    ZVDataLookup::sharedInstance().reset();
    return 0;
}
