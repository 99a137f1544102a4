// Digest, cipher and fill helpers. The AES oracle is the openssl command line, not our code.
#include "zvapiusb/firmware/ZvCrypto.h"
#include "zvconfig.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstring>

using namespace zvcrypto;

namespace {

// Comparing the hex forms makes a failed check print readable hex digits instead of raw bytes.
QByteArray hex(const QByteArray &b) { return b.toHex(); }

// Encrypts with `openssl enc`, key given as hex bytes zero-filled to 32.
QByteArray opensslEncrypt(const QByteArray &plain, const QByteArray &rawKey) {
    // The key is padded with zero bytes to the 32 bytes of AES-256, so "abcde" gains 27 zero bytes
    // and reaches openssl as 64 hex digits; this mirrors the zero-fill that ShortKeyIsZeroFilled
    // expects of the code under test.
    QByteArray key = rawKey;
    key.append(QByteArray(32 - key.size(), '\0'));
    // The temporary directory and its two files are removed when the function returns, which is
    // after the output has been read.
    QTemporaryDir dir;
    const QString in = dir.filePath("in"), out = dir.filePath("out");
    QFile f(in);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    f.write(plain);
    // Closing flushes the plain bytes to disk before openssl is started on the file.
    f.close();
    QProcess p;
    // With -K and -iv given as hex, openssl uses the key bytes directly instead of deriving them
    // from a password; the IV is 32 hex zeros, that is 16 zero bytes, and openssl's default PKCS#7
    // padding applies.
    p.start("openssl", {"enc", "-aes-256-cbc", "-K", QString::fromLatin1(key.toHex()), "-iv",
                        QString(32, QLatin1Char('0')), "-in", in, "-out", out});
    // A timeout of two minutes or a nonzero exit gives an empty result, which the caller treats as
    // a failed oracle.
    if (!p.waitForFinished(120000) || p.exitCode() != 0)
        return {};
    QFile r(out);
    // If the output cannot be opened, the result is also empty.
    return r.open(QIODevice::ReadOnly) ? r.readAll() : QByteArray();
}

}  // namespace

