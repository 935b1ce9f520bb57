// SPDX-License-Identifier: MIT

#include "server/database.h"

#include "common/utf8.h"
#include "server/database_error.h"

#include <QDir>
#include <QFileInfo>

#include <sqlite3.h>

namespace {

// The layout this program reads and writes, kept in PRAGMA user_version.
constexpr int SCHEMA_VERSION = 1;

// Runs only on a file whose user_version is still 0. Its last statement sets the number that the
// constructor compares with SCHEMA_VERSION, so the two must change together. The index stores min
// and max of the two ids, so a message from 7 to 3 and one from 3 to 7 both lie under (3, 7),
// ordered by id.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE users (
    id INTEGER PRIMARY KEY,
    username TEXT NOT NULL UNIQUE,
    nickname TEXT NOT NULL,
    password_hash TEXT NOT NULL
);
CREATE TABLE messages (
    id INTEGER PRIMARY KEY,
    sender_id INTEGER NOT NULL REFERENCES users (id),
    recipient_id INTEGER NOT NULL REFERENCES users (id),
    sent_at INTEGER NOT NULL,
    text TEXT NOT NULL
);
-- A conversation is the same whichever side sent; the index finds it in storage order.
CREATE INDEX messages_by_conversation
    ON messages (min(sender_id, recipient_id), max(sender_id, recipient_id), id);
PRAGMA user_version = 1;
)sql";

// Resets a statement and clears its bindings on every path out of a use.
class StatementUse
{
public:
    explicit StatementUse(sqlite3_stmt* statement)
        : statement(statement)
    {}
    // Without the reset, a SELECT that stopped at a row would keep its read transaction open, and
    // the next bind on the same statement would be refused.
    ~StatementUse()
    {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;

private:
    sqlite3_stmt* statement;
};

// Parameter numbers start at 1. SQLITE_TRANSIENT makes SQLite copy the bytes at once, which
// callers rely on when they pass a temporary such as username.toUtf8().
void bind_text(sqlite3_stmt* statement, int index, QByteArrayView text)
{
    sqlite3_bind_text64(statement, index, text.data(), static_cast<sqlite3_uint64>(text.size()),
                        SQLITE_TRANSIENT, SQLITE_UTF8);
}

// The view points into SQLite's own memory and ends with the next step or reset of the statement.
// The text is asked for before its size, so that the size counts the UTF-8 bytes.
QByteArrayView column_text(sqlite3_stmt* statement, int column)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return QByteArrayView(text, sqlite3_column_bytes(statement, column));
}

// Expects the columns in the order id, username, nickname, password_hash, as both account queries
// select them. The hash is copied because the row's memory does not outlive the step.
Account read_account(sqlite3_stmt* statement)
{
    return {sqlite3_column_int64(statement, 0), decode_utf8(column_text(statement, 1)),
            decode_utf8(column_text(statement, 2)), column_text(statement, 3).toByteArray()};
}

} // namespace

