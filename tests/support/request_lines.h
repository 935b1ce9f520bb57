// SPDX-License-Identifier: MIT

#pragma once

#include "app/user.h"

#include <QByteArray>
#include <QString>

// Request lines of the chat protocol, with their line feed, in the form the client writes them
// (request_line(), its members in the client's order).
QByteArray ping_line(const QString& username, const QString& password);
QByteArray fetch_line(const QString& username, const QString& password, const QString& peer);
QByteArray send_line(const QString& username, const QString& password, const QString& recipient,
                     const QString& text);

// The same lines as `user` sends them.
QByteArray ping_line(const User& user);
QByteArray fetch_line(const User& user, const QString& peer);
QByteArray send_line(const User& user, const QString& recipient, const QString& text);
