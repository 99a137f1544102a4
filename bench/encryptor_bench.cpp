// Encryptor benchmark: writes a session of 512-byte pages through ZVEncryptor into a throwaway
// store (a fresh 2048-bit key pair, the store in a temporary folder) and encrypts the same
// pages in memory with EVP AES-256-CBC, alternating rounds and keeping the best of each. Prints
// MB/s of each, their ratio, the time of Final (fsync and rename) and the growth of resident
// memory while the writer runs, sampled every 1024 pages.
//   zv_bench_encryptor [megabytes (64)] [rounds (3)] [folder of the store (the temporary folder)]
// Goals: ratio >= 0.7; resident memory flat (one page and one write buffer, never the session).

#include "tests/support/fixtures/SessionKeyFixtures.h"
#include "zvservices/engine/ZVEncryptor.h"
#include "zvservices/engine/ZVSessionFileRepository.h"

#include <QDir>
#include <QTemporaryDir>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace zvservices;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPage = 512;

// Page i: the counter over a fixed pattern, made on the spot so the session is never in memory.
void fillPage(uint8_t *page, uint64_t i) {
    std::memset(page, int(i & 0xFF), kPage);
    std::memcpy(page, &i, sizeof i);
}

long residentKiB() {
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Round {
    double seconds = 0;
    double finalSeconds = 0;
    long residentGrowthKiB = 0;
    bool ok = false;
};

Round viaEncryptor(uint64_t pages, const QString &keyPath, uint64_t round, ZVSessionFileRepository &store) {
    ZVSession session;
    session.setDeviceSerial("ZVBENCH");
    session.setStart(zvapiusb::ZorvalinTime(1'700'000'000ull * 256 + round));
    Round r;
    uint8_t page[kPage];
    const long before = residentKiB();
    long peak = before;
    const auto t0 = Clock::now();
    auto writer = ZVEncryptor::initWithSession(session, keyPath, store);
    if (!writer)
        return r;
    for (uint64_t i = 0; i < pages; ++i) {
        fillPage(page, i);
        if (!writer->Update(page, kPage))
            return r;
        if (i % 1024 == 0)
            peak = std::max(peak, residentKiB());
    }
    const auto t1 = Clock::now();
    r.ok = writer->Final().ok();
    const auto t2 = Clock::now();
    peak = std::max(peak, residentKiB());
    r.seconds = std::chrono::duration<double>(t2 - t0).count();
    r.finalSeconds = std::chrono::duration<double>(t2 - t1).count();
    r.residentGrowthKiB = peak - before;
    QFile::remove(writer->finalFilePath());
    return r;
}

Round inMemory(uint64_t pages) {
    Round r;
    uint8_t key[32], iv[16], page[kPage], out[kPage + 16];
    RAND_bytes(key, sizeof key);
    RAND_bytes(iv, sizeof iv);
    volatile uint8_t sink = 0;
    const auto t0 = Clock::now();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    r.ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv) == 1;
    for (uint64_t i = 0; r.ok && i < pages; ++i) {
        fillPage(page, i);
        r.ok = EVP_EncryptUpdate(ctx, out, &n, page, int(kPage)) == 1;
        sink = sink ^ out[0];
    }
    r.ok = r.ok && EVP_EncryptFinal_ex(ctx, out, &n) == 1;
    EVP_CIPHER_CTX_free(ctx);
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const QString base = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QDir::tempPath();
    const uint64_t pages = megabytes * 1024 * 1024 / kPage;

    QTemporaryDir home(base + "/zv_bench_encryptor-XXXXXX");
    if (!home.isValid()) {
        std::fprintf(stderr, "cannot make a folder in %s\n", qPrintable(base));
        return 1;
    }
    ZVSessionFileRepository store(home.path() + "/ZvServices/DATA/DEV");
    const QString keyPath = home.path() + "/public.pem";
    if (!zvfixtures::writeFixtureFile(keyPath, zvfixtures::generateRsaKeyPair(2048).publicKeyPem)) {
        std::fprintf(stderr, "cannot write the key\n");
        return 1;
    }

    Round bestWriter, bestMemory;
    long growth = 0;
    for (int round = 0; round < rounds; ++round) {
        const Round w = viaEncryptor(pages, keyPath, uint64_t(round), store);
        const Round m = inMemory(pages);
        if (!w.ok || !m.ok) {
            std::fprintf(stderr, "round %d failed\n", round);
            return 1;
        }
        if (bestWriter.seconds == 0 || w.seconds < bestWriter.seconds)
            bestWriter = w;
        if (bestMemory.seconds == 0 || m.seconds < bestMemory.seconds)
            bestMemory = m;
        growth = std::max(growth, w.residentGrowthKiB);
    }
    const double mb = double(pages * kPage) / (1024.0 * 1024.0);
    std::printf("session: %.0f MiB in %llu pages of 512 bytes, store in %s, best of %d rounds\n", mb,
                static_cast<unsigned long long>(pages), qPrintable(base), rounds);
    std::printf("ZVEncryptor to the store : %8.1f MiB/s  (%.3f s, of which Final %.3f s)\n", mb / bestWriter.seconds,
                bestWriter.seconds, bestWriter.finalSeconds);
    std::printf("EVP AES-256-CBC in memory: %8.1f MiB/s  (%.3f s)\n", mb / bestMemory.seconds, bestMemory.seconds);
    std::printf("ratio: %.2f (goal >= 0.70)\n", bestMemory.seconds / bestWriter.seconds);
    std::printf("resident memory growth while writing: %ld KiB (goal: flat, not the session's %.0f MiB)\n", growth, mb);
    return 0;
}