Database::Database(const QString& path)
    : file_path(path)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        throw DatabaseError(
            QStringLiteral("Cannot create the folder %1.").arg(folder).toStdString());

    // NOMUTEX leaves out SQLite's lock on the connection, so two threads must not use it at once.
    const int status =
        sqlite3_open_v2(path.toUtf8().constData(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (status != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed.
        // The message is copied first, because closing frees it; without a handle, the status code
        // supplies the text.
        const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(status);
        sqlite3_close(db);
        throw DatabaseError(QStringLiteral("Cannot open %1: %2")
                                .arg(path, QString::fromStdString(message))
                                .toStdString());
    }
    try {
        // Set before the first statement, so that those below also wait up to two seconds for
        // another process's lock instead of failing at once.
        sqlite3_busy_timeout(db, 2000);
        execute("PRAGMA journal_mode = WAL");
        // A commit reaches the disk before the message is acknowledged.
        execute("PRAGMA synchronous = FULL");
        // SQLite keeps this setting per connection and ignores a change inside a transaction, so
        // it comes before the one below.
        execute("PRAGMA foreign_keys = ON");

        // The version is read under the write lock. If two processes open a new file together, the
        // second waits, then finds version 1 and does not create the tables again. A failure part
        // way rolls the tables and the version back together.
        in_transaction([this] {
            sqlite3_stmt* version = prepare("PRAGMA user_version");
            int found = 0;
            if (sqlite3_step(version) == SQLITE_ROW)
                found = sqlite3_column_int(version, 0);
            // Finalized here because close() knows only the statements held in members.
            sqlite3_finalize(version);
            if (found == 0) {
                execute(SCHEMA);
            } else if (found != SCHEMA_VERSION) {
                throw DatabaseError(QStringLiteral("%1 has a layout this program does not know "
                                                   "(version %2).")
                                        .arg(file_path)
                                        .arg(found)
                                        .toStdString());
            }
        });

        // Prepared only now, since SQLite resolves table names while preparing and a new file had
        // no tables until the transaction above.
        select_accounts = prepare("SELECT id, username, nickname, password_hash FROM users");
        select_account =
            prepare("SELECT id, username, nickname, password_hash FROM users WHERE username = ?1");
        insert_account =
            prepare("INSERT INTO users (username, nickname, password_hash) VALUES (?1, ?2, ?3)");
        update_account_statement =
            prepare("UPDATE users SET nickname = ?2, password_hash = ?3 WHERE username = ?1");
        update_password = prepare("UPDATE users SET password_hash = ?2 WHERE username = ?1");
        insert_message = prepare("INSERT INTO messages (sender_id, recipient_id, sent_at, text) "
                                 "VALUES (?1, ?2, ?3, ?4)");
        // The WHERE expressions must stay the same as those in messages_by_conversation, or SQLite
        // cannot use the index. Its trailing id also delivers the rows in order without a sort.
        select_conversation =
            prepare("SELECT sender_id, recipient_id, sent_at, text FROM messages "
                    "WHERE min(sender_id, recipient_id) = ?1 AND max(sender_id, recipient_id) = ?2 "
                    "ORDER BY id");
        select_data_version = prepare("PRAGMA data_version");
        select_last_message = prepare("SELECT coalesce(max(id), 0) FROM messages");
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the handle and
        // the statements prepared so far are released here.
        close();
        throw;
    }
}

Database::~Database()
{
    close();
}

// Runs once per object, from the destructor or from a failed constructor. Statements go first,
// because sqlite3_close refuses while one is left; those never prepared are null, which
// sqlite3_finalize ignores.
void Database::close()
{
    for (sqlite3_stmt* statement :
         {select_accounts, select_account, insert_account, update_account_statement,
          update_password, insert_message, select_conversation, select_data_version,
          select_last_message}) {
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    db = nullptr;
}

QList<Account> Database::accounts()
{
    const StatementUse use(select_accounts);
    QList<Account> result;
    int status;
    while ((status = sqlite3_step(select_accounts)) == SQLITE_ROW)
        result.append(read_account(select_accounts));
    // The loop also ends on an error, so without this check a partial list would pass for the
    // whole one.
    if (status != SQLITE_DONE)
        fail("reading the accounts");
    return result;
}

// The username is unique, so one step settles it: a row is the account, and SQLITE_DONE means
// there is none.
std::optional<Account> Database::find_account(const QString& username)
{
    const StatementUse use(select_account);
    bind_text(select_account, 1, username.toUtf8());
    const int status = sqlite3_step(select_account);
    if (status == SQLITE_ROW)
        return read_account(select_account);
    if (status != SQLITE_DONE)
        fail("reading an account");
    return std::nullopt;
}

void Database::add_account(const QString& username, const QString& nickname, const QByteArray& hash)
{
    const StatementUse use(insert_account);
    bind_text(insert_account, 1, username.toUtf8());
    bind_text(insert_account, 2, nickname.toUtf8());
    bind_text(insert_account, 3, hash);
    if (sqlite3_step(insert_account) != SQLITE_DONE)
        fail("adding an account");
}

bool Database::update_account(const QString& username, const QString& nickname,
                              const QByteArray& hash)
{
    const StatementUse use(update_account_statement);
    bind_text(update_account_statement, 1, username.toUtf8());
    bind_text(update_account_statement, 2, nickname.toUtf8());
    bind_text(update_account_statement, 3, hash);
    if (sqlite3_step(update_account_statement) != SQLITE_DONE)
        fail("updating an account");
    // SQLite counts the rows matched, even if the new values equal the old ones, so 0 means only
    // that the username is unknown.
    return sqlite3_changes(db) > 0;
}

bool Database::set_password_hash(const QString& username, const QByteArray& hash)
{
    const StatementUse use(update_password);
    bind_text(update_password, 1, username.toUtf8());
    bind_text(update_password, 2, hash);
    if (sqlite3_step(update_password) != SQLITE_DONE)
        fail("changing a password");
    return sqlite3_changes(db) > 0;
}

// The id column is an alias of SQLite's rowid, so the last inserted rowid is the message's id.
// Inside in_transaction() the row is committed only when that call ends.
qint64 Database::add_message(qint64 sender_id, qint64 recipient_id, qint64 sent_at_ms,
                             QByteArrayView text)
{
    const StatementUse use(insert_message);
    sqlite3_bind_int64(insert_message, 1, sender_id);
    sqlite3_bind_int64(insert_message, 2, recipient_id);
    sqlite3_bind_int64(insert_message, 3, sent_at_ms);
    bind_text(insert_message, 4, text);
    if (sqlite3_step(insert_message) != SQLITE_DONE)
        fail("storing a message");
    return sqlite3_last_insert_rowid(db);
}

qint64 Database::last_message_id()
{
    const StatementUse use(select_last_message);
    // An aggregate without GROUP BY gives one row even for an empty table, so anything else is an
    // error.
    if (sqlite3_step(select_last_message) != SQLITE_ROW)
        fail("reading the newest message");
    return sqlite3_column_int64(select_last_message, 0);
}

// The ids may come in either order: 7 and 3 are bound as 3 and 7, as the index stores them. The
// statement is still running while `visit` is called, so `visit` must not call this method on the
// same instance. If it throws, StatementUse still resets the statement.
void Database::read_conversation(qint64 one, qint64 other,
                                 const std::function<void(const StoredMessage&)>& visit)
{
    const StatementUse use(select_conversation);
    sqlite3_bind_int64(select_conversation, 1, std::min(one, other));
    sqlite3_bind_int64(select_conversation, 2, std::max(one, other));
    int status;
    while ((status = sqlite3_step(select_conversation)) == SQLITE_ROW) {
        visit({sqlite3_column_int64(select_conversation, 0),
               sqlite3_column_int64(select_conversation, 1),
               sqlite3_column_int64(select_conversation, 2), column_text(select_conversation, 3)});
    }
    if (status != SQLITE_DONE)
        fail("reading a conversation");
}

// The number means something only when compared with an earlier one from this same connection;
// commits made through this instance do not change it.
qint64 Database::data_version()
{
    const StatementUse use(select_data_version);
    if (sqlite3_step(select_data_version) != SQLITE_ROW)
        fail("checking for changes");
    return sqlite3_column_int64(select_data_version, 0);
}

// IMMEDIATE takes the write lock at the start, so what `work` reads cannot be changed by another
// process before it writes. Calls cannot be nested, as SQLite refuses a BEGIN inside a
// transaction.
void Database::in_transaction(const std::function<void()>& work)
{
    execute("BEGIN IMMEDIATE");
    try {
        work();
    } catch (...) {
        // Called directly rather than through execute(), so that a failing rollback, for instance
        // after SQLite has already rolled back itself, does not replace the first exception.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    execute("COMMIT");
}

// Takes several statements in one string, as SCHEMA needs, and drops any rows they return.
void Database::execute(const char* sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        fail("setting up");
}

sqlite3_stmt* Database::prepare(const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
        SQLITE_OK) {
        fail("preparing a statement");
    }
    return statement;
}

// Reads the connection's latest error, so it must follow the failing call before any other use of
// `db`.
void Database::fail(const char* what)
{
    throw DatabaseError(
        QStringLiteral("%1: %2 failed: %3")
            .arg(file_path, QString::fromLatin1(what), QString::fromUtf8(sqlite3_errmsg(db)))
            .toStdString());
}
