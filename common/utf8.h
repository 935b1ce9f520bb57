// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArrayView>
#include <QString>

// The text of UTF-8 bytes, every character kept. QString::fromUtf8 drops a leading U+FEFF as
// if it were a byte order mark; in the protocol, in stored messages and in the user directory
// it is an ordinary character of a name, a password or a text. Every reader of UTF-8 in the
// client and the server decodes through this function.
QString decode_utf8(QByteArrayView bytes);
