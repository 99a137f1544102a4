// Upload throughput: 100 POSTs of 5 MiB to the mock cloud through the cloud client, the request
// built and signed with network time, its body streamed either from a 5 MiB part file or from a
// 5 MiB stretch of a 50 MiB data file (no part file); then the same 100 POSTs by one curl process
// (keep-alive) to the same mock. Prints the three rates and the ratios to curl; the goal is a
// ratio of at least 0.8, the mock being the common bottleneck, and streaming stretches as fast as
// part files. The three run in interleaved rounds of a tenth each.
//
//   bench_cloud [count]

#include "tests/support/mockcloud/FakeAccountStores.h"
#include "tests/support/mockcloud/MockCloud.h"
#include "zvservices/cloud/ZVService.h"

#include "zvconfig.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

using namespace zvservices;

namespace {

constexpr qint64 kPartSize = 5 * 1024 * 1024;
constexpr qint64 kDataParts = 10;

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The client: each request is built and signed (network time from the mock), then sent. Its
// body is the part file, or (with dataFile) the next 5 MiB stretch of the data file.
bool runClient(ZVService &service, const QString &part, const QString &dataFile, int count, double *elapsed) {
    ZVRecord record;
    record.resource_uri = QStringLiteral("/api/record/1/");
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        std::promise<std::optional<ZVUrlRequest>> built;
        auto take = [&built](const zvapiusb::ZvResult<ZVUrlRequest> &req) {
            built.set_value(req ? std::optional<ZVUrlRequest>(*req) : std::nullopt);
        };
        if (dataFile.isEmpty())
            service.createUploadRecordRequest(record, part, kPartSize, take);
        else
            service.createUploadRecordRequest(record, ZVFileRange{dataFile, (i % kDataParts) * kPartSize, kPartSize},
                                              kDataParts * kPartSize, take);
        std::optional<ZVUrlRequest> req = built.get_future().get();
        if (!req)
            return false;
        std::promise<int> sent;
        (void)service.sendUploadRequest(
            *req, {}, [&sent](const zvapiusb::ZvResult<ZVUploadResult> &r) { sent.set_value(r ? r->statusCode : -1); });
        int status = sent.get_future().get();
        if (status < 200 || status > 399) {
            std::fprintf(stderr, "client upload %d failed: %d\n", i, status);
            return false;
        }
    }
    *elapsed = seconds(t0, std::chrono::steady_clock::now());
    return true;
}

// curl: one process, one kept-alive connection, the same signed request count times.
bool runCurl(const zvtest::MockCloud &mock, const QString &dir, const QString &part, int count, double *elapsed) {
    const QByteArray url = QByteArray::fromStdString(mock.serverUrl()) + "sync/timeline/1/";
    const QByteArray stamp = QByteArray::number(QDateTime::currentSecsSinceEpoch());
    const QByteArray signature =
        QCryptographicHash::hash(QByteArray(zvconfig::kApiSecret) + stamp + url, QCryptographicHash::Sha1).toHex();
    const QString configPath = dir + QStringLiteral("/curl.conf");
    QFile config(configPath);
    if (!config.open(QIODevice::WriteOnly))
        return false;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            config.write("next\n");
        config.write("url = \"" + url + "\"\n");
        config.write("user = \"bench@example.org:bench pw\"\n");
        config.write("data-binary = \"@" + part.toUtf8() + "\"\n");
        config.write("output = \"/dev/null\"\n");
        config.write("silent\nfail\n");
        for (const QByteArray &h :
             {QByteArray("Content-Type: application/octet-stream"), QByteArray("Accept: application/json"),
              QByteArray("Expect:"),
              "Content-Range: bytes 0-" + QByteArray::number(kPartSize - 1) + "/" + QByteArray::number(kPartSize),
              "X-ZORVTIMESTAMP: " + stamp, "X-ZORVAPIKEY: " + QByteArray(zvconfig::kApiKey),
              "X-ZORVAPISIGNATURE: " + signature, QByteArray("X-ZORVAPIVERSION: 4.2.0")})
            config.write("header = \"" + h + "\"\n");
    }
    config.close();

    std::string cfg = configPath.toStdString();
    char curl[] = "curl";
    char flag[] = "-K";
    char *argv[] = {curl, flag, cfg.data(), nullptr};
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "curl could not be started\n");
        return false;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    *elapsed = seconds(t0, std::chrono::steady_clock::now());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "curl failed (status %d)\n", status);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;

    zvtest::MockCloud mock(zvconfig::kApiKey, zvconfig::kApiSecret);
    if (!mock.ok()) {
        std::fprintf(stderr, "the mock cloud did not start\n");
        return 1;
    }
    ::setenv("ZV_TIME_HOST_URL", mock.timeHostUrl().c_str(), 1);
    mock.setState(R"({"users": [{"id": 1, "username": "bench@example.org", "password": "bench pw",
                      "resource_uri": "/api/user/1/"}],
                      "records": [{"id": 1, "start": 256, "device": "/api/device/BENCH/",
                                   "resource_uri": "/api/record/1/", "status": "incomplete"}]})");

    QTemporaryDir dir;
    const QString part = dir.filePath(QStringLiteral("part_0_0_%1.dat").arg(kPartSize - 1));
    const QString dataFile = dir.filePath(QStringLiteral("session_data.enc"));
    {
        QByteArray block(1024 * 1024, '\0');
        for (int i = 0; i < block.size(); ++i)
            block[i] = char(i * 31 + 7);
        QFile f(part);
        QFile d(dataFile);
        if (!f.open(QIODevice::WriteOnly) || !d.open(QIODevice::WriteOnly))
            return 1;
        for (int i = 0; i < 5; ++i)
            f.write(block);
        for (int i = 0; i < 5 * kDataParts; ++i)
            d.write(block);
    }

    auto creds = std::make_shared<zvtest::FakeCredentials>();
    creds->username = QStringLiteral("bench@example.org");
    creds->password = QStringLiteral("bench pw");
    auto prefs = std::make_shared<zvtest::FakePreferences>();
    prefs->serverUrl = QString::fromStdString(mock.serverUrl());
    auto service = ZVService::create(creds, prefs);

    // Interleaved rounds, so that a load change on the machine hits all sides alike.
    const int rounds = std::min(count, 10);
    double client = 0, stretches = 0, curl = 0;
    for (int r = 0; r < rounds; ++r) {
        const int n = count / rounds + (r < count % rounds ? 1 : 0);
        double c = 0, s = 0, k = 0;
        if (!runClient(*service, part, QString(), n, &c) || !runClient(*service, part, dataFile, n, &s) ||
            !runCurl(mock, dir.path(), part, n, &k))
            return 1;
        client += c;
        stretches += s;
        curl += k;
    }
    const double mib = double(count) * kPartSize / (1024.0 * 1024.0);
    const double clientRate = mib / client;
    const double stretchRate = mib / stretches;
    const double curlRate = mib / curl;
    std::printf("cloud client, part files:      %d POSTs of 5 MiB in %.3f s = %.1f MiB/s\n", count, client, clientRate);
    std::printf("cloud client, data file ranges: %d POSTs of 5 MiB in %.3f s = %.1f MiB/s\n", count, stretches,
                stretchRate);
    std::printf("curl:                           %d POSTs of 5 MiB in %.3f s = %.1f MiB/s\n", count, curl, curlRate);
    std::printf("ratio client/curl: part files %.2f, ranges %.2f (goal >= 0.80)\n", clientRate / curlRate,
                stretchRate / curlRate);
    return 0;
}
