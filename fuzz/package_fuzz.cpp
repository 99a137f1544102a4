// Package opener. The first byte picks the road: odd = the rest is the decrypted JSON text (it
// is encrypted with the package key first, so the parser sees it), even = the rest is the file.
#include "zvapiusb/firmware/ZorvalinFirmwareFile.h"
#include "zvapiusb/firmware/ZvCrypto.h"
#include "zvconfig.h"

#include <QtGlobal>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        qSetMessagePattern(QString());
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        return true;
    }();
    (void)quiet;
    if (size < 1 || size > 1 << 20)
        return 0;
    QByteArray body(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    if (data[0] & 1)
        body = *zvcrypto::AES256EncryptWithKeyBytes(
            body, QByteArrayView(zvconfig::kFirmwarePackageKey, qsizetype(zvconfig::kFirmwarePackageKeyLength)));
    auto f = ZorvalinFirmwareFile::zffWithFile(body);
    if (!f)
        return 0;
    (void)f->validateIntegrity();
    (void)f->checkIntegrity();
    f->binAddr();
    (void)f->bin();
    (void)f->cybin();
    f->cybinAddr();
    (void)f->zff();
    return 0;
}
