// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringView>

// The one notion of white space used wherever the program trims text: U+0009 to U+000D,
// U+001C to U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000. U+200B and U+FEFF are not white space.
bool is_white_space(char32_t c);

QString trimmed(QStringView text);

// The same trimming on UTF-8 bytes, without decoding the whole text.
QByteArrayView trimmed_utf8(QByteArrayView bytes);
