// SPDX-License-Identifier: MIT

#include "server/store/sqlite_store.h"

#include "common/utf8.h"
#include "server/store/cost_recount.h"
#include "server/store/database_error.h"
#include "server/store/statement_use.h"

#include <QDir>
#include <QFileInfo>

#include <sqlite3.h>

#include <iterator>

namespace {

// MIGRATIONS[n] takes a file from layout version n to n + 1; the version is kept in
// PRAGMA user_version.
constexpr const char* MIGRATIONS[] = {
    R"sql(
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
)sql",
    // Counts the changes to the accounts, so that every server sees them with one cheap read.
    R"sql(
CREATE TABLE account_changes (count INTEGER NOT NULL);
INSERT INTO account_changes VALUES (0);
CREATE TRIGGER account_added AFTER INSERT ON users
    BEGIN UPDATE account_changes SET count = count + 1; END;
CREATE TRIGGER account_changed AFTER UPDATE ON users
    BEGIN UPDATE account_changes SET count = count + 1; END;
CREATE TRIGGER account_removed AFTER DELETE ON users
    BEGIN UPDATE account_changes SET count = count + 1; END;
)sql",
    // The bytes of text each account has sent, for the limit of what one account may store;
    // a table of its own, since a change to users counts as an account change.
    R"sql(
CREATE TABLE stored_bytes (
    user_id INTEGER PRIMARY KEY REFERENCES users (id),
    bytes INTEGER NOT NULL
);
INSERT INTO stored_bytes (user_id, bytes)
    SELECT sender_id, sum(length(CAST(text AS BLOB))) FROM messages GROUP BY sender_id;
)sql",
    // How many messages each account has sent each other one, for the activity of the other
    // conversations that a fetch reports; the send keys of the last day, so that a retried
    // send is stored once; and the key that signs the cursors of fetch replies.
    R"sql(
CREATE TABLE message_counts (
    recipient_id INTEGER NOT NULL REFERENCES users (id),
    sender_id INTEGER NOT NULL REFERENCES users (id),
    count INTEGER NOT NULL,
    PRIMARY KEY (recipient_id, sender_id)
) WITHOUT ROWID;
INSERT INTO message_counts (recipient_id, sender_id, count)
    SELECT recipient_id, sender_id, count(*) FROM messages GROUP BY recipient_id, sender_id;
CREATE TABLE send_keys (
    sender_id INTEGER NOT NULL,
    send_key TEXT NOT NULL,
    message_id INTEGER NOT NULL,
    stored_at INTEGER NOT NULL,
    PRIMARY KEY (sender_id, send_key, message_id)
) WITHOUT ROWID;
CREATE INDEX send_keys_by_age ON send_keys (stored_at);
CREATE TABLE cursor_key (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    key BLOB NOT NULL
);
)sql",
    // What each conversation's records take in a fetch reply, so that no reply outgrows what
    // the client takes; stored_bytes counts costs from now on. Both are summed anew by
    // recount_costs() after this step.
    R"sql(
CREATE TABLE conversation_reply_bytes (
    low_id INTEGER NOT NULL REFERENCES users (id),
    high_id INTEGER NOT NULL REFERENCES users (id),
    bytes INTEGER NOT NULL,
    PRIMARY KEY (low_id, high_id)
) WITHOUT ROWID;
DELETE FROM stored_bytes;
)sql",
    // Nothing: a server learns of new messages from this table itself, whose ids grow in the
    // order of the commits, since SQLite commits one writer at a time. PostgreSQL's layout
    // announces them in this step.
    "",
    // Nothing: PostgreSQL's layout gains a function that stores a send in one round trip,
    // which a file next to the server does not need.
    "",
    // The addresses each account has logged in from lately, which every server reads with
    // the accounts: a mark added or dropped counts as an account change, a renewed one not.
    R"sql(
