#include "zvservices/foundation/ZVSHA1.h"

#include <QCryptographicHash>

namespace zvservices {

// Qt's digest keeps no per-thread state, so the helper is safe on short-lived pool threads
// (libcrypto's per-thread error state would outlive them).
QString ZVSHA1::sha1(const QString &text) { return sha1(text.toUtf8()); }

QString ZVSHA1::sha1(const QByteArray &bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex());
}

} // namespace zvservices
