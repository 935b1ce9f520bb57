// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// One account of the chat server, as its database holds it.
struct Account
{
    qint64 id = 0;
    QString username;
    QString nickname;
    // argon2id, in libsodium's text form.
    QByteArray password_hash;
    // The client addresses (ClientAddress::key()) the account has logged in from lately.
    QList<QByteArray> owner_addresses = {};
};