CREATE TABLE IF NOT EXISTS owner_addresses (
    user_id INTEGER NOT NULL REFERENCES users (id),
    address TEXT NOT NULL,
    last_login INTEGER NOT NULL,
    PRIMARY KEY (user_id, address)
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS owner_address_added AFTER INSERT ON owner_addresses
    BEGIN UPDATE account_changes SET count = count + 1; END;
CREATE TRIGGER IF NOT EXISTS owner_address_dropped AFTER DELETE ON owner_addresses
    BEGIN UPDATE account_changes SET count = count + 1; END;
)sql",
};
static_assert(std::size(MIGRATIONS) == SCHEMA_VERSION);

// How long a statement waits for another connection's write lock; an address mark, a hint,
// waits less.
constexpr int BUSY_TIMEOUT_MS = 2000;
constexpr int MARK_BUSY_TIMEOUT_MS = 250;

// The layout from which stored_bytes counts what messages cost, not their text alone.
constexpr int COSTS_COUNTED = 5;

Account read_account(const StatementUse& row)
{
    return {row.integer(0), decode_utf8(row.text(1)), decode_utf8(row.text(2)),
            row.text(3).toByteArray()};
}

} // namespace

// Every statement the store runs, prepared once when the file opens.
struct SqliteStore::Statements
{
    Statements(sqlite3* db, const QString& path)
        : select_accounts(prepare(db, path,
                                  "SELECT id, username, nickname, password_hash "
                                  "FROM users"))
        , select_account(prepare(db, path,
                                 "SELECT id, username, nickname, password_hash "
                                 "FROM users WHERE username = ?1"))
        , insert_account(prepare(db, path,
                                 "INSERT INTO users (username, nickname, "
                                 "password_hash) VALUES (?1, ?2, ?3)"))
        , update_account(prepare(db, path,
                                 "UPDATE users SET nickname = ?2, password_hash = ?3 "
                                 "WHERE username = ?1"))
        , update_password(prepare(db, path,
                                  "UPDATE users SET password_hash = ?2 "
                                  "WHERE username = ?1"))
        , select_account_changes(prepare(db, path, "SELECT count FROM account_changes"))
        // The time is SQLite's clock in milliseconds, unless given, and never earlier than
        // the conversation's newest message.
        , insert_message(prepare(db, path, R"sql(
INSERT INTO messages (sender_id, recipient_id, sent_at, text)
VALUES (?1, ?2, max(coalesce(?3, CAST((julianday('now') - 2440587.5) * 86400000.0 AS INTEGER)),
                    coalesce((SELECT sent_at FROM messages
                              WHERE min(sender_id, recipient_id) = min(?1, ?2)
                                AND max(sender_id, recipient_id) = max(?1, ?2)
                              ORDER BY id DESC LIMIT 1), 0)),
        ?4)
)sql"))
        // Counts the bytes, unless they would go beyond the limit; then changes nothing.
        , count_stored_bytes(prepare(db, path, R"sql(
INSERT INTO stored_bytes (user_id, bytes) SELECT ?1, ?2 WHERE ?2 <= ?3
ON CONFLICT (user_id) DO UPDATE SET bytes = bytes + excluded.bytes
    WHERE stored_bytes.bytes + excluded.bytes <= ?3
)sql"))
        // Counts the reply bytes, unless they would go beyond the bound; then changes nothing.
        , count_conversation_reply_bytes(prepare(db, path, R"sql(
INSERT INTO conversation_reply_bytes (low_id, high_id, bytes)
SELECT min(?1, ?2), max(?1, ?2), ?3 WHERE ?3 <= ?4
ON CONFLICT (low_id, high_id) DO UPDATE SET bytes = bytes + excluded.bytes
    WHERE conversation_reply_bytes.bytes + excluded.bytes <= ?4
)sql"))
        , uncount_conversation_reply_bytes(prepare(db, path, R"sql(
UPDATE conversation_reply_bytes SET bytes = bytes - ?3
WHERE low_id = min(?1, ?2) AND high_id = max(?1, ?2)
)sql"))
        , select_username(prepare(db, path, "SELECT username FROM users WHERE id = ?1"))
        , count_message(prepare(db, path, R"sql(
INSERT INTO message_counts (recipient_id, sender_id, count) VALUES (?2, ?1, 1)
ON CONFLICT (recipient_id, sender_id) DO UPDATE SET count = count + 1
)sql"))
        , forget_old_send_keys(prepare(db, path, R"sql(
DELETE FROM send_keys
WHERE stored_at < CAST((julianday('now') - 2440587.5) * 86400000.0 AS INTEGER) - ?1
)sql"))
        , find_sent_with_key(prepare(db, path, R"sql(
SELECT m.id FROM send_keys k JOIN messages m ON m.id = k.message_id
WHERE k.sender_id = ?1 AND k.send_key = ?2 AND m.recipient_id = ?3 AND m.text = ?4
)sql"))
        , insert_send_key(prepare(db, path, R"sql(
INSERT INTO send_keys (sender_id, send_key, message_id, stored_at)
VALUES (?1, ?2, ?3, CAST((julianday('now') - 2440587.5) * 86400000.0 AS INTEGER))
)sql"))
        , select_conversation(prepare(db, path, R"sql(
SELECT id, sender_id, recipient_id, sent_at, text FROM messages
WHERE min(sender_id, recipient_id) = ?1 AND max(sender_id, recipient_id) = ?2 AND id > ?3
ORDER BY id LIMIT ?4
)sql"))
        , select_message_counts(prepare(db, path,
                                        "SELECT sender_id, count FROM message_counts WHERE "
                                        "recipient_id = ?1 ORDER BY sender_id"))
        , insert_cursor_key(prepare(db, path,
                                    "INSERT INTO cursor_key (id, key) VALUES (1, ?1) "
                                    "ON CONFLICT (id) DO NOTHING"))
        , select_cursor_key(prepare(db, path, "SELECT key FROM cursor_key"))
        , select_owner_addresses(prepare(db, path, "SELECT user_id, address FROM owner_addresses"))
        , mark_owner_address(prepare(db, path, R"sql(
INSERT INTO owner_addresses (user_id, address, last_login) VALUES (?1, ?2, ?3)
ON CONFLICT (user_id, address) DO UPDATE SET last_login = excluded.last_login
    WHERE last_login < excluded.last_login - 86400000
)sql"))
        // The marks too old, and those beyond the newest that an account keeps.
        , drop_owner_addresses(prepare(db, path, R"sql(
DELETE FROM owner_addresses
WHERE user_id = ?1
  AND (last_login < ?2 - ?3 * 86400000
       OR address NOT IN (SELECT address FROM owner_addresses WHERE user_id = ?1
                          ORDER BY last_login DESC, address LIMIT ?4))
)sql"))
    {}

    Statement select_accounts;
    Statement select_account;
    Statement insert_account;
    Statement update_account;
    Statement update_password;
    Statement select_account_changes;
    Statement insert_message;
    Statement count_stored_bytes;
    Statement count_conversation_reply_bytes;
    Statement uncount_conversation_reply_bytes;
    Statement select_username;
    Statement count_message;
    Statement forget_old_send_keys;
    Statement find_sent_with_key;
    Statement insert_send_key;
    Statement select_conversation;
    Statement select_message_counts;
    Statement insert_cursor_key;
    Statement select_cursor_key;
    Statement select_owner_addresses;
    Statement mark_owner_address;
    Statement drop_owner_addresses;
};

void SqliteStore::ConnectionCloser::operator()(sqlite3* db) const
{
    sqlite3_close(db);
}

SqliteStore::SqliteStore(const QString& path)
    : file_path(path)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        throw DatabaseError(
            QStringLiteral("Cannot create the folder %1.").arg(folder).toStdString());

    sqlite3* opened = nullptr;
    const int status =
        sqlite3_open_v2(path.toUtf8().constData(), &opened,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    db.reset(opened);
    if (status != SQLITE_OK) {
        const std::string message = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(status);
        throw DatabaseError(QStringLiteral("Cannot open %1: %2")
                                .arg(path, QString::fromStdString(message))
                                .toStdString());
    }
    sqlite3_busy_timeout(db.get(), BUSY_TIMEOUT_MS);
    execute("PRAGMA journal_mode = WAL");
    // A commit reaches the disk before the message is acknowledged.
    execute("PRAGMA synchronous = FULL");
    execute("PRAGMA foreign_keys = ON");
    migrate();
    statements = std::make_unique<Statements>(db.get(), file_path);
}

SqliteStore::~SqliteStore() = default;

int SqliteStore::read_schema_version()
{
    const Statement version = prepare(db.get(), file_path, "PRAGMA user_version");
    return sqlite3_step(version.get()) == SQLITE_ROW ? sqlite3_column_int(version.get(), 0) : 0;
}

void SqliteStore::write_schema_version(int version)
{
    execute(QByteArray("PRAGMA user_version = " + QByteArray::number(version)).constData());
}

void SqliteStore::run_migration(int step)
{
    execute(MIGRATIONS[step]);
    if (step + 1 == COSTS_COUNTED)
        recount_costs();
}

void SqliteStore::recount_costs()
{
    CostRecount recount;
    {
        const Statement users = prepare(db.get(), file_path, "SELECT id, username FROM users");
        const StatementUse use(users);
        int status;
        while ((status = use.step()) == SQLITE_ROW)
            recount.add_account(use.integer(0), decode_utf8(use.text(1)));
        if (status != SQLITE_DONE)
            fail("counting the costs of the messages");
    }
    {
        const Statement messages =
            prepare(db.get(), file_path, "SELECT sender_id, recipient_id, text FROM messages");
        const StatementUse use(messages);
        int status;
        while ((status = use.step()) == SQLITE_ROW)
            recount.add_message(use.integer(0), use.integer(1), use.text(2));
        if (status != SQLITE_DONE)
            fail("counting the costs of the messages");
    }
    const Statement senders =
        prepare(db.get(), file_path, "INSERT INTO stored_bytes (user_id, bytes) VALUES (?1, ?2)");
    for (auto it = recount.sender_costs().cbegin(); it != recount.sender_costs().cend(); ++it) {
        const StatementUse use(senders);
        use.bind(1, it.key());
        use.bind(2, it.value());
        if (use.step() != SQLITE_DONE)
            fail("counting the costs of the messages");
    }
    const Statement conversations = prepare(
        db.get(), file_path,
        "INSERT INTO conversation_reply_bytes (low_id, high_id, bytes) VALUES (?1, ?2, ?3)");
    for (const auto& [conversation, bytes] : recount.conversation_reply_bytes()) {
        const StatementUse use(conversations);
        use.bind(1, conversation.first);
        use.bind(2, conversation.second);
        use.bind(3, bytes);
        if (use.step() != SQLITE_DONE)
            fail("counting the costs of the messages");
    }
}

QString SqliteStore::username(qint64 account_id)
{
    const StatementUse use(statements->select_username);
    use.bind(1, account_id);
    const int status = use.step();
    if (status == SQLITE_ROW)
        return decode_utf8(use.text(0));
    if (status != SQLITE_DONE)
        fail("reading an account");
    throw DatabaseError(
        QStringLiteral("%1: there is no account %2").arg(file_path).arg(account_id).toStdString());
}

QList<Account> SqliteStore::accounts()
{
    QList<Account> result;
    QHash<qint64, qsizetype> index;
    {
        const StatementUse use(statements->select_accounts);
        int status;
        while ((status = use.step()) == SQLITE_ROW) {
            result.append(read_account(use));
            index.insert(result.last().id, result.size() - 1);
        }
        if (status != SQLITE_DONE)
            fail("reading the accounts");
    }
    const StatementUse use(statements->select_owner_addresses);
    int status;
    while ((status = use.step()) == SQLITE_ROW) {
        const auto account = index.constFind(use.integer(0));
        if (account != index.cend())
            result[*account].owner_addresses.append(use.text(1).toByteArray());
    }
    if (status != SQLITE_DONE)
        fail("reading the accounts");
    return result;
}

void SqliteStore::mark_owner_address(qint64 account_id, const QByteArray& address, qint64 at_ms)
{
    // A mark waits only briefly for the lock: while another connection writes for long (an
    // import, another process), the question fails, its thread goes on, and the next login
    // asks again.
    sqlite3_busy_timeout(db.get(), MARK_BUSY_TIMEOUT_MS);
    const int begun = sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(db.get(), BUSY_TIMEOUT_MS);
    if (begun != SQLITE_OK)
        fail("marking an address of an account");
    try {
        {
            const StatementUse use(statements->mark_owner_address);
            use.bind(1, account_id);
            use.bind(2, address);
            use.bind(3, at_ms);
            if (use.step() != SQLITE_DONE)
                fail("marking an address of an account");
        }
        const StatementUse use(statements->drop_owner_addresses);
        use.bind(1, account_id);
        use.bind(2, at_ms);
        use.bind(3, qint64(OWNER_MARK_DAYS));
        use.bind(4, qint64(MOST_OWNER_ADDRESSES));
        if (use.step() != SQLITE_DONE)
            fail("marking an address of an account");
    } catch (...) {
        sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    execute("COMMIT");
}

std::optional<Account> SqliteStore::find_account(const QString& username)
{
    const StatementUse use(statements->select_account);
    use.bind(1, username.toUtf8());
    const int status = use.step();
    if (status == SQLITE_ROW)
        return read_account(use);
    if (status != SQLITE_DONE)
        fail("reading an account");
    return std::nullopt;
}

void SqliteStore::add_account(const QString& username, const QString& nickname,
                              const QByteArray& hash)
{
    const StatementUse use(statements->insert_account);
    use.bind(1, username.toUtf8());
    use.bind(2, nickname.toUtf8());
    use.bind(3, hash);
    if (use.step() != SQLITE_DONE)
        fail("adding an account");
}

bool SqliteStore::update_account(const QString& username, const QString& nickname,
                                 const QByteArray& hash)
{
    const StatementUse use(statements->update_account);
    use.bind(1, username.toUtf8());
    use.bind(2, nickname.toUtf8());
    use.bind(3, hash);
    if (use.step() != SQLITE_DONE)
        fail("updating an account");
    return sqlite3_changes(db.get()) > 0;
}

bool SqliteStore::set_password_hash(const QString& username, const QByteArray& hash)
{
    const StatementUse use(statements->update_password);
    use.bind(1, username.toUtf8());
    use.bind(2, hash);
    if (use.step() != SQLITE_DONE)
        fail("changing a password");
    return sqlite3_changes(db.get()) > 0;
}

qint64 SqliteStore::accounts_version()
{
    const StatementUse use(statements->select_account_changes);
    if (use.step() != SQLITE_ROW)
        fail("checking for changed accounts");
    return use.integer(0);
}

AddedMessage SqliteStore::store_message(qint64 sender_id, qint64 recipient_id, QByteArrayView text,
                                        std::optional<qint64> sent_at_ms, const MessageCost& cost,
                                        const SendLimits& limits, QByteArrayView send_key)
{
    AddedMessage added;
    const auto store = [&] {
        if (!send_key.isEmpty()) {
            {
                const StatementUse use(statements->forget_old_send_keys);
                use.bind(1, SEND_KEY_LIFETIME_MS);
                if (use.step() != SQLITE_DONE)
                    fail("storing a message");
            }
            const StatementUse use(statements->find_sent_with_key);
            use.bind(1, sender_id);
            use.bind(2, send_key);
            use.bind(3, recipient_id);
            use.bind(4, text);
            const int status = use.step();
            if (status == SQLITE_ROW) {
                added.id = use.integer(0);
                return;
            }
            if (status != SQLITE_DONE)
                fail("storing a message");
        }
        {
            const StatementUse use(statements->count_conversation_reply_bytes);
            use.bind(1, sender_id);
            use.bind(2, recipient_id);
            use.bind(3, cost.reply);
            use.bind(4, limits.conversation_reply_bytes);
            if (use.step() != SQLITE_DONE)
                fail("storing a message");
        }
        if (sqlite3_changes(db.get()) == 0) {
            added.no_room = NoRoom::Conversation;
            return;
        }
        {
            const StatementUse use(statements->count_stored_bytes);
            use.bind(1, sender_id);
            use.bind(2, cost.total());
            use.bind(3, limits.sender_bytes);
            if (use.step() != SQLITE_DONE)
                fail("storing a message");
        }
        if (sqlite3_changes(db.get()) == 0) {
            // Nothing is stored, but the caller's transaction may still commit.
            const StatementUse use(statements->uncount_conversation_reply_bytes);
            use.bind(1, sender_id);
            use.bind(2, recipient_id);
            use.bind(3, cost.reply);
            if (use.step() != SQLITE_DONE)
                fail("storing a message");
            added.no_room = NoRoom::Sender;
            return;
        }
        const StatementUse use(statements->insert_message);
        use.bind(1, sender_id);
        use.bind(2, recipient_id);
        if (sent_at_ms)
            use.bind(3, *sent_at_ms);
        use.bind(4, text);
        if (use.step() != SQLITE_DONE)
            fail("storing a message");
        added.id = sqlite3_last_insert_rowid(db.get());
        {
            const StatementUse count(statements->count_message);
            count.bind(1, sender_id);
            count.bind(2, recipient_id);
            if (count.step() != SQLITE_DONE)
                fail("storing a message");
        }
        if (!send_key.isEmpty()) {
            const StatementUse keep(statements->insert_send_key);
            keep.bind(1, sender_id);
            keep.bind(2, send_key);
            keep.bind(3, *added.id);
            if (keep.step() != SQLITE_DONE)
                fail("storing a message");
        }
    };
    // Within a transaction of the caller's, the counts and the message commit with it.
    if (sqlite3_get_autocommit(db.get()))
        in_transaction(store);
    else
        store();
    return added;
}

void SqliteStore::read_conversation(qint64 one, qint64 other, qint64 after_id, qint64 max_count,
                                    const std::function<void(const StoredMessage&)>& visit)
{
    const StatementUse use(statements->select_conversation);
    use.bind(1, std::min(one, other));
    use.bind(2, std::max(one, other));
    use.bind(3, after_id);
    use.bind(4, max_count);
    int status;
    while ((status = use.step()) == SQLITE_ROW)
        visit({use.integer(0), use.integer(1), use.integer(2), use.integer(3), use.text(4)});
    if (status != SQLITE_DONE)
        fail("reading a conversation");
}

void SqliteStore::read_message_counts(qint64 recipient_id,
                                      const std::function<void(qint64, qint64)>& visit)
{
    const StatementUse use(statements->select_message_counts);
    use.bind(1, recipient_id);
    int status;
    while ((status = use.step()) == SQLITE_ROW)
        visit(use.integer(0), use.integer(1));
    if (status != SQLITE_DONE)
        fail("reading the message counts");
}

QByteArray SqliteStore::cursor_key(QByteArrayView fresh)
{
    QByteArray key;
    in_transaction([&] {
        {
            const StatementUse use(statements->insert_cursor_key);
            sqlite3_bind_blob64(use.get(), 1, fresh.data(),
                                static_cast<sqlite3_uint64>(fresh.size()), SQLITE_TRANSIENT);
            if (use.step() != SQLITE_DONE)
                fail("making the cursor key");
        }
        const StatementUse use(statements->select_cursor_key);
        if (use.step() != SQLITE_ROW)
            fail("reading the cursor key");
        key = QByteArray(static_cast<const char*>(sqlite3_column_blob(use.get(), 0)),
                         sqlite3_column_bytes(use.get(), 0));
    });
    return key;
}

void SqliteStore::in_transaction(const std::function<void()>& work)
{
    execute("BEGIN IMMEDIATE");
    try {
        work();
    } catch (...) {
        sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    execute("COMMIT");
}

void SqliteStore::execute(const char* sql)
{
    if (sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        fail("setting up");
}

void SqliteStore::fail(const char* what)
{
    throw_error(db.get(), file_path, what);
}
