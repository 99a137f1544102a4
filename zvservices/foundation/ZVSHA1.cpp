#include "zvservices/foundation/ZVSHA1.h"

#include <openssl/evp.h>

namespace zvservices {

QString ZVSHA1::sha1(const QString &text) { return sha1(text.toUtf8()); }

QString ZVSHA1::sha1(const QByteArray &bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool ok =
        EVP_Digest(bytes.constData(), static_cast<size_t>(bytes.size()), digest, &length, EVP_sha1(), nullptr) == 1;
    if (!ok)
        return {};
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(digest), static_cast<qsizetype>(length)).toHex());
}

}  // namespace zvservices
