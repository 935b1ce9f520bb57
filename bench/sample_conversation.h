// SPDX-License-Identifier: MIT

#pragma once

#include "protocol/message_record.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <utility>

class Store;

// A fetch response line (with its line feed) holding `count` messages of realistic size
// between "mosswren58" and "tolvane": texts of 8 to 200 characters, some non-ASCII, written
// in the protocol's fixed form as the chat server writes them. The first `count` messages are
// the same for every count, so count + 1 is the same conversation with one message more.
QByteArray sample_fetch_response(int count);

// Stores the messages of sample_fetch_response(count) in one transaction, those of
// "mosswren58" as sent by the account `one` to `other`, the others the other way.
void store_sample_conversation(Store& store, qint64 one, qint64 other, int count);

// The account that the server benchmarks use, and its password.
inline const QString SAMPLE_USERNAME = QStringLiteral("tolvane");
inline const QString SAMPLE_PASSWORD = QStringLiteral("harbor-tide-9052");

// Adds SAMPLE_USERNAME to the store at `database` (a file path or a PostgreSQL URL), and each
// of `peers` (a username and a count) with a sample conversation of that many messages with
// it. Passwords are hashed at the lowest cost.
void store_sample_accounts(const QString& database, const QList<std::pair<QString, int>>& peers);

// The password that store_sample_accounts gives `username`.
QString sample_password(const QString& username);

// A request line of `username`'s, one of the sample accounts: `action`, with `member` ("peer"
// or "recipient") set to `counterpart`, and `text` unless it is empty.
QByteArray sample_request(const QString& username, const QString& action, const QString& member,
                          const QString& counterpart, const QString& text = {});
