// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QString>

// One account of the chat server, as its database holds it.
struct Account
{
    qint64 id = 0;
    QString username;
    QString nickname;
    // argon2id, in libsodium's text form.
    QByteArray password_hash;
};
