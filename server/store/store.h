// SPDX-License-Identifier: MIT

#pragma once

#include "server/store/account.h"
#include "server/store/message_cost.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct StoredMessage
{
    qint64 id = 0;
    qint64 sender_id = 0;
    qint64 recipient_id = 0;
    qint64 sent_at_ms = 0;
    // UTF-8; valid only during the call that gets it.
    QByteArrayView text;
};

// One conversation to read with Store::read_conversations: the first `max_count` messages
// between the two accounts whose ids are above `after_id`.
struct ConversationRead
{
    qint64 one = 0;
    qint64 other = 0;
    qint64 after_id = 0;
    qint64 max_count = 0;
};

// The bounds that a message sent to the server must stay within.
struct SendLimits
{
    // What the messages that one account sends may cost in all (MessageCost::total()).
    qint64 sender_bytes = 0;
    // What the records of one conversation's messages may take in a fetch reply in all
    // (MessageCost::reply).
    qint64 conversation_reply_bytes = 0;
};

// Why a message was not stored.
enum class NoRoom
{
    // It was, or one stored before with the same send key stands for it.
    None,
    // The sender's messages would cost more than SendLimits::sender_bytes.
    Sender,
    // The conversation's reply would be longer than SendLimits::conversation_reply_bytes.
    Conversation,
};

struct AddedMessage
{
    // The message stored, or the one stored before with the same send key; none when there is
    // no room.
    std::optional<qint64> id;
    NoRoom no_room = NoRoom::None;
};

// Where the server keeps its accounts and messages: one SQLite file, or a PostgreSQL database
// that any number of server processes share. The rest of the server sees only this interface.
//
// Every method throws DatabaseError when the database fails, and DatabaseUnavailable, a kind
// of it, while the database cannot be reached.
class Store
{
public:
    virtual ~Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Where the data lives, for the log; never holds a password.
    virtual QString location() const = 0;
    // How many connections storing messages at once make sends faster than one.
    virtual int concurrent_writers() const = 0;
    // How many connections asking questions at once keep a server's fetches from waiting on
    // each other's round trips.
    virtual int concurrent_readers() const = 0;

    virtual QList<Account> accounts() = 0;
    virtual std::optional<Account> find_account(const QString& username) = 0;
    // Throws DatabaseError when the username is taken.
    virtual void add_account(const QString& username, const QString& nickname,
                             const QByteArray& hash) = 0;
    // False when there is no such account.
    virtual bool update_account(const QString& username, const QString& nickname,
                                const QByteArray& hash) = 0;
    virtual bool set_password_hash(const QString& username, const QByteArray& hash) = 0;
    // Changes whenever any process adds, changes or removes an account.
    virtual qint64 accounts_version() = 0;
    // Marks `address` (ClientAddress::key()) as one the account logged in from at `at_ms`:
    // adds it, or renews a mark older than a day. An account keeps its MOST_OWNER_ADDRESSES
    // newest marks, none older than OWNER_MARK_DAYS. Adding or dropping a mark counts as a
    // change of the accounts, so that every server reads the marks again. A mark is a hint:
    // a store may throw DatabaseError rather than wait long for another connection's lock.
    virtual void mark_owner_address(qint64 account_id, const QByteArray& address, qint64 at_ms) = 0;

