// SPDX-License-Identifier: MIT

#include "tests/support/request_lines.h"

#include "common/json_line.h"

using namespace Qt::StringLiterals;

// Builds the ping, fetch and send requests by handing their members, in a fixed order, to
// request_line(). The overloads that take a User only unpack it and call the ones that take
// strings, so each action's members are listed in one place.
QByteArray ping_line(const QString& username, const QString& password)
{
    return request_line(
        {{u"action"_s, u"ping"_s}, {u"username"_s, username}, {u"password"_s, password}});
}

QByteArray fetch_line(const QString& username, const QString& password, const QString& peer)
{
    return request_line({{u"action"_s, u"fetch"_s},
                         {u"username"_s, username},
                         {u"password"_s, password},
                         {u"peer"_s, peer}});
}

// Nothing is checked here, so a test can pass an empty recipient or any text it wants the server
// to judge.
QByteArray send_line(const QString& username, const QString& password, const QString& recipient,
                     const QString& text)
{
    return request_line({{u"action"_s, u"send"_s},
                         {u"username"_s, username},
                         {u"password"_s, password},
                         {u"recipient"_s, recipient},
                         {u"text"_s, text}});
}

// Only the username and password are used; the nickname is not part of any of these requests.
QByteArray ping_line(const User& user)
{
    return ping_line(user.username, user.password);
}

QByteArray fetch_line(const User& user, const QString& peer)
{
    return fetch_line(user.username, user.password, peer);
}

QByteArray send_line(const User& user, const QString& recipient, const QString& text)
{
    return send_line(user.username, user.password, recipient, text);
}
