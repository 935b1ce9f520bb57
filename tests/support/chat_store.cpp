// SPDX-License-Identifier: MIT

#include "tests/support/chat_store.h"

#include <QJsonDocument>

namespace {

QByteArray line(const QJsonObject& response)
{
    // Compact output escapes line breaks inside strings, so the newline added here is the only one
    // and marks the end of the reply.
    return QJsonDocument(response).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace

FakeChatServer::Handler ChatStore::handler()
{
    return [this](const QByteArray& request) {
        return answer(request);
    };
}

void ChatStore::set_extended(bool on)
{
    std::lock_guard lock(mutex);
    extended = on;
}

void ChatStore::add_message(const QString& sender, const QString& recipient, const QString& text)
{
    std::lock_guard lock(mutex);
    // The first message between two people creates their array here. The lock also covers
    // stamped(), which advances the shared counter without locking.
    conversations[key(sender, recipient)].append(stamped(sender, recipient, text));
}

void ChatStore::set_conversation(const QString& a, const QString& b, const QJsonArray& records)
{
    std::lock_guard lock(mutex);
    conversations[key(a, b)] = records;
}

QJsonArray ChatStore::conversation(const QString& a, const QString& b) const
{
    std::lock_guard lock(mutex);
    // A pair with no conversation gives an empty array, and the lookup adds no entry.
    return conversations.value(key(a, b));
}

void ChatStore::set_reply(const QString& action, std::optional<FakeChatServer::Reply> reply)
{
    std::lock_guard lock(mutex);
    if (reply)
        replies.insert(action, *reply);
    else
        replies.remove(action);
}

QString ChatStore::action_of(const QByteArray& request)
{
    // A request that isn't a JSON object gives an empty string instead of failing.
    return QJsonDocument::fromJson(request).object().value(QLatin1StringView("action")).toString();
}

qsizetype ChatStore::count(const QList<QByteArray>& requests, const QString& action)
{
    return std::count_if(requests.begin(), requests.end(),
                         [&](const QByteArray& request) { return action_of(request) == action; });
}

// The caller must hold the mutex: this walks the conversations without locking, and locking again
// in answer() would deadlock.
QJsonObject ChatStore::activity(const QString& user, const QString& peer) const
{
    QJsonObject counts;
    for (auto it = conversations.cbegin(); it != conversations.cend(); ++it) {
        for (const QJsonValue& record : it.value()) {
            const QString sender = record[QLatin1StringView("sender")].toString();
            // With peer carol, two messages from bob to the user and one from carol give {"bob":
            // 2}.
            if (sender != peer && record[QLatin1StringView("recipient")].toString() == user)
                counts.insert(sender, counts.value(sender).toInt() + 1);
        }
    }
    return counts;
}

QString ChatStore::key(const QString& a, const QString& b)
{
    // Sorting the names gives both directions one conversation: (bob, alice) and (alice, bob) both
    // become "alice\nbob".
    return a < b ? a + u'\n' + b : b + u'\n' + a;
}

QJsonObject ChatStore::stamped(const QString& sender, const QString& recipient, const QString& text)
{
    // Each record moves the clock on by a minute from 09:00, so stamp 75 reads 10:15. Call with
    // the mutex held.
    const int stamp = stamps++;
    return {{QStringLiteral("sender"), sender},
            {QStringLiteral("recipient"), recipient},
            {QStringLiteral("text"), text},
            {QStringLiteral("timestamp"), QStringLiteral("2024-05-01 %1:%2")
                                              .arg(9 + stamp / 60, 2, 10, QLatin1Char('0'))
                                              .arg(stamp % 60, 2, 10, QLatin1Char('0'))}};
}

FakeChatServer::Reply ChatStore::answer(const QByteArray& request)
{
    const QJsonObject fields = QJsonDocument::fromJson(request).object();
    const QString action = fields.value(QLatin1StringView("action")).toString();
    const QString username = fields.value(QLatin1StringView("username")).toString();

    // Held until the reply is built, so a fetch's cursor, messages and activity all describe the
    // same moment.
    std::lock_guard lock(mutex);
    // Set replies come before the built-in actions, so an overridden "send" stores nothing and an
    // unknown action can be given an answer.
    if (const auto reply = replies.constFind(action); reply != replies.cend())
        return *reply;
    if (action == u"ping")
        return {line({{QStringLiteral("ok"), true}})};
    if (action == u"fetch") {
        const QString peer = fields.value(QLatin1StringView("peer")).toString();
        const QJsonArray messages = conversations.value(key(username, peer));
        if (!extended) {
            return {line({{QStringLiteral("ok"), true}, {QStringLiteral("messages"), messages}})};
        }
        QJsonObject reply{{QStringLiteral("ok"), true},
                          {QStringLiteral("cursor"), QStringLiteral("c%1").arg(messages.size())}};
        const QJsonValue after = fields.value(QLatin1StringView("after"));
        // Only a missing `after` counts as a first fetch; a null one goes on and fails the cursor
        // check below.
        if (after.isUndefined()) {
            reply.insert(QStringLiteral("messages"), messages);
            return {line(reply)};
        }
        reply.insert(QStringLiteral("activity"), activity(username, peer));
        bool whole = false;
        const qsizetype from = after.toString().mid(1).toLongLong(&whole);
        // A malformed cursor, or one past the end because set_conversation() shortened the list,
        // gets the whole conversation. That reply has no "after", which tells it apart from a
        // partial one. A cursor equal to the size is valid and yields no messages.
        if (!after.toString().startsWith(u'c') || !whole || from < 0 || from > messages.size()) {
            reply.insert(QStringLiteral("messages"), messages);
            return {line(reply)};
        }
        // With five messages, "c3" skips three and returns the last two, along with the new cursor
        // "c5".
        reply.insert(QStringLiteral("after"), after);
        reply.insert(QStringLiteral("messages"),
                     QJsonArray::fromVariantList(messages.toVariantList().mid(from)));
        return {line(reply)};
    }
    if (action == u"send") {
        const QString recipient = fields.value(QLatin1StringView("recipient")).toString();
        const QString text = fields.value(QLatin1StringView("text")).toString();
        const QJsonValue send_key = fields.value(QLatin1StringView("key"));
        if (extended && send_key.isString()) {
            // The username is part of the stored key, so two users may send the same key without
            // clashing.
            const QString stored = username + u'\n' + send_key.toString();
            if (stored_keys.contains(stored))
                return {line({{QStringLiteral("ok"), true}})};
            stored_keys.insert(stored);
        }
        conversations[key(username, recipient)].append(stamped(username, recipient, text));
        return {line({{QStringLiteral("ok"), true}})};
    }
    return {line({{QStringLiteral("ok"), false},
                  {QStringLiteral("error"), QStringLiteral("Unknown action.")}})};
}