TEST(Md5, KnownAnswers) {
    // The empty byte view and the empty string must give the same digest of zero bytes.
    EXPECT_EQ(md5Sum(QByteArrayView()), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5Sum(QString("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5Sum(QByteArray("abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5Sum(QString("abc")), "900150983cd24fb0d6963f7d28e17f72");
    // Text digests stop at the first zero byte; byte digests do not.
    EXPECT_EQ(md5Sum(QString::fromUtf8("abc\0def", 7)), "900150983cd24fb0d6963f7d28e17f72");
    // The byte overload hashes all 7 bytes, including the zero, so its digest differs from that of
    // "abc".
    EXPECT_NE(md5Sum(QByteArray("abc\0def", 7)), "900150983cd24fb0d6963f7d28e17f72");
    const QString s = md5Sum(QByteArray(1000, '\xAB'));
    // The text digest is always 32 hex digits, and the next check requires them in lower case.
    EXPECT_EQ(s.size(), 32);
    EXPECT_EQ(s, s.toLower());
    // md5Digest returns the 16 raw digest bytes, so they are hex-encoded before the comparison.
    EXPECT_EQ(md5Digest(QByteArray("abc")).toHex(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Aes256, MatchesOpensslCommandLine) {
    struct Case {
        const char *name;
        QByteArray keyBytes;
        QString keyText;
        QByteArray plain;
    };
    // The package key from the build configuration must be exactly 32 bytes and start with a zero
    // byte; the "leading NUL key" case depends on both.
    const QByteArray packageKey(zvconfig::kFirmwarePackageKey, qsizetype(zvconfig::kFirmwarePackageKeyLength));
    ASSERT_EQ(packageKey.size(), 32);
    ASSERT_EQ(packageKey[0], '\0');
    // This key is 32 ASCII characters, so its text and byte forms are the same 32 bytes.
    const QByteArray key32 = "0123456789abcdef0123456789ABCDEF";
    const Case cases[] = {
        {"5-byte key", "abcde", "abcde", "hello world"},
        {"32-byte key", key32, QString::fromLatin1(key32), QByteArray(16, 'x')},
        {"leading NUL key", packageKey, QString::fromUtf8(packageKey), QByteArray(1000, '\x5A')},
        {"empty data", "k", "k", QByteArray()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray oracle = opensslEncrypt(c.plain, c.keyBytes);
        // Even the empty-data case gives a full padding block, so an empty oracle can only mean
        // that openssl failed.
        ASSERT_FALSE(oracle.isEmpty()) << "openssl command failed";
        const auto enc = AES256EncryptWithKey(c.plain, c.keyText);
        ASSERT_TRUE(enc);
        EXPECT_EQ(hex(*enc), hex(oracle));
        // PKCS#7 always adds 1 to 16 bytes. For example, 11 bytes become 16, 16 bytes become 32,
        // 1000 bytes become 1008, and 0 bytes become 16.
        EXPECT_EQ(enc->size(), (c.plain.size() / 16 + 1) * 16);
        // Decrypting openssl's output checks compatibility in the other direction too.
        const auto dec = AES256DecryptWithKey(oracle, c.keyText);
        ASSERT_TRUE(dec);
        EXPECT_EQ(*dec, c.plain);
        // The overload that takes key bytes must produce the same ciphertext as the one that takes
        // key text.
        EXPECT_EQ(hex(*AES256EncryptWithKeyBytes(c.plain, c.keyBytes)), hex(oracle));
    }
}

// A 5-character key and the same 5 characters followed by 27 zero characters must encrypt alike,
// which shows that short keys are zero-filled to 32 bytes.
TEST(Aes256, ShortKeyIsZeroFilled) {
    QByteArray padded("abcde");
    padded.append(QByteArray(27, '\0'));
    EXPECT_EQ(*AES256EncryptWithKey(QByteArray("data"), "abcde"),
              *AES256EncryptWithKey(QByteArray("data"), QString::fromUtf8(padded)));
}

TEST(Aes256, Refusals) {
    const QString key33(33, QLatin1Char('k'));
    // A key one byte over the 32-byte limit is refused by encryption, decryption and the string
    // variant alike.
    EXPECT_FALSE(AES256EncryptWithKey(QByteArray("x"), key33));
    EXPECT_FALSE(AES256DecryptWithKey(QByteArray(16, 'x'), key33));
    EXPECT_FALSE(dataAESEncryptedWithString("x", QStringConverter::Utf8, key33));
    // An empty key is refused outright, rather than being zero-filled.
    EXPECT_FALSE(AES256EncryptWithKey(QByteArray("x"), QString()));
    // 32 characters but more than 32 UTF-8 bytes.
    EXPECT_FALSE(AES256EncryptWithKey(QByteArray("x"), QString(31, QLatin1Char('k')) + QChar(0xE9)));
    // Decrypting a length that is not a multiple of 16, and a block with bad padding.
    EXPECT_FALSE(AES256DecryptWithKey(QByteArray(17, 'x'), "key"));
    // Sixteen bytes of plaintext encrypt to 32 bytes, and the second block holds only padding.
    const QByteArray ct = *AES256EncryptWithKey(QByteArray(16, 'x'), "key");
    // With the wrong key, the last block is expected not to decode to valid padding, so the call
    // fails.
    EXPECT_FALSE(AES256DecryptWithKey(ct, "other key"));
    // The first block alone decrypts to sixteen 'x' bytes, and 0x78 (120) is not a padding length
    // from 1 to 16, so decryption is refused.
    EXPECT_FALSE(AES256DecryptWithKey(ct.left(16), "key"));
}

TEST(Aes256, StringVariantsEncodeFirst) {
    // The text is first encoded with the given converter; in Latin-1, "café" becomes 4 bytes, with
    // é as 0xE9, and only those bytes are encrypted.
    const auto enc = dataAESEncryptedWithString(QString::fromUtf8("caf\xC3\xA9"), QStringConverter::Latin1, "k");
    ASSERT_TRUE(enc);
    EXPECT_EQ(*AES256DecryptWithKey(*enc, "k"), QByteArray("caf\xE9"));
}

TEST(Rc4, PublishedVectorAndRoundTrip) {
    // Key "Key", plaintext "Plaintext".
    rc4_state st;
    // The key length is passed explicitly; no terminating zero is used.
    rc4_init(&st, reinterpret_cast<const uint8_t *>("Key"), 3);
    const char *plain = "Plaintext";
    uint8_t out[9];
    rc4_crypt(&st, reinterpret_cast<const uint8_t *>(plain), out, 9);
    // The 9 output bytes are compared against the expected keystream XOR for this key and
    // plaintext.
    EXPECT_EQ(QByteArray(reinterpret_cast<char *>(out), 9).toHex(), "bbf316e8d940af0ad3");

    // The stream continues across calls: two halves equal one whole.
    rc4_state a, b;
    // Two states with the same key produce the same keystream, so one encrypts in a single call
    // and the other in pieces.
    rc4_init(&a, reinterpret_cast<const uint8_t *>("Secret"), 6);
    rc4_init(&b, reinterpret_cast<const uint8_t *>("Secret"), 6);
    const QByteArray data(100, '\x11');
    QByteArray whole(100, 0), halves(100, 0), back(100, 0);
    auto u = [](QByteArray &x) { return reinterpret_cast<uint8_t *>(x.data()); };
    auto c = [](const QByteArray &x) { return reinterpret_cast<const uint8_t *>(x.constData()); };
    rc4_crypt(&a, c(data), u(whole), 100);
    rc4_crypt(&b, c(data), u(halves), 37);
    // The second call starts at byte 37 and continues the keystream from where the first call left
    // it in the state, and 37 + 63 covers all 100 bytes.
    rc4_crypt(&b, c(data) + 37, u(halves) + 37, 63);
    EXPECT_EQ(whole, halves);
    // State a has advanced by 100 bytes, so it must be reset before decryption; RC4 decrypts by
    // applying the same keystream XOR again.
    rc4_init(&a, reinterpret_cast<const uint8_t *>("Secret"), 6);
    rc4_crypt(&a, c(whole), u(back), 100);
    EXPECT_EQ(back, data);
    // The state size is fixed, so any change to the struct layout fails the build.
    static_assert(sizeof(rc4_state) == 258);
}

TEST(Fill, Table) {
    // A length of 5 is not a multiple of the 2-byte value, so the fill is refused; likewise, 6 is
    // not a multiple of 4.
    EXPECT_FALSE(dataWithLengthInitU16(5, 0x3FFF));
    EXPECT_FALSE(dataWithLengthInitU32(6, 1));
    // Values are written in little-endian order: 0x3FFF becomes ff 3f, and 0x01020304 becomes 04
    // 03 02 01.
    EXPECT_EQ(dataWithLengthInitU16(4, 0x3FFF)->toHex(), "ff3fff3f");
    EXPECT_EQ(dataWithLengthInitU32(8, 0x01020304)->toHex(), "0403020104030201");
    // A zero length succeeds and gives an empty array rather than a refusal.
    EXPECT_TRUE(dataWithLengthInitU16(0, 1)->isEmpty());

    QByteArray b("ab");
    // Writing at offset 4 of a 2-byte array first grows it with zero bytes, so "ab" becomes
    // "ab\0\0xy".
    expandAndreplaceBytesInRange(b, 4, 2, "xy");
    EXPECT_EQ(b, QByteArray("ab\0\0xy", 6));
    // A range inside the array is replaced in place, and the size stays at 6.
    expandAndreplaceBytesInRange(b, 1, 1, "Z");
    EXPECT_EQ(b, QByteArray("aZ\0\0xy", 6));
}
