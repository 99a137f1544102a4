/*
 * Wraps OpenSSL's EVP interface for MD5 digests and AES-256-CBC, and adds small buffer helpers and
 * a plain RC4 cipher. Every AES entry point funnels into one aes() routine: text keys are first
 * turned into UTF-8 by keyUtf8, and string inputs are first encoded by encode. Failures come back
 * as firmware-domain errors in a ZvResult rather than as exceptions. The fill helpers write one
 * little-endian unit and then double it across the buffer. The RC4 functions work on a
 * caller-owned rc4_state: rc4_init must prepare it before rc4_crypt, which carries S, i and j
 * across calls so a stream can be processed in pieces.
 */
#include "zvapiusb/firmware/ZvCrypto.h"

#include "zvapiusb/firmware/ZvFirmwareError.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace zvcrypto {

namespace {

using zvapiusb::firmwareError;

zvapiusb::ZvError cipherError(const char *what) { return firmwareError(zvapiusb::ZvFirmwareErrorCipher, what); }

// Writes two lowercase digits per byte, high nibble first, so byte 0xA5 gives "a5". An empty
// digest from md5Digest therefore gives an empty string.
QString hexText(const unsigned char *bytes, int n) {
    static const char digits[] = "0123456789abcdef";
    QString text;
    text.reserve(2 * n);
    for (int k = 0; k < n; ++k) {
        text.append(QLatin1Char(digits[bytes[k] >> 4]));
        text.append(QLatin1Char(digits[bytes[k] & 0x0F]));
    }
    return text;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

// Keys shorter than 32 bytes end up padded with zero bytes, because key starts zeroed and only
// keyBytes.size() bytes are copied over it.
ZvResult<QByteArray> aes(QByteArrayView data, QByteArrayView keyBytes, bool encrypt) {
    if (keyBytes.size() > 32)
        return cipherError("AES-256: the key is longer than 32 bytes");
    unsigned char key[33] = {};
    if (!keyBytes.isEmpty())
        std::memcpy(key, keyBytes.data(), size_t(keyBytes.size()));
    const unsigned char iv[16] = {};
    // The output buffer is one block longer than the input and OpenSSL takes int lengths, so this
    // cap keeps data.size() + 16 within int range.
    if (data.size() > INT32_MAX - 16)
        return cipherError("AES-256: the data is too long");

    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    const bool ready = ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1;
    // The local key copy is wiped right after initialisation, whether or not setup succeeded; the
    // cipher does not read it again afterwards.
    OPENSSL_cleanse(key, sizeof key);
    if (!ready)
        return cipherError("AES-256: the cipher cannot be set up");

    // The extra block is room for the PKCS#7 padding that the final step adds when encrypting. For
    // example, 20 bytes encrypt to 32 and a full 32-byte input encrypts to 48. The truncate below
    // then trims the buffer to what Update and Final actually wrote.
    QByteArray out(data.size() + 16, Qt::Uninitialized);
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    int n1 = 0;
    int n2 = 0;
    if (EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char *>(data.data()), int(data.size())) !=
            1 ||
        EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1)
        return cipherError(encrypt ? "AES-256: encrypting failed"
                                   : "AES-256: not a ciphertext of this key (length or padding)");
    out.truncate(n1 + n2);
    return out;
}

// A null QString is refused here; any other text, including one holding U+0000, is passed on as
// its UTF-8 bytes.
ZvResult<QByteArray> keyUtf8(const QString &key) {
    if (key.isNull())
        return cipherError("AES-256: no key");
    return key.toUtf8();
}

QByteArray encode(const QString &text, QStringConverter::Encoding encoding) {
    QStringEncoder encoder(encoding);
    return encoder.encode(text);
}

}  // namespace

QByteArray md5Digest(QByteArrayView data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // The digest is fed in 32-bit sized pieces; the result is the same as one call.
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
    qsizetype done = 0;
    while (ok && done < data.size()) {
        const qsizetype piece = std::min<qsizetype>(data.size() - done, qsizetype(1) << 30);
        ok = EVP_DigestUpdate(ctx, data.data() + done, size_t(piece)) == 1;
        done += piece;
    }
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &n) == 1;
    EVP_MD_CTX_free(ctx);
    // Any OpenSSL failure, or a digest that is not 16 bytes, gives an empty array rather than an
    // error; md5Sum then turns this into an empty string.
    if (!ok || n != 16)
        return {};
    return QByteArray(reinterpret_cast<const char *>(digest), 16);
}

QString md5Sum(QByteArrayView data) {
    const QByteArray d = md5Digest(data);
    return hexText(reinterpret_cast<const unsigned char *>(d.constData()), int(d.size()));
}

QString md5Sum(const QString &text) {
    const QByteArray utf8 = text.toUtf8();
    // indexOf gives -1 when there is no zero byte, and then the whole UTF-8 array is hashed.
    const qsizetype nul = utf8.indexOf('\0');
    return md5Sum(QByteArrayView(utf8).first(nul < 0 ? utf8.size() : nul));
}

