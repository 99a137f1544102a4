// Digest and cipher helpers shared by the firmware code, the partition writer and the account
// store. They keep no state and may be called from any thread; nothing here calls back.
//
//   md5Sum(bytes)           MD5 of the bytes as 32 lowercase hex digits ("%02x" per byte).
//   md5Sum(text)            the same over the text's UTF-8 bytes, up to the first zero byte.
//   AES256EncryptWithKey    AES-256-CBC, all-zero IV, PKCS#7 padding. The key text's UTF-8 form
//   AES256DecryptWithKey    (at most 32 bytes, U+0000 counts as a zero byte) is zero-filled to 32
//                           bytes. An error (the firmware domain's cipher code) for a null key, a
//                           key longer than 32 UTF-8 bytes, or any cipher failure (bad length or
//                           padding when decrypting).
//   rc4_init / rc4_crypt    the RC4 stream cipher (encrypting and decrypting are one operation).
//   dataWithLengthInitU16/32  a buffer filled with a little-endian value repeated.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringConverter>

#include "zvapiusb/protocol/ZvApiExport.h"
#include "zvapiusb/protocol/ZvError.h"

#include <cstdint>

namespace zvcrypto {

using zvapiusb::ZvResult;

ZVAPIUSB_EXPORT QString md5Sum(QByteArrayView data);
ZVAPIUSB_EXPORT QString md5Sum(const QString &text);
inline QString md5Sum(const QByteArray &data) { return md5Sum(QByteArrayView(data)); }

// Raw 16-byte digest (for records that store the digest bytes).
ZVAPIUSB_EXPORT QByteArray md5Digest(QByteArrayView data);

[[nodiscard]] ZVAPIUSB_EXPORT ZvResult<QByteArray> AES256EncryptWithKey(QByteArrayView data, const QString &key);
[[nodiscard]] ZVAPIUSB_EXPORT ZvResult<QByteArray> AES256DecryptWithKey(QByteArrayView data, const QString &key);

// The same with the key given as raw bytes (at most 32; e.g. a key holding a NUL from a build setting).
[[nodiscard]] ZVAPIUSB_EXPORT ZvResult<QByteArray> AES256EncryptWithKeyBytes(QByteArrayView data, QByteArrayView key);
[[nodiscard]] ZVAPIUSB_EXPORT ZvResult<QByteArray> AES256DecryptWithKeyBytes(QByteArrayView data, QByteArrayView key);

[[nodiscard]] inline ZvResult<QByteArray> dataAESEncryptedWithData(QByteArrayView data, const QString &key) {
    return AES256EncryptWithKey(data, key);
}
[[nodiscard]] inline ZvResult<QByteArray> dataAESDecryptedWithData(QByteArrayView data, const QString &key) {
    return AES256DecryptWithKey(data, key);
}
// Converts the text to bytes in the given encoding first.
[[nodiscard]] ZVAPIUSB_EXPORT ZvResult<QByteArray>
dataAESEncryptedWithString(const QString &text, QStringConverter::Encoding encoding, const QString &key);
[[nodiscard]] ZVAPIUSB_EXPORT ZvResult<QByteArray>
dataAESDecryptedWithString(const QString &text, QStringConverter::Encoding encoding, const QString &key);

// An error (the firmware domain's argument code) when the length is odd (U16) or not a multiple of 4 (U32).
[[nodiscard]] ZVAPIUSB_EXPORT ZvResult<QByteArray> dataWithLengthInitU16(quint32 length, quint16 value);
[[nodiscard]] ZVAPIUSB_EXPORT ZvResult<QByteArray> dataWithLengthInitU32(quint32 length, quint32 value);

// Grows the buffer (zero bytes) to location + length when shorter, then copies length bytes over that range.
ZVAPIUSB_EXPORT void expandAndreplaceBytesInRange(QByteArray &buffer, qsizetype location, qsizetype length,
                                                  const void *bytes);

}  // namespace zvcrypto

// RC4 state: the permutation S, then the indices i and j (258 bytes).
struct ZVAPIUSB_EXPORT rc4_state {
    uint8_t S[256];
    uint8_t i;
    uint8_t j;
};

// Key schedule. A non-positive key length leaves the identity permutation (no key bytes to mix in).
ZVAPIUSB_EXPORT void rc4_init(rc4_state *state, const uint8_t *key, int16_t keyLength);
// XORs length bytes of input with the key stream into output; the state advances.
ZVAPIUSB_EXPORT void rc4_crypt(rc4_state *state, const uint8_t *input, uint8_t *output, uint32_t length);
