/*
 * Encodes and decodes Base64 with a table built at compile time that maps each alphabet character
 * to its six-bit value and every other byte to -1. The encoder packs three bytes into 24 bits and
 * emits four six-bit characters, padding the tail. The decoder gathers four values into three
 * bytes and treats the first '=' as the end.
 */
#include "zvservices/foundation/ZVBase64Encoding.h"

#include <array>
#include <cstdint>

namespace zvservices {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeDecodeTable() {
    std::array<int8_t, 256> table{};
    for (auto &v : table)
        v = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return table;
}

constexpr auto kDecode = makeDecodeTable();

}  // namespace

QString ZVBase64Encoding::base64StringFromData(const QByteArray &data, qsizetype /*length*/) {
    const auto *in = reinterpret_cast<const uint8_t *>(data.constData());
    const qsizetype n = data.size();
    QByteArray out;
    // Each three input bytes, rounded up, take four characters: 5 bytes reserve 8.
    out.reserve((n + 2) / 3 * 4);
    qsizetype i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        out.append(kAlphabet[(v >> 18) & 63]);
        out.append(kAlphabet[(v >> 12) & 63]);
        out.append(kAlphabet[(v >> 6) & 63]);
        out.append(kAlphabet[v & 63]);
    }
    const qsizetype rest = n - i;
    if (rest > 0) {
        // A one-byte tail gives two characters and "==", and a two-byte tail gives three
        // characters and "=". For example "M" becomes "TQ==".
        uint32_t v = uint32_t(in[i]) << 16;
        if (rest == 2)
            v |= uint32_t(in[i + 1]) << 8;
        out.append(kAlphabet[(v >> 18) & 63]);
        out.append(kAlphabet[(v >> 12) & 63]);
        out.append(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.append('=');
    }
    return QString::fromLatin1(out);
}

QByteArray ZVBase64Encoding::base64DataFromString(const QString &text) {
    QByteArray out;
    if (text.isNull())
        return out;
    const QByteArray utf8 = text.toUtf8();
    out.reserve(utf8.size() / 4 * 3 + 2);
    uint8_t group[4];
    int gathered = 0;
    for (const char c : utf8) {
        if (c == '=') {
            // One or two characters carry one byte, three carry two.
            if (gathered >= 1)
                out.append(static_cast<char>((group[0] << 2) | (gathered >= 2 ? group[1] >> 4 : 0)));
            if (gathered >= 3)
                out.append(static_cast<char>((group[1] << 4) | (group[2] >> 2)));
            return out;
        }
        const int8_t v = kDecode[static_cast<uint8_t>(c)];
        // Bytes outside the alphabet, such as line breaks or the UTF-8 bytes of non-ASCII
        // characters, are skipped without error.
        if (v < 0)
            continue;
        group[gathered++] = static_cast<uint8_t>(v);
        if (gathered == 4) {
            // The four six-bit values a, b, c and d become the bytes a<<2|b>>4, b<<4|c>>2 and
            // c<<6|d, and the char casts drop the bits shifted above eight.
            out.append(static_cast<char>((group[0] << 2) | (group[1] >> 4)));
            out.append(static_cast<char>((group[1] << 4) | (group[2] >> 2)));
            out.append(static_cast<char>((group[2] << 6) | group[3]));
            gathered = 0;
        }
    }
    return out;
}

}  // namespace zvservices
