// The local store at scale: 10,000 stored sessions over 50 modules (one module holds 2,000 of
// them), each with a sparse 4 MiB "session_data.enc" (40 GB that no step may read).
//   rebuild       ZVDeviceInformationManager rebuilding the module records from every header
//                 (users loaded from the mock cloud once) against reading the same header files
//                 with no processing;
//   status check  ZVSessionStatusInquirer over the module with 2,000 sessions against the mock
//                 cloud's 2,000 records of it (four pages) against reading its 2,000 headers.
// Prints the times, the ratios and the peak resident memory each step adds (VmHWM after
// resetting it), and the rebuild again over a quarter of the store, so that the growth with the
// number of headers shows. Goal: the rebuild under 1 s, memory growing with the headers only.
//
//   zv_bench_session_scale [sessions] [rounds]

#include "tests/support/mockcloud/FakeAccountStores.h"
#include "tests/support/mockcloud/MockCloud.h"
#include "zvservices/cloud/ZVDataLookup.h"
#include "zvservices/cloud/ZVService.h"
#include "zvservices/engine/ZVDeviceInformationManager.h"
#include "zvservices/engine/ZVFileSystem.h"
#include "zvservices/engine/ZVSessionFileRepository.h"
#include "zvservices/engine/ZVSessionStatusInquirer.h"

#include "zvconfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <string>
#include <unistd.h>

using namespace zvservices;
using zvapiusb::ZorvalinTime;

