// SPDX-License-Identifier: MIT

#include "server/store/store.h"

#include "common/json_line.h"
#include "server/store/database_error.h"
#include "server/store/postgres_store.h"
#include "server/store/sqlite_store.h"

#include <QRegularExpression>

#include <limits>

AddedMessage Store::add_message_within(qint64 sender_id, qint64 recipient_id, QByteArrayView text,
                                       const MessageCost& cost, const SendLimits& limits,
                                       QByteArrayView send_key)
{
    return store_message(sender_id, recipient_id, text, std::nullopt, cost, limits, send_key);
}

qint64 Store::add_message(qint64 sender_id, qint64 recipient_id, QByteArrayView text,
                          std::optional<qint64> sent_at_ms)
{
    const auto json_username = [this](qint64 account_id) {
        QByteArray json;
        append_json_string(json, username(account_id));
        return json;
    };
    const MessageCost cost =
        message_cost(json_username(sender_id), json_username(recipient_id), text);
    constexpr qint64 UNBOUNDED = std::numeric_limits<qint64>::max();
    return *store_message(sender_id, recipient_id, text, sent_at_ms, cost, {UNBOUNDED, UNBOUNDED},
                          {})
                .id;
}

void Store::read_conversations(const std::vector<ConversationRead>& reads,
                               const std::function<void(size_t, const StoredMessage&)>& visit)
{
    for (size_t index = 0; index < reads.size(); ++index) {
        const ConversationRead& read = reads[index];
        read_conversation(read.one, read.other, read.after_id, read.max_count,
                          [&](const StoredMessage& message) { visit(index, message); });
    }
}

void Store::read_message_counts_of(const std::vector<qint64>& recipients,
                                   const std::function<void(qint64, qint64, qint64)>& visit)
{
    for (const qint64 recipient : recipients) {
        read_message_counts(recipient,
                            [&](qint64 sender, qint64 count) { visit(recipient, sender, count); });
    }
}

void Store::migrate()
{
    in_transaction([this] {
        const int found = read_schema_version();
        if (found > SCHEMA_VERSION) {
            throw DatabaseError(QStringLiteral("%1 has layout version %2, newer than this "
                                               "program knows (%3); use a newer murmelo-server.")
                                    .arg(location())
                                    .arg(found)
                                    .arg(SCHEMA_VERSION)
                                    .toStdString());
        }
        for (int step = found; step < SCHEMA_VERSION; ++step)
            run_migration(step);
        if (found != SCHEMA_VERSION)
            write_schema_version(SCHEMA_VERSION);
    });
}

std::optional<QString> sqlite_path(const QString& database)
{
    // A connection string starts with a keyword and an equals sign: "host=db1 dbname=chat".
    static const QRegularExpression keyword_value(QStringLiteral("^\\s*[A-Za-z_]+\\s*="));
    if (database.startsWith(QLatin1StringView("postgresql://")) ||
        database.startsWith(QLatin1StringView("postgres://")) ||
        keyword_value.match(database).hasMatch()) {
        return std::nullopt;
    }
    QString path = database;
    if (path.startsWith(QLatin1StringView("sqlite:"))) {
        path.remove(0, 7);
        // sqlite:///srv/chat.db names /srv/chat.db; sqlite:chat.db a relative path.
        if (path.startsWith(QLatin1StringView("//")))
            path.remove(0, 2);
    }
    return path;
}

std::unique_ptr<Store> open_store(const QString& database)
{
    if (const std::optional<QString> path = sqlite_path(database))
        return std::make_unique<SqliteStore>(*path);
    return std::make_unique<PostgresStore>(database);
}
