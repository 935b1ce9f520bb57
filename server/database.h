// SPDX-License-Identifier: MIT

#pragma once

#include "server/account.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

struct sqlite3;
struct sqlite3_stmt;

struct StoredMessage
{
    qint64 sender_id = 0;
    qint64 recipient_id = 0;
    qint64 sent_at_ms = 0;
    // UTF-8; valid only during the call that gets it.
    QByteArrayView text;
};

// The server's one SQLite file: the accounts and every message, in write-ahead-log mode so
// that a committed message survives the process being killed. Opening creates the file, its
// folder and the tables when they are missing. One thread uses an instance; other processes
// (the management commands) may use the same file at the same time.
//
// Every method throws DatabaseError when SQLite fails.
class Database
{
public:
    explicit Database(const QString& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const QString& path() const { return file_path; }

    QList<Account> accounts();
    std::optional<Account> find_account(const QString& username);
    // Throws DatabaseError when the username is taken.
    void add_account(const QString& username, const QString& nickname, const QByteArray& hash);
    // False when there is no such account.
    bool update_account(const QString& username, const QString& nickname, const QByteArray& hash);
    bool set_password_hash(const QString& username, const QByteArray& hash);

    // Stores one message and returns its id once it is committed. Ids grow with every message.
    qint64 add_message(qint64 sender_id, qint64 recipient_id, qint64 sent_at_ms,
                       QByteArrayView text);
    // The id of the newest message, 0 when there is none.
    qint64 last_message_id();
    // Every message between the two accounts, in the order they were stored.
    void read_conversation(qint64 one, qint64 other,
                           const std::function<void(const StoredMessage&)>& visit);

    // Changes whenever another connection (another process) commits to the file.
    qint64 data_version();

    // Runs `work` in one transaction, rolled back if it throws.
    void in_transaction(const std::function<void()>& work);

private:
    void close();
    void execute(const char* sql);
    sqlite3_stmt* prepare(const char* sql);
    [[noreturn]] void fail(const char* what);

    QString file_path;
    sqlite3* db = nullptr;
    sqlite3_stmt* select_accounts = nullptr;
    sqlite3_stmt* select_account = nullptr;
    sqlite3_stmt* insert_account = nullptr;
    sqlite3_stmt* update_account_statement = nullptr;
    sqlite3_stmt* update_password = nullptr;
    sqlite3_stmt* insert_message = nullptr;
    sqlite3_stmt* select_conversation = nullptr;
    sqlite3_stmt* select_data_version = nullptr;
    sqlite3_stmt* select_last_message = nullptr;
};