namespace {

constexpr int kModules = 50;
constexpr int kBigModuleSessions = 2000;
// Sessions of 8,192 pages: a whole data file of 256 + 512 x 8192 + 16 bytes (4 MiB and 272).
constexpr uint64_t kPagesPerSession = 8192;
constexpr qint64 kSparseDataSize = 256 + 512 * qint64(kPagesPerSession) + 16;

QString serialOf(int module) { return QStringLiteral("ZV00000000000%1").arg(module, 5, 10, QLatin1Char('0')); }
uint64_t startOf(int index) { return (1'600'000'000ull + uint64_t(index) * 3600) * 256 + 17; }

// kB of a /proc/self/status line ("VmHWM", "VmRSS").
long statusKb(const char *key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            return std::atol(line.c_str() + prefix.size());
    return -1;
}
// Starts a peak measurement: the peak is reset to the current resident size.
long resetPeak() {
    malloc_trim(0);  // freed heap goes back first, so the peak shows what the step itself holds
    std::ofstream("/proc/self/clear_refs") << "5";
    return statusKb("VmRSS");
}

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Writes the store: sessions spread over the modules, the first module holding bigModule of them.
bool writeStore(int sessions, int bigModule) {
    int written = 0;
    for (int i = 0; i < sessions; ++i) {
        const int module = i < bigModule ? 0 : 1 + (i - bigModule) % (kModules - 1);
        ZVSession s;
        s.setDeviceSerial(serialOf(module));
        s.setStart(ZorvalinTime(startOf(i)));
        s.setEnd(ZorvalinTime(startOf(i) + 1800 * 256));
        s.setStartPage(uint64_t(i) * kPagesPerSession);
        s.setEndPage(uint64_t(i) * kPagesPerSession + kPagesPerSession - 1);
        s.setPageCount(kPagesPerSession);
        s.setUserId(1 + i % 3);
        s.setApplicationId(QStringLiteral("APP"));
        s.setData(QByteArray(64, char(i)));
        s.setSoftwareProtocol(3);
        s.setSoftwareUid(QStringLiteral("SW"));
        s.setDeviceUid(QStringLiteral("DEV"));
        s.setFirmwareRev(QStringLiteral("1.2.3"));
        ZVSessionFileRepository repo;
        const QString folder = repo.createDirectoryForSession(s).value_or(QString());
        const QByteArray header = ZVSessionFileRepository::convertSessionToNSData(s).value_or(QByteArray());
        QFile h(folder + QStringLiteral("/session.dat"));
        QFile d(folder + QStringLiteral("/session_data.enc"));
        if (folder.isEmpty() || header.isEmpty() || !h.open(QIODevice::WriteOnly) || h.write(header) != header.size() ||
            !d.open(QIODevice::WriteOnly) || !d.resize(kSparseDataSize))
            return false;
        ++written;
    }
    return written == sessions;
}

// Reads every header below the root (or of one module), doing nothing with the bytes.
int readHeaders(const QString &root, const QString &onlySerial = QString()) {
    int count = 0;
    qint64 bytes = 0;
    QStringList modules;
    ZVFileSystem::listFolder(root, &modules);
    for (const QString &m : modules) {
        if (!onlySerial.isEmpty() && m != onlySerial)
            continue;
        QStringList sessions;
        ZVFileSystem::listFolder(root + QLatin1Char('/') + m, &sessions);
        for (const QString &s : sessions) {
            QByteArray header;
            if (ZVFileSystem::readFile(root + QLatin1Char('/') + m + QLatin1Char('/') + s +
                                           QStringLiteral("/session.dat"),
                                       1 << 20, &header) == 0) {
                bytes += header.size();
                ++count;
            }
        }
    }
    return bytes > 0 ? count : 0;
}

struct Step {
    double seconds = 0;
    long peakKb = 0;  // peak resident growth during the step
};

template <class Run>
Step measure(Run run) {
    const long before = resetPeak();
    const auto t0 = std::chrono::steady_clock::now();
    run();
    Step s;
    s.seconds = since(t0);
    s.peakKb = statusKb("VmHWM") - before;
    return s;
}

Step rebuild(ZVDataLookup &lookup, size_t *records, size_t *sessions) {
    return measure([&] {
        QEventLoop loop;
        ZVDeviceInformationManager manager(&lookup, std::make_shared<ZVSessionFileRepository>());
        manager.getDeviceInformationsFromLocalStorage(
            [&](const zvapiusb::ZvResult<ZVDeviceInformationManager::Records> &r) {
                *records = r ? r->size() : 0;
                *sessions = 0;
                if (r)
                    for (const ZVDeviceInfo &d : *r)
                        *sessions += d.sessions().size();
                loop.quit();
            });
        loop.exec();
    });
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int total = argc > 1 ? std::max(kBigModuleSessions + kModules, std::atoi(argv[1])) : 10000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

    zvtest::MockCloud mock(zvconfig::kApiKey, zvconfig::kApiSecret);
    if (!mock.ok()) {
        std::fprintf(stderr, "the mock cloud did not start\n");
        return 1;
    }
    ::setenv("ZV_TIME_HOST_URL", mock.timeHostUrl().c_str(), 1);
    // Users 1 and 2 are known to the account; sessions of user 3 are left out of the records.
    QJsonArray records;
    for (int i = 0; i < kBigModuleSessions; ++i)
        records.append(QJsonObject{{"id", i + 1},
                                   {"start", double(startOf(i))},
                                   {"device", QStringLiteral("/api/device/%1/").arg(serialOf(0))},
                                   {"user", QJsonObject{{"id", 1 + i % 3}}},
                                   {"resource_uri", QStringLiteral("/api/record/%1/").arg(i + 1)},
                                   {"status", "incomplete"}});
    const QJsonObject bench{
        {"id", 1}, {"username", "bench@example.org"}, {"password", "bench pw"}, {"resource_uri", "/api/user/1/"}};
    const QJsonObject other{{"id", 2}, {"username", "two@example.org"}, {"resource_uri", "/api/user/2/"}};
    const QJsonObject state{{"users", QJsonArray{bench}},
                            {"permissions", QJsonArray{QJsonObject{{"user_allowed", bench}, {"user_target", other}}}},
                            {"records", records}};
    mock.setState(QJsonDocument(state).toJson(QJsonDocument::Compact).toStdString());

    auto creds = std::make_shared<zvtest::FakeCredentials>();
    creds->username = QStringLiteral("bench@example.org");
    creds->password = QStringLiteral("bench pw");
    ZVUser me;
    me.identifier = 1;
    me.uri = QStringLiteral("/api/user/1/");
    creds->user = me;
    auto prefs = std::make_shared<zvtest::FakePreferences>();
    prefs->serverUrl = QString::fromStdString(mock.serverUrl());
    auto service = ZVService::create(creds, prefs);

    QTemporaryDir bigHome, smallHome;
    const QString bigRoot = bigHome.path() + QStringLiteral("/ZvServices/DATA/DEV");
    const QString smallRoot = smallHome.path() + QStringLiteral("/ZvServices/DATA/DEV");
    const int small = total / 4;
    auto t0 = std::chrono::steady_clock::now();
    qputenv("XDG_DATA_HOME", smallHome.path().toLocal8Bit());
    const bool smallOk = writeStore(small, std::min(kBigModuleSessions, small / 5));
    qputenv("XDG_DATA_HOME", bigHome.path().toLocal8Bit());
    if (!smallOk || !writeStore(total, kBigModuleSessions)) {
        std::fprintf(stderr, "the store could not be written\n");
        return 1;
    }
    std::printf(
        "store: %d sessions over %d modules (%d in one), each with a sparse %lld MiB data file; written in %.1f s\n",
        total, kModules, kBigModuleSessions, kSparseDataSize >> 20, since(t0));

    ZVDataLookup lookup(service);
    {
        // The users are loaded once, as in the program after sign-in.
        QEventLoop loop;
        lookup.loadUsers(
            [&](const zvapiusb::ZvResult<void> &) { QMetaObject::invokeMethod(&loop, [&] { loop.quit(); }); });
        loop.exec();
    }

    // Each step's best round (the file cache warm for all).
    Step best[5];
    for (Step &b : best)
        b.seconds = 1e9;
    size_t recordCount = 0, sessionCount = 0, smallRecords = 0, smallSessions = 0, checked = 0;
    int lookups = 0;
    int headersRead = 0, smallHeadersRead = 0, moduleHeadersRead = 0;
    std::vector<std::shared_ptr<ZVSession>> moduleSessions;
    for (int r = 0; r < rounds; ++r) {
        qputenv("XDG_DATA_HOME", bigHome.path().toLocal8Bit());
        Step s[5];
        s[0] = rebuild(lookup, &recordCount, &sessionCount);
        s[1] = measure([&] { headersRead = readHeaders(bigRoot); });
        s[3] = measure([&] { moduleHeadersRead = readHeaders(bigRoot, serialOf(0)); });
        {
            // The module's sessions as the device manager holds them.
            ZVSessionFileRepository repo;
            moduleSessions.clear();
            for (auto &session : repo.getAllSessions().value_or(std::vector<std::shared_ptr<ZVSession>>{}))
                if (session->deviceSerial() == serialOf(0))
                    moduleSessions.push_back(session);
        }
        s[2] = measure([&] {
            QEventLoop loop;
            ZVSessionStatusInquirer inquirer(service, std::make_shared<ZVSessionFileRepository>());
            inquirer.updateSessionsStatusAsync(moduleSessions, [&] { loop.quit(); });
            loop.exec();
        });
        if (r == 0) {
            lookups = 0;
            for (const QJsonValue &v : QJsonDocument::fromJson(QByteArray::fromStdString(mock.requestLog())).array())
                lookups += v.toObject()["path"].toString().startsWith("/api/record/") ? 1 : 0;
        }
        checked = size_t(std::count_if(moduleSessions.begin(), moduleSessions.end(), [](const auto &x) {
            return x->syncStatus() == ZVSessionSyncStatusReadyToSync;
        }));
        qputenv("XDG_DATA_HOME", smallHome.path().toLocal8Bit());
        s[4] = rebuild(lookup, &smallRecords, &smallSessions);
        smallHeadersRead = readHeaders(smallRoot);
        for (int i = 0; i < 5; ++i)
            if (s[i].seconds < best[i].seconds)
                best[i] = s[i];
    }

    std::printf("rebuild (%d headers -> %zu records, %zu sessions kept): %.3f s, peak +%.1f MiB (goal < 1 s)\n",
                headersRead, recordCount, sessionCount, best[0].seconds, best[0].peakKb / 1024.0);
    std::printf("reading the same %d headers, no processing:        %.3f s, peak +%.1f MiB\n", headersRead,
                best[1].seconds, best[1].peakKb / 1024.0);
    std::printf("ratio rebuild / reading: %.2f\n", best[0].seconds / best[1].seconds);
    std::printf(
        "status check of one module (%zu sessions, %d pages of records; %zu ready to sync): %.3f s, peak +%.1f MiB\n",
        moduleSessions.size(), lookups, checked, best[2].seconds, best[2].peakKb / 1024.0);
    std::printf("reading its %d headers, no processing:                               %.3f s, peak +%.1f MiB\n",
                moduleHeadersRead, best[3].seconds, best[3].peakKb / 1024.0);
    std::printf("ratio check / reading: %.2f\n", best[2].seconds / best[3].seconds);
    std::printf("rebuild of a quarter of the store (%d headers -> %zu records): %.3f s, peak +%.1f MiB; "
                "memory per header: %.2f KiB (full) vs %.2f KiB (quarter)\n",
                smallHeadersRead, smallRecords, best[4].seconds, best[4].peakKb / 1024.0,
                double(best[0].peakKb) / std::max(1, headersRead),
                double(best[4].peakKb) / std::max(1, smallHeadersRead));
    return 0;
}
