// SPDX-License-Identifier: MIT

#include "tests/support/request_lines.h"

#include <QJsonDocument>
#include <QJsonObject>

using namespace Qt::StringLiterals;

namespace {

QByteArray request(const User& user, const QString& action, QJsonObject members = {})
{
    members.insert(u"action"_s, action);
    members.insert(u"username"_s, user.username);
    members.insert(u"password"_s, user.password);
    return QJsonDocument(members).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace

QByteArray ping_line(const User& user)
{
    return request(user, u"ping"_s);
}

QByteArray fetch_line(const User& user, const QString& peer)
{
    return request(user, u"fetch"_s, {{u"peer"_s, peer}});
}

QByteArray send_line(const User& user, const QString& recipient, const QString& text)
{
    return request(user, u"send"_s, {{u"recipient"_s, recipient}, {u"text"_s, text}});
}
