// Another program at work on the local store, for the tests of marks on files in use: driven over
// its standard input and output, it does what a second ZvServices (or one killed half-way) does.
//   zv_store_probe write <store root> <public key> <serial> <start ticks> <pages file>
//       sets up the data file writer of that session, writes the first page of the file (pages of
//       512 bytes), prints "ready" and waits for a line; then writes the rest, finishes, and
//       prints "final 0" or "final <error code>" ("setup failed" when no writer is set up).
//   zv_store_probe hold-write <path>
//       writes a new file at the path (ZVFileSystem::writeNewFile) and, once the file is whole
//       under its hidden name, prints "ready" and waits for a line; then finishes the write and
//       prints "written <error number>".
// A test ends either half-way by killing it.

#include "zvservices/engine/ZVEncryptor.h"
#include "zvservices/engine/ZVFileSystem.h"
#include "zvservices/engine/ZVSessionFileRepository.h"

#include <QFile>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

using namespace zvservices;

namespace {

constexpr qsizetype kPage = 512;

void say(const std::string &line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void waitForTheTest() {
    std::string line;
    std::getline(std::cin, line);
}

int write(const QString &root, const QString &keyPath, const QString &serial, uint64_t start, const QString &pages) {
    QFile file(pages);
    if (!file.open(QIODevice::ReadOnly)) {
        say("no pages");
        return 1;
    }
    const QByteArray all = file.readAll();
    ZVSessionFileRepository store(root);
    ZVSession session;
    session.setDeviceSerial(serial);
    session.setStart(zvapiusb::ZorvalinTime(start));
    auto writer = ZVEncryptor::initWithSession(session, keyPath, store);
    if (!writer) {
        say("setup failed");
        return 1;
    }
    int32_t code = 0;
    if (const auto first = writer->Update(all.left(kPage)); !first)
        code = first.error().code;
    say("ready");
    waitForTheTest();
    if (code == 0 && all.size() > kPage) {
        if (const auto rest = writer->Update(all.mid(kPage)); !rest)
            code = rest.error().code;
    }
    if (code == 0) {
        if (const auto finished = writer->Final(); !finished)
            code = finished.error().code;
    }
    say("final " + std::to_string(code));
    return 0;
}

int holdWrite(const QString &path) {
    ZVFileSystem::setWriteStepHook([](ZVFileSystem::WriteStep, const QString &) {
        say("ready");
        waitForTheTest();
        return false;
    });
    const int err = ZVFileSystem::writeNewFile(path, QByteArray("a package on its way"));
    say("written " + std::to_string(err));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "write" && argc == 7)
        return write(QFile::decodeName(argv[2]), QFile::decodeName(argv[3]), QString::fromUtf8(argv[4]),
                     std::strtoull(argv[5], nullptr, 10), QFile::decodeName(argv[6]));
    if (mode == "hold-write" && argc == 3)
        return holdWrite(QFile::decodeName(argv[2]));
    std::fprintf(stderr, "usage: zv_store_probe write <root> <key> <serial> <start ticks> <pages file>\n"
                         "       zv_store_probe hold-write <path>\n");
    return 2;
}
