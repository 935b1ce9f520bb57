// SPDX-License-Identifier: MIT

#pragma once

#include "server/store/store.h"

#include <memory>

struct sqlite3;

// The store in one SQLite file, in write-ahead-log mode so that a committed message survives
// the process being killed. Opening creates the file, its folder and the tables when they are
// missing. One thread uses an instance; other processes (the management commands, more
// servers) may use the same file at the same time.
class SqliteStore : public Store
{
public:
    explicit SqliteStore(const QString& path);
    ~SqliteStore() override;

    QString location() const override { return file_path; }
    // One: SQLite has one write lock per file, and a writer that finds it taken sleeps.
    int concurrent_writers() const override { return 1; }
    // Reading the file waits for no network: two keep the cores busy.
    int concurrent_readers() const override { return 2; }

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
    void read_message_counts(qint64 recipient_id,
                             const std::function<void(qint64, qint64)>& visit) override;
    QByteArray cursor_key(QByteArrayView fresh) override;

    void in_transaction(const std::function<void()>& work) override;

private:
    struct ConnectionCloser
    {
        void operator()(sqlite3* db) const;
    };
    struct Statements;

    AddedMessage store_message(qint64 sender_id, qint64 recipient_id, QByteArrayView text,
                               std::optional<qint64> sent_at_ms, const MessageCost& cost,
                               const SendLimits& limits, QByteArrayView send_key) override;
    QString username(qint64 account_id) override;
    int read_schema_version() override;
    void write_schema_version(int version) override;
    void run_migration(int step) override;
    void recount_costs();
    void execute(const char* sql);
    [[noreturn]] void fail(const char* what);

    QString file_path;
    std::unique_ptr<sqlite3, ConnectionCloser> db;
    // Declared after the connection, so that they are finalized before it closes.
    std::unique_ptr<Statements> statements;
};
