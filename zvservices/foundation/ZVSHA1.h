#pragma once
// SHA-1 of a text, as the request signing of the cloud client needs it.

#include <QByteArray>
#include <QString>

namespace zvservices {

class ZVSHA1 {
public:
    /// SHA-1 of the UTF-8 bytes of text, as 40 lowercase hexadecimal digits.
    static QString sha1(const QString &text);
    /// SHA-1 of raw bytes, as 40 lowercase hexadecimal digits.
    static QString sha1(const QByteArray &bytes);
};

}  // namespace zvservices
