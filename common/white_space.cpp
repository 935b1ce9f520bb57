// SPDX-License-Identifier: MIT

#include "common/white_space.h"

namespace {

// Length of the UTF-8 form of a white-space character that `bytes` starts with, or 0.
// Lead bytes are never continuation bytes, so the same test finds one at the end too.
qsizetype white_space_length(QByteArrayView bytes)
{
    const auto byte = [&](qsizetype i) {
        return static_cast<unsigned char>(bytes[i]);
    };
    if (bytes.isEmpty())
        return 0;
    if (is_white_space(byte(0)) && byte(0) < 0x80)
        return 1;
    if (bytes.size() >= 2 && byte(0) == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0))
        return 2;
    if (bytes.size() >= 3 && byte(0) >= 0xE1 && byte(0) <= 0xE3) {
        const char32_t c = (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) |
                           char32_t(byte(2) & 0x3F);
        const bool continuation = (byte(1) & 0xC0) == 0x80 && (byte(2) & 0xC0) == 0x80;
        if (continuation && is_white_space(c))
            return 3;
    }
    return 0;
}

} // namespace

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

QString trimmed(QStringView text)
{
    // Every white-space character lies in the Basic Multilingual Plane, so testing single
    // UTF-16 units is exact.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && is_white_space(text.at(begin).unicode()))
        ++begin;
    while (end > begin && is_white_space(text.at(end - 1).unicode()))
        --end;
    return text.sliced(begin, end - begin).toString();
}

QByteArrayView trimmed_utf8(QByteArrayView bytes)
{
    while (const qsizetype n = white_space_length(bytes))
        bytes = bytes.sliced(n);
    for (;;) {
        qsizetype n = 0;
        for (qsizetype k = 1; k <= 3 && k <= bytes.size() && n == 0; ++k) {
            if (white_space_length(bytes.last(k)) == k)
                n = k;
        }
        if (n == 0)
            return bytes;
        bytes.chop(n);
    }
}
