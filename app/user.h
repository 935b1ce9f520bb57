// SPDX-License-Identifier: MIT

#pragma once

#include <QHash>
#include <QString>

struct User
{
    QString username;
    QString password;
    QString nickname;

    friend bool operator==(const User&, const User&) = default;
};

// Username to account; every key equals the username of its record. Its order means nothing.
using UserDirectory = QHash<QString, User>;
