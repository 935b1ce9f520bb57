// SPDX-License-Identifier: MIT

#include "bench/sample_conversation.h"

#include "common/json_line.h"
#include "common/password_hash.h"
#include "protocol/fetch_response.h"
#include "server/store/store.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>

#include <cmath>
#include <memory>

namespace {

void append_number(QByteArray& out, double number)
{
    // JSON has no NaN or infinity; null is what Qt's own writer puts in their place.
    if (!std::isfinite(number)) {
        out.append("null");
        return;
    }
    if (number == std::trunc(number) && std::fabs(number) < 9007199254740992.0)
        out.append(QByteArray::number(static_cast<qint64>(number)));
    else
        out.append(QByteArray::number(number, 'g', 17));
}

// Any JSON value, in the fixed text form that the chat server writes its replies in.
void append_json_value(QByteArray& out, const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out.append("null");
        break;
    case QJsonValue::Bool:
        out.append(value.toBool() ? "true" : "false");
        break;
    case QJsonValue::Double:
        append_number(out, value.toDouble());
        break;
    case QJsonValue::String:
        append_json_string(out, value.toString());
        break;
    case QJsonValue::Array: {
        out.append('[');
        const QJsonArray array = value.toArray();
        for (qsizetype i = 0; i < array.size(); ++i) {
            if (i > 0)
                out.append(", ");
            append_json_value(out, array.at(i));
        }
        out.append(']');
        break;
    }
    case QJsonValue::Object: {
        out.append('{');
        const QJsonObject object = value.toObject();
        bool first = true;
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!first)
                out.append(", ");
            first = false;
            append_json_string(out, it.key());
            out.append(": ");
            append_json_value(out, it.value());
        }
        out.append('}');
        break;
    }
    }
}

const QStringList words = {
    QStringLiteral("the"),     QStringLiteral("harbour"),    QStringLiteral("lantern"),
    QStringLiteral("moss"),    QStringLiteral("tomorrow"),   QStringLiteral("café"),
    QStringLiteral("ok"),      QStringLiteral("\"quoted\""), QStringLiteral("train"),
    QStringLiteral("at"),      QStringLiteral("seven"),      QStringLiteral("🙂"),
    QStringLiteral("meeting"), QStringLiteral("and/or"),     QStringLiteral("Grüße"),
};

QJsonObject sample_message(QRandomGenerator& random, int index)
{
    const bool from_brom = random.bounded(2) == 0;
    const int length = 8 + random.bounded(193);
    QString text;
    while (text.size() < length)
        text += words[random.bounded(words.size())] + u' ';
    text.truncate(length);
    if (text.back().isHighSurrogate())
        text.chop(1);
    const int seconds = index * 7;
    return {
        {QStringLiteral("sender"),
         from_brom ? QStringLiteral("mosswren58") : QStringLiteral("tolvane")},
        {QStringLiteral("recipient"),
         from_brom ? QStringLiteral("tolvane") : QStringLiteral("mosswren58")},
        {QStringLiteral("text"), text.trimmed()},
        {QStringLiteral("timestamp"), QStringLiteral("2026-12-%1 %2:%3:%4 UTC")
                                          .arg(1 + seconds / 86400 % 28, 2, 10, QLatin1Char('0'))
                                          .arg(seconds / 3600 % 24, 2, 10, QLatin1Char('0'))
                                          .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
                                          .arg(seconds % 60, 2, 10, QLatin1Char('0'))}};
}

} // namespace

QByteArray sample_fetch_response(int count)
{
    QRandomGenerator random(20261216);
    QJsonArray messages;
    for (int i = 0; i < count; ++i)
        messages.append(sample_message(random, i));
    QByteArray line;
    append_json_value(
        line, QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("messages"), messages}});
    line.append('\n');
    return line;
}

void store_sample_conversation(Store& store, qint64 one, qint64 other, int count)
{
    const MessageRecords messages = parse_fetch_response(sample_fetch_response(count));
    store.in_transaction([&] {
        qint64 sent_at_ms = 1'797'000'000'000;
        for (const MessageRecord& message : messages) {
            const bool from_one = message.sender.text() == QLatin1StringView("mosswren58");
            store.add_message(from_one ? one : other, from_one ? other : one,
                              message.text.text().toUtf8(), sent_at_ms += 7000);
        }
    });
}

void store_sample_accounts(const QString& database, const QList<std::pair<QString, int>>& peers)
{
    initialise_sodium();
    const std::unique_ptr<Store> store = open_store(database);
    const auto add = [&](const QString& username) {
        store->add_account(username, username,
                           hash_password(sample_password(username).toUtf8(), HashCost::Minimum));
        return store->find_account(username)->id;
    };
    const qint64 me = add(SAMPLE_USERNAME);
    for (const auto& [peer, count] : peers) {
        const qint64 id = add(peer);
        store_sample_conversation(*store, id, me, count);
    }
}

QString sample_password(const QString& username)
{
    return username == SAMPLE_USERNAME ? SAMPLE_PASSWORD : username + QStringLiteral("-secret");
}

QByteArray sample_request(const QString& username, const QString& action, const QString& member,
                          const QString& counterpart, const QString& text)
{
    QList<std::pair<QString, QString>> members{
        {QStringLiteral("action"), action},
        {QStringLiteral("username"), username},
        {QStringLiteral("password"), sample_password(username)},
        {member, counterpart}};
    if (!text.isEmpty())
        members.append({QStringLiteral("text"), text});
    return request_line(members);
}
