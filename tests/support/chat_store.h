// SPDX-License-Identifier: MIT

#pragma once

#include "tests/support/fake_chat_server.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <mutex>
#include <optional>

// The conversations of an in-memory chat server, answering like a real one through
// FakeChatServer: "ping" succeeds, "fetch" returns the conversation between the user and the
// peer, "send" appends a record to it. It takes every password. Safe to change from the test's
// thread while the server's thread answers; it must outlive the server that uses its handler.
//
// Extended, it also speaks murmelo-server's extension as docs/protocol.md describes it: each
// fetch reply carries a cursor ("c" and the number of messages sent), a fetch with `after`
// gets only the messages since with the activity of the user's other conversations, and a
// send with a key already stored is answered as stored without storing again.
class ChatStore
{
public:
    FakeChatServer::Handler handler();
    void set_extended(bool extended);

    // Appends a record to the conversation of `sender` and `recipient`, stamped like the
    // records that "send" appends.
    void add_message(const QString& sender, const QString& recipient, const QString& text);
    // Replaces the conversation of `a` and `b`.
    void set_conversation(const QString& a, const QString& b, const QJsonArray& records);
    QJsonArray conversation(const QString& a, const QString& b) const;

    // Every request of `action` gets `reply` instead of its usual answer, until cleared with
    // std::nullopt.
    void set_reply(const QString& action, std::optional<FakeChatServer::Reply> reply);

    // The "action" of a logged request line.
    static QString action_of(const QByteArray& request);
    // How many of `requests` have this action.
    static qsizetype count(const QList<QByteArray>& requests, const QString& action);

private:
    static QString key(const QString& a, const QString& b);
    // The extension's activity: how many messages each sender but `peer` has sent `user`.
    QJsonObject activity(const QString& user, const QString& peer) const;
    QJsonObject stamped(const QString& sender, const QString& recipient, const QString& text);
    FakeChatServer::Reply answer(const QByteArray& request);

    mutable std::mutex mutex;
    QHash<QString, QJsonArray> conversations;
    QHash<QString, FakeChatServer::Reply> replies;
    int stamps = 0;
    bool extended = false;
    QSet<QString> stored_keys;
};
