#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks) for the cloud's JSON bodies.

#include <QByteArray>
#include <QString>

namespace zvservices {

class ZVBase64Encoding {
public:
    /// Base64 of every byte of data, padded with "=" to a multiple of four characters.
    /// The length argument is kept for callers that pass it and has no effect.
    static QString base64StringFromData(const QByteArray &data, qsizetype length = -1);

    /// Decodes the UTF-8 bytes of text. Characters outside the alphabet are skipped; each full
    /// group of four gives three bytes; the first "=" ends decoding and the one to three characters
    /// already gathered in the current group give one or two bytes; an unpadded partial group at
    /// the end is dropped. A null text gives empty data.
    static QByteArray base64DataFromString(const QString &text);
};

}  // namespace zvservices