    // Stores one message stamped by the database's clock, as add_message does, unless that
    // would take the sender or the conversation beyond `limits`, counting `cost`: then stores
    // nothing and says which has no room. Every message counts, whichever process stored it,
    // and the counts and the message are committed together, so that processes sending at the
    // same time cannot go beyond the limits between them.
    // A `send_key` that is not empty makes the send safe to retry: when the sender stored the
    // same text for the same recipient with the same key within SEND_KEY_LIFETIME_MS, that
    // message's id is returned and nothing is stored, whatever room is left. Keys older than
    // that are forgotten.
    AddedMessage add_message_within(qint64 sender_id, qint64 recipient_id, QByteArrayView text,
                                    const MessageCost& cost, const SendLimits& limits,
                                    QByteArrayView send_key);
    // Stores one message and returns its id once it is committed. Within a conversation, ids
    // grow in the order of the commits, and times never go backwards: a message gets
    // `sent_at_ms`, or the database's clock when it is unset, raised to the time of the
    // conversation's newest message if that is later. Its cost counts, but no limit applies.
    // For the tests and benchmarks, which fill conversations with messages of chosen times;
    // the server stores the messages it is sent with add_message_within.
    qint64 add_message(qint64 sender_id, qint64 recipient_id, QByteArrayView text,
                       std::optional<qint64> sent_at_ms);
    // The first `max_count` messages between the two accounts whose ids are above `after_id`,
    // in id order.
    virtual void read_conversation(qint64 one, qint64 other, qint64 after_id, qint64 max_count,
                                   const std::function<void(const StoredMessage&)>& visit) = 0;
    // Several conversations at once, as read_conversation reads one: visits each read's
    // messages in id order, the reads in the order given, with the read's index. One question
    // to the database, so that fetches that arrive together wait for one round trip.
    virtual void read_conversations(const std::vector<ConversationRead>& reads,
                                    const std::function<void(size_t, const StoredMessage&)>& visit);
    // For every account that has sent `recipient_id` a message, by id: its id and how many
    // messages it has sent `recipient_id` in all. The counts grow in the transactions of the
    // sends.
    virtual void read_message_counts(qint64 recipient_id,
                                     const std::function<void(qint64, qint64)>& visit) = 0;
    // read_message_counts for several recipients in one question: visits (recipient, sender,
    // count).
    virtual void read_message_counts_of(const std::vector<qint64>& recipients,
                                        const std::function<void(qint64, qint64, qint64)>& visit);
    // The key that signs the cursors of fetch replies, the same for every process on this
    // database: the first to ask stores `fresh`, a random key, and every later call returns
    // that one.
    virtual QByteArray cursor_key(QByteArrayView fresh) = 0;

    // Runs `work` in one transaction, rolled back if it throws.
    virtual void in_transaction(const std::function<void()>& work) = 0;

protected:
    Store() = default;

    // Brings the tables up to this program's layout version in one transaction, step by step;
    // throws DatabaseError, saying so, when the database is newer than this program. Each
    // backend calls it once it is connected.
    void migrate();

    // The one way a message is stored, by add_message and add_message_within alike; joins a
    // transaction of the caller's, so that the counts and the message commit with it.
    virtual AddedMessage store_message(qint64 sender_id, qint64 recipient_id, QByteArrayView text,
                                       std::optional<qint64> sent_at_ms, const MessageCost& cost,
                                       const SendLimits& limits, QByteArrayView send_key) = 0;
    // The username of an account; throws DatabaseError when there is none.
    virtual QString username(qint64 account_id) = 0;
    // Where each backend keeps the layout version: 0 for a new database. Called within
    // migrate()'s transaction, before any step runs.
    virtual int read_schema_version() = 0;
    virtual void write_schema_version(int version) = 0;
    // Takes the database from layout version `step` to `step` + 1 in the backend's dialect.
    virtual void run_migration(int step) = 0;
};

// The layout version this program reads and writes; both stores keep it and move older
// databases to it step by step when they open them.
inline constexpr int SCHEMA_VERSION = 8;

// The addresses kept for one account as those it logs in from, and for how long.
inline constexpr int MOST_OWNER_ADDRESSES = 16;
inline constexpr int OWNER_MARK_DAYS = 180;

// How long the store remembers a send key: a client retries within seconds, a day covers any
// retry after a lost answer. The table of keys holds at most one row per message stored in
// that time.
inline constexpr qint64 SEND_KEY_LIFETIME_MS = 24 * 60 * 60 * 1000;

// Opens the store that `database` names: a postgresql:// or postgres:// URL, or a libpq
// connection string of key=value words, is PostgreSQL; anything else is the path of an SQLite
// file, with or without a leading sqlite: (sqlite:///srv/chat.db is /srv/chat.db). Creates
// the tables, or brings them up to date, when needed.
std::unique_ptr<Store> open_store(const QString& database);
// The SQLite file that `database` names, as open_store() reads it; none for PostgreSQL.
std::optional<QString> sqlite_path(const QString& database);
