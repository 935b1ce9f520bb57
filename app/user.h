// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

struct User
{
    QString username;
    // The password itself: what a directory in the plain form holds, and what the account
    // signed in with holds once its password was checked.
    QString password;
    QString nickname;
    // The argon2id hash that a directory in the hashed form holds instead of the password.
    QByteArray password_hash = {};

    // Whether `typed` is this account's password, against the hash where the directory
    // holds one. A hash is checked at the cost it was made with, which the directory bounds.
    bool accepts(const QString& typed) const;

    friend bool operator==(const User&, const User&) = default;
};

// Username to account; every key equals the username of its record. Its order means nothing.
using UserDirectory = QHash<QString, User>;
