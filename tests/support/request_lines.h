// SPDX-License-Identifier: MIT

#pragma once

#include "app/user.h"

#include <QByteArray>
#include <QString>

// Request lines of the chat protocol, with their line feed, as `user` sends them.
QByteArray ping_line(const User& user);
QByteArray fetch_line(const User& user, const QString& peer);
QByteArray send_line(const User& user, const QString& recipient, const QString& text);
