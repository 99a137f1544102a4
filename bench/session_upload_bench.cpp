// Upload of a 50 MiB session, three ways against one mock cloud in one run:
//   syncher   ZVSessionSyncher: record look-up, the ten 5 MiB stretches of "session_data.enc"
//             streamed from the file, statuses and progress on the main thread, header rewrite;
//   client    the bare cloud client sending the same ten stretches to the same record (each
//             request built and signed, then sent, one after another);
//   curl      one curl process sending ten 5 MiB part files (keep-alive).
// The three run in interleaved rounds; every round starts from an incomplete record. Prints the
// rates and the ratios; the goal is syncher >= 0.9 of the client.
//
//   zv_bench_session_upload [rounds]

#include "tests/support/mockcloud/FakeAccountStores.h"
#include "tests/support/mockcloud/MockCloud.h"
#include "zvservices/cloud/ZVService.h"
#include "zvservices/engine/ZVSessionFileRepository.h"
#include "zvservices/engine/ZVSessionSyncher.h"

#include "zvconfig.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <spawn.h>
#include <sys/wait.h>

// posix_spawnp takes the environment to hand on, so the curl process inherits this one's through
// this pointer.
extern char **environ;

using namespace zvservices;

namespace {

// A session of just under 50 MiB: its whole data file (256 + 512 x pages + 16 bytes) makes ten
// stretches, the last one 240 bytes short of 5 MiB.
constexpr qint64 kPages = 102'399;
// 256 + 512 x 102,399 + 16 = 52,428,560 bytes, 240 short of 52,428,800 (50 MiB); with 5 MiB
// stretches the tenth holds 5,242,640 bytes.
constexpr qint64 kSize = 256 + 512 * kPages + 16;
constexpr char kSerial[] = "ZV0000000000BENCH";
// The record state in resetRecord repeats this start and kSerial in the device path, so the
// session and record 1 must change together.
constexpr uint64_t kStart = 1'700'000'000ull * 256;

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A fresh incomplete record 1 of the session on the cloud.
void resetRecord(zvtest::MockCloud &mock) {
    // Replaces the whole mock state each time, so record 1 is back to "incomplete" whatever the
    // previous upload left.
    mock.setState(R"({"users": [{"id": 1, "username": "bench@example.org", "password": "bench pw",
                      "resource_uri": "/api/user/1/"}],
                      "records": [{"id": 1, "start": )" +
                  std::to_string(kStart) +
                  R"(, "device": "/api/device/ZV0000000000BENCH/", "user": {"id": 1, "resource_uri": "/api/user/1/"},
                      "resource_uri": "/api/record/1/", "status": "incomplete"}]})");
}

bool runSyncher(const std::shared_ptr<ZVService> &service, const std::shared_ptr<ZVSession> &session, double *elapsed) {
    session->setAlreadySynced(false);
    session->setSyncStatus(ZVSessionSyncStatusReadyToSync);
    auto syncher = ZVSessionSyncher::create(service, session, std::make_shared<ZVSessionFileRepository>());
    QEventLoop loop;
    // The clock starts after the syncher is created, so only the upload itself is timed.
    const auto t0 = std::chrono::steady_clock::now();
    // The syncher's main-thread work runs only while loop.exec() processes events; the finish
    // callback ends the loop.
    syncher->start([&] { loop.quit(); });
    loop.exec();
    *elapsed = since(t0);
    if (session->syncStatus() != ZVSessionSyncStatusSynced) {
        std::fprintf(stderr, "syncher upload failed: %s\n", qPrintable(session->syncErrorInformation()));
        return false;
    }
    return true;
}

