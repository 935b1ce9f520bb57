// SPDX-License-Identifier: MIT

#pragma once

#include "server/store/postgres_connection.h"
#include "server/store/store.h"

#include <chrono>
#include <memory>
#include <optional>

struct pg_conn;

// The store in a PostgreSQL database, which any number of server processes may share. One
// connection, used by one thread. When the connection breaks, calls throw DatabaseUnavailable
// and a later call, at most one a second, connects again.
class PostgresStore : public Store
{
public:
    // `connection` is a postgresql:// URL or a libpq connection string. Throws DatabaseError
    // when the first connection fails.
    explicit PostgresStore(const QString& connection);
    ~PostgresStore() override;

    QString location() const override;
    // Commits that arrive together wait for the disk together; each writer holds a connection.
    int concurrent_writers() const override { return 8; }
    // A fetch waits for a free reader and a round trip; with the database 50 ms away, eight
    // keep a busy instance at about half of what it serves with the database nearby.
    int concurrent_readers() const override { return 8; }

    QList<Account> accounts() override;
    std::optional<Account> find_account(const QString& username) override;
    void add_account(const QString& username, const QString& nickname,
                     const QByteArray& hash) override;
    bool update_account(const QString& username, const QString& nickname,
                        const QByteArray& hash) override;
    bool set_password_hash(const QString& username, const QByteArray& hash) override;
    void mark_owner_address(qint64 account_id, const QByteArray& address, qint64 at_ms) override;
    qint64 accounts_version() override;

    void read_conversation(qint64 one, qint64 other, qint64 after_id, qint64 max_count,
                           const std::function<void(const StoredMessage&)>& visit) override;
    void
    read_conversations(const std::vector<ConversationRead>& reads,
                       const std::function<void(size_t, const StoredMessage&)>& visit) override;
    void read_message_counts(qint64 recipient_id,
                             const std::function<void(qint64, qint64)>& visit) override;
    void read_message_counts_of(const std::vector<qint64>& recipients,
                                const std::function<void(qint64, qint64, qint64)>& visit) override;
    QByteArray cursor_key(QByteArrayView fresh) override;

    void in_transaction(const std::function<void()>& work) override;

private:
    class Result;
    using Clock = std::chrono::steady_clock;

    void connect();
    void ensure_connected();
    AddedMessage store_message(qint64 sender_id, qint64 recipient_id, QByteArrayView text,
                               std::optional<qint64> sent_at_ms, const MessageCost& cost,
                               const SendLimits& limits, QByteArrayView send_key) override;
    QString username(qint64 account_id) override;
    int read_schema_version() override;
    void write_schema_version(int version) override;
    void run_migration(int step) override;
    void recount_costs();
    // Bounds how long the connection's session may hold a transaction open without a word,
    // and prepares the statements.
    void set_up_session();
    Result run(const char* statement, std::initializer_list<QByteArrayView> parameters,
               const char* what, bool binary_result = false);
    Result execute(const char* sql, const char* what);
    // Sends `sql` as it is, on the connection as it is.
    Result ask(const char* sql, const char* what);
    // Sends BEGIN when a transaction waits for it; run() sends it with its statement instead.
    void begin_if_pending(const char* what);
    // The results of BEGIN and the statement that run() sent with it, up to their sync: the
    // statement's.
    Result finish_pipeline(const char* what);
    // Waits for the answer to the question just sent; gives the connection up when it stays
    // silent for longer than `answering_within`.
    Result wait_for_result(const char* what);
    [[noreturn]] void fail(const char* what);

    const QByteArray connection_text;
    QString location_text;
    PostgresConnection connection;
    Clock::time_point last_attempt;
    int transaction_depth = 0;
    // A transaction has begun here but not yet on the connection: its first statement takes
    // BEGIN along, so that the transaction costs no round trip of its own.
    bool begin_pending = false;
    // Unset while the store opens, when a migration may take as long as it needs.
    std::optional<std::chrono::milliseconds> answering_within;
};
