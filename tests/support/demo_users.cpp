// SPDX-License-Identifier: MIT

#include "tests/support/demo_users.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace demo {

// Gives a list of users in the two forms a test may need: a UserDirectory keyed by username, or
// the text of a JSON array.
UserDirectory directory(const QList<User>& users)
{
    UserDirectory directory;
    for (const User& user : users)
        directory.insert(user.username, user);
    return directory;
}

QByteArray directory_json(const QList<User>& users)
{
    // One object for each entry, in the order of `users`; a repeated user appears twice.
    QJsonArray accounts;
    for (const User& user : users)
        accounts.append(QJsonObject{{QStringLiteral("username"), user.username},
                                    {QStringLiteral("password"), user.password},
                                    {QStringLiteral("nickname"), user.nickname}});
    return QJsonDocument(accounts).toJson();
}

} // namespace demo