// No event loop runs here: get() blocks this thread, so both callbacks must fire without it.
bool runClient(ZVService &service, const QString &dataFile, double *elapsed) {
    ZVRecord record;
    record.resource_uri = QStringLiteral("/api/record/1/");
    const auto t0 = std::chrono::steady_clock::now();
    // The stretches come from the syncher's own partsOf, so the client sends exactly the same
    // ranges to record 1.
    for (const ZVFileRange &range : ZVSessionSyncher::partsOf(dataFile, kSize)) {
        std::promise<std::optional<ZVUrlRequest>> built;
        service.createUploadRecordRequest(record, range, uint64_t(kSize),
                                          [&built](const zvapiusb::ZvResult<ZVUrlRequest> &r) {
                                              // The request is copied out of the result; a failed
                                              // build yields nullopt and ends the run without a
                                              // message.
                                              built.set_value(r ? std::optional<ZVUrlRequest>(*r) : std::nullopt);
                                          });
        std::optional<ZVUrlRequest> request = built.get_future().get();
        if (!request)
            return false;
        std::promise<bool> sent;
        (void)service.sendUploadRequest(
            *request, {}, [&sent](const zvapiusb::ZvResult<ZVUploadResult> &r) { sent.set_value(r.ok()); });
        // The requests go strictly one after another: the next is built only once this one has
        // answered.
        if (!sent.get_future().get()) {
            std::fprintf(stderr, "client upload failed\n");
            return false;
        }
    }
    *elapsed = since(t0);
    return true;
}

