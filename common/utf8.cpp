// SPDX-License-Identifier: MIT

#include "common/utf8.h"

#include <QStringDecoder>

QString decode_utf8(QByteArrayView bytes)
{
    // Without a leading U+FEFF the plain decoding is exact, and it is the faster one.
    if (!bytes.startsWith("\xEF\xBB\xBF"))
        return QString::fromUtf8(bytes);
    // Made for each call: a decoder holds state, and the server decodes on several threads.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom |
                                                       QStringConverter::Flag::Stateless);
    return decoder.decode(bytes);
}