ZvResult<QByteArray> AES256EncryptWithKeyBytes(QByteArrayView data, QByteArrayView key) { return aes(data, key, true); }

ZvResult<QByteArray> AES256DecryptWithKeyBytes(QByteArrayView data, QByteArrayView key) {
    return aes(data, key, false);
}

ZvResult<QByteArray> AES256EncryptWithKey(QByteArrayView data, const QString &key) {
    const auto k = keyUtf8(key);
    // On failure, keyUtf8's error result already has the return type, so it is passed back
    // unchanged.
    return k ? aes(data, *k, true) : k;
}

ZvResult<QByteArray> AES256DecryptWithKey(QByteArrayView data, const QString &key) {
    const auto k = keyUtf8(key);
    return k ? aes(data, *k, false) : k;
}

ZvResult<QByteArray> dataAESEncryptedWithString(const QString &text, QStringConverter::Encoding encoding,
                                                const QString &key) {
    return AES256EncryptWithKey(encode(text, encoding), key);
}

ZvResult<QByteArray> dataAESDecryptedWithString(const QString &text, QStringConverter::Encoding encoding,
                                                const QString &key) {
    return AES256DecryptWithKey(encode(text, encoding), key);
}

namespace {

// Fills the buffer with the first `unit` bytes repeated, doubling the filled part each step.
void repeatPrefix(QByteArray &out, qsizetype unit) {
    // Each pass copies the filled prefix right after itself, so filled grows from unit to 2·unit
    // to 4·unit, and the last copy is clipped to what remains. With unit 4 and size 12, the first
    // copy takes 4 bytes (filled 8) and the second 4 more (filled 12). Because n ≤ filled, source
    // and destination never overlap, as memcpy requires.
    char *p = out.data();
    qsizetype filled = unit;
    while (filled < out.size()) {
        const qsizetype n = std::min(filled, out.size() - filled);
        std::memcpy(p + filled, p, size_t(n));
        filled += n;
    }
}

// The value's low byte is written first, so U16 0x1234 with length 6 gives 34 12 34 12 34 12. A
// length of 6 with unit 4 fails the check. Length 0 returns before any byte is written.
ZvResult<QByteArray> filled(quint32 length, quint32 value, int unit) {
    if (length % unsigned(unit) != 0)
        return firmwareError(zvapiusb::ZvFirmwareErrorArgument, "a length that is not a whole number of the unit");
    QByteArray out(qsizetype(length), Qt::Uninitialized);
    if (length == 0)
        return out;
    for (int b = 0; b < unit; ++b)
        out.data()[b] = char((value >> (8 * b)) & 0xFF);
    repeatPrefix(out, unit);
    return out;
}

}  // namespace

ZvResult<QByteArray> dataWithLengthInitU16(quint32 length, quint16 value) { return filled(length, value, 2); }

ZvResult<QByteArray> dataWithLengthInitU32(quint32 length, quint32 value) { return filled(length, value, 4); }

// A negative location or a non-positive length does nothing. Growing the buffer zero-fills any
// gap: a 4-byte buffer with location 6 and length 2 becomes 8 bytes, with bytes 4 and 5 set to
// zero.
void expandAndreplaceBytesInRange(QByteArray &buffer, qsizetype location, qsizetype length, const void *bytes) {
    if (location < 0 || length <= 0)
        return;
    if (buffer.size() < location + length)
        buffer.append(QByteArray(location + length - buffer.size(), '\0'));
    std::memcpy(buffer.data() + location, bytes, size_t(length));
}

}  // namespace zvcrypto

// S starts as the identity permutation, and i and j are reset so a new stream begins at its start.
// Key bytes are taken cyclically through k % keyLength, so a 5-byte key repeats every 5 steps.
void rc4_init(rc4_state *state, const uint8_t *key, int16_t keyLength) {
    for (int k = 0; k < 256; ++k)
        state->S[k] = uint8_t(k);
    state->i = 0;
    state->j = 0;
    if (keyLength <= 0 || key == nullptr)
        return;
    uint8_t x = 0;
    for (int k = 0; k < 256; ++k) {
        x = uint8_t(x + state->S[k] + key[k % keyLength]);
        std::swap(state->S[k], state->S[x]);
    }
}

// i and j are worked on as locals and written back at the end, so consecutive calls continue one
// key stream: crypting 10 bytes and then 6 matches crypting 16 at once. Each input byte is read
// before its output byte is written, so input and output may be the same buffer.
void rc4_crypt(rc4_state *state, const uint8_t *input, uint8_t *output, uint32_t length) {
    uint8_t i = state->i;
    uint8_t j = state->j;
    uint8_t *S = state->S;
    for (uint32_t n = 0; n < length; ++n) {
        i = uint8_t(i + 1);
        j = uint8_t(j + S[i]);
        std::swap(S[i], S[j]);
        output[n] = input[n] ^ S[uint8_t(S[i] + S[j])];
    }
    state->i = i;
    state->j = j;
}