// curl: one process, one kept-alive connection, the ten part files with their ranges.
bool runCurl(const zvtest::MockCloud &mock, const QString &dir, const std::vector<QString> &parts, double *elapsed) {
    // Record 1's upload path on the mock, used both as the request URL and inside the signature.
    const QByteArray url = QByteArray::fromStdString(mock.serverUrl()) + "sync/timeline/1/";
    const QByteArray stamp = QByteArray::number(QDateTime::currentSecsSinceEpoch());
    // SHA-1 hex of secret + timestamp + URL; one stamp and signature serve all ten requests.
    const QByteArray signature =
        QCryptographicHash::hash(QByteArray(zvconfig::kApiSecret) + stamp + url, QCryptographicHash::Sha1).toHex();
    const QString configPath = dir + QStringLiteral("/curl.conf");
    QFile config(configPath);
    if (!config.open(QIODevice::WriteOnly))
        return false;
    for (size_t i = 0; i < parts.size(); ++i) {
        const qint64 first = qint64(i) * ZVSessionSyncher::kPartSize;
        const qint64 last = std::min(kSize, first + ZVSessionSyncher::kPartSize) - 1;
        // "next" starts a new request in the same curl process, which lets curl keep the
        // connection alive.
        if (i > 0)
            config.write("next\n");
        config.write("url = \"" + url + "\"\n");
        config.write("user = \"bench@example.org:bench pw\"\n");
        // The "@" makes curl read the body from the part file; data-binary sends its bytes
        // unchanged.
        config.write("data-binary = \"@" + parts[i].toUtf8() + "\"\n");
        config.write("output = \"/dev/null\"\nsilent\nfail\n");
        // An empty "Expect:" stops curl waiting for 100-continue; Content-Range for part 9 reads
        // bytes 47185920-52428559/52428560.
        for (const QByteArray &h : {QByteArray("Content-Type: application/octet-stream"),
                                    QByteArray("Accept: application/json"), QByteArray("Expect:"),
                                    "Content-Range: bytes " + QByteArray::number(first) + "-" +
                                        QByteArray::number(last) + "/" + QByteArray::number(kSize),
                                    "X-ZORVTIMESTAMP: " + stamp, "X-ZORVAPIKEY: " + QByteArray(zvconfig::kApiKey),
                                    "X-ZORVAPISIGNATURE: " + signature, QByteArray("X-ZORVAPIVERSION: 4.2.0")})
            config.write("header = \"" + h + "\"\n");
    }
    config.close();
    std::string cfg = configPath.toStdString();
    // posix_spawnp takes non-const char pointers, so the arguments live in writable arrays; the
    // list ends with nullptr.
    char curl[] = "curl";
    char flag[] = "-K";
    char *argv[] = {curl, flag, cfg.data(), nullptr};
    // Timing includes starting the curl process.
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "curl could not be started\n");
        return false;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    *elapsed = since(t0);
    // Success only when curl exited normally with status 0; a signal or a failed request counts as
    // failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // Five rounds by default; any count below 1 becomes 1.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    // Built with the same key and secret that runCurl signs with, so curl's hand-made headers are
    // accepted.
    zvtest::MockCloud mock(zvconfig::kApiKey, zvconfig::kApiSecret);
    if (!mock.ok()) {
        std::fprintf(stderr, "the mock cloud did not start\n");
        return 1;
    }
    ::setenv("ZV_TIME_HOST_URL", mock.timeHostUrl().c_str(), 1);
    QTemporaryDir home;
    // Set before the repository is used, so the session files land under the temporary directory.
    qputenv("XDG_DATA_HOME", home.path().toLocal8Bit());

    auto session = std::make_shared<ZVSession>();
    session->setDeviceSerial(QString::fromLatin1(kSerial));
    session->setStart(zvapiusb::ZorvalinTime(kStart));
    session->setEnd(zvapiusb::ZorvalinTime(kStart + 3600 * 256));
    session->setUserId(1);
    session->setPageCount(kPages);
    session->setData(QByteArray(64, '\0'));
    ZVSessionFileRepository repo;
    if (!repo.addSession(*session))
        return 1;
    const QString dataFile = repo.getSessionDataFilePath(*session).value_or(QString());
    std::vector<QString> parts;
    {
        // The data file is written in full with a non-zero byte pattern, so every stretch is real
        // data on disk.
        QByteArray block(1024 * 1024, '\0');
        for (int i = 0; i < block.size(); ++i)
            block[i] = char(i * 31 + 7);
        QFile d(dataFile);
        if (!d.open(QIODevice::WriteOnly))
            return 1;
        // Fifty writes: 49 of 1 MiB, then the remaining 1,048,336 bytes.
        for (qint64 left = kSize; left > 0; left -= block.size())
            d.write(block.constData(), std::min<qint64>(left, block.size()));
        d.close();
        // curl's part files, cut before any timing (curl cannot send a stretch of a file).
        QFile in(dataFile);
        in.open(QIODevice::ReadOnly);
        for (const ZVFileRange &r : ZVSessionSyncher::partsOf(dataFile, kSize)) {
            // parts.size() is read before the push, so the files are numbered 0 to 9.
            parts.push_back(home.filePath(QStringLiteral("curl_part_%1").arg(parts.size())));
            QFile p(parts.back());
            p.open(QIODevice::WriteOnly);
            // Each part file takes exactly offset and length of one stretch, matching the
            // Content-Range runCurl sends for that index.
            in.seek(r.offset);
            p.write(in.read(r.length));
        }
    }

    auto creds = std::make_shared<zvtest::FakeCredentials>();
    creds->username = QStringLiteral("bench@example.org");
    creds->password = QStringLiteral("bench pw");
    auto prefs = std::make_shared<zvtest::FakePreferences>();
    prefs->serverUrl = QString::fromStdString(mock.serverUrl());
    auto service = ZVService::create(creds, prefs);

    double syncher = 0, client = 0, curl = 0;
    // The three ways run interleaved, each after its own reset, so drift over the run falls on all
    // of them alike.
    for (int r = 0; r < rounds; ++r) {
        double s = 0, c = 0, k = 0;
        resetRecord(mock);
        if (!runSyncher(service, session, &s))
            return 1;
        resetRecord(mock);
        if (!runClient(*service, dataFile, &c))
            return 1;
        resetRecord(mock);
        if (!runCurl(mock, home.path(), parts, &k)) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        syncher += s;
        client += c;
        curl += k;
    }
    // Total MiB sent per way; five rounds give 5 x 52,428,560 / 1,048,576 ≈ 250 MiB.
    const double mib = double(rounds) * kSize / (1024.0 * 1024.0);
    std::printf("ZVSessionSyncher:  %d uploads of 50 MiB in %.3f s = %.1f MiB/s\n", rounds, syncher, mib / syncher);
    std::printf("bare cloud client: %d uploads of 50 MiB in %.3f s = %.1f MiB/s\n", rounds, client, mib / client);
    std::printf("curl:              %d uploads of 50 MiB in %.3f s = %.1f MiB/s\n", rounds, curl, mib / curl);
    // A ratio of times inverted is a ratio of rates: client 2.0 s against syncher 2.2 s prints
    // 0.91.
    std::printf("ratio syncher/client %.2f (goal >= 0.90), syncher/curl %.2f, client/curl %.2f\n", client / syncher,
                curl / syncher, curl / client);
    return 0;
}
