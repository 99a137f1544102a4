/*
 * Parses and prints firmware version texts in three bytes. Parsing first cuts the text into three
 * tokens, either three single characters or three dot-separated fields. All three tokens are
 * checked before dst is written, so a failure after the length check leaves dst untouched.
 */
#include "zvapiusb/protocol/ZorvalinVersionText.h"

#include <cassert>
#include <cstdio>
#include <cstring>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Value of a token that passed is_valid_int, modulo 256.
uint8_t tokenValue(const char *begin, const char *end) {
    bool negative = false;
    if (begin < end && *begin == '-') {
        negative = true;
        ++begin;
    }
    unsigned v = 0;
    for (; begin < end; ++begin)
        v = v * 10 + unsigned(*begin - '0');
    return uint8_t(negative ? 0u - v : v);
}

bool validToken(const char *begin, const char *end) {
    // A lone "-" or an empty token (from "1..2") leaves nothing after the sign and fails.
    if (begin < end && *begin == '-')
        ++begin;
    if (begin == end)
        return false;
    for (; begin < end; ++begin)
        if (!isDigit(*begin))
            return false;
    return true;
}

}  // namespace

bool is_valid_int(const char *text) { return text && validToken(text, text + std::strlen(text)); }

bool zff_is_valid_int(const char *text) { return is_valid_int(text); }

int16_t zvversion_from_string(const char *text, uint8_t dst[3]) {
    if (!text || !dst)
        return -1;
    const size_t n = std::strlen(text);
    if (n < 3 || n > 11) {
        std::memset(dst, 0xFF, 3);
        return -1;
    }
    const char *tb[3];
    const char *te[3];
    // Three characters are read as three single-character tokens. "107" gives {1,0,7}, while "1.2"
    // fails because "." is not a digit.
    if (n == 3) {
        for (int k = 0; k < 3; ++k) {
            tb[k] = text + k;
            te[k] = text + k + 1;
        }
    } else {
        int count = 0;
        const char *start = text;
        for (const char *p = text;; ++p) {
            if (*p == '.' || *p == '\0') {
                if (count == 3 || p - start > 3)
                    return -1;
                tb[count] = start;
                te[count] = p;
                ++count;
                if (*p == '\0')
                    break;
                start = p + 1;
            }
        }
        if (count != 3)
            return -1;
    }
    for (int k = 0; k < 3; ++k)
        if (!validToken(tb[k], te[k]))
            return -1;
    for (int k = 0; k < 3; ++k)
        dst[k] = tokenValue(tb[k], te[k]);
    return 0;
}

int16_t zff_zvversion_from_string(const char *text, uint8_t dst[3]) { return zvversion_from_string(text, dst); }

int16_t zff_zv_version_compare(const uint8_t a[3], const uint8_t b[3]) {
    // Only minor and subminor count. For example, {1,2,3} against {9,2,1} gives 2.
    return int16_t((a[1] * 256 + a[2]) - (b[1] * 256 + b[2]));
}

int string_from_zvversion(uint32_t version, char *dst) {
    assert(dst);
    // The longest output, "255.255.255", is 11 characters plus the terminator, which fills the 12
    // bytes.
    std::snprintf(dst, 12, "%u.%u.%u", unsigned(version & 0xFF), unsigned((version >> 8) & 0xFF),
                  unsigned((version >> 16) & 0xFF));
    return 0;
}
