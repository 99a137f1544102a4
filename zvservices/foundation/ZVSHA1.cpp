#include "zvservices/foundation/ZVSHA1.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <QCoreApplication>
#include <QThread>

namespace zvservices {

QString ZVSHA1::sha1(const QString &text) { return sha1(text.toUtf8()); }

QString ZVSHA1::sha1(const QByteArray &bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool ok =
        EVP_Digest(bytes.constData(), static_cast<size_t>(bytes.size()), digest, &length, EVP_sha1(), nullptr) == 1;
    // Signing runs on short-lived pool threads: give libcrypto's per-thread state back at once
    // instead of leaving it to a thread that may still be parked when the process exits.
    if (QCoreApplication::instance() == nullptr || QThread::currentThread() != QCoreApplication::instance()->thread())
        OPENSSL_thread_stop();
    if (!ok)
        return {};
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(digest), static_cast<qsizetype>(length)).toHex());
}

}  // namespace zvservices
