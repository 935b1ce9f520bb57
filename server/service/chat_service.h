// SPDX-License-Identifier: MIT

#pragma once

#include "server/auth/credential_cache.h"
#include "server/auth/password_hash.h"
#include "server/service/conversation_cache.h"
#include "server/service/conversation_cursor.h"
#include "server/service/request.h"
#include "server/store/store.h"
#include "server/store/store_reader.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

class DatabaseError;
class RequestLog;

// What the server does with a request line, apart from the network: checks the credentials,
// answers ping, fetch and send, and keeps the accounts and recent conversations in memory.
// Other processes may write to the same store (the management commands, more servers): every
// fetch reads the messages stored since its cached line, and the accounts are read again when
// the store says that they changed.
// Nothing here waits for the database. A password that has not passed before needs the slow
// hash check; handle() then hands the request back as a PasswordCheck, and the caller runs
// the check elsewhere and calls resume(). A send's message, whose commit waits for the disk,
// is handed back the same way, to be stored elsewhere and answered with stored(). A request
// that needs the store's answer (a fetch; a name not known yet) gets a ticket: its question
// goes to the reader's threads, and take_answers() gives the outcome once the answer has come.
// The fetches gathered while every reader is busy go out together as one batch, those of one
// conversation as one question, so that a slow database costs a round trip per batch, not per
// fetch. A question out when a fetch arrives may have read the database before that fetch's
// own send was committed, so the fetch waits for a question asked after it came. A request whose
// answer does not come within DATABASE_PATIENCE is told that the database cannot be reached
// (expire()). Every fetch reply carries a cursor; a fetch that sends one back as `after` gets only
// the messages since, when the cursor is one of this conversation that the store can extend, and
// the message counts of the user's other conversations.
class ChatService
{
public:
    using Clock = std::chrono::steady_clock;

    // How long a request may wait for the database before it is told that the database
    // cannot be reached: within a second of its arrival, with room for the turn it ends in.
    static constexpr std::chrono::milliseconds DATABASE_PATIENCE{800};

    // The response line.
    struct Reply
    {
        QByteArray line;
    };

    // A request that waits for its password to be checked against `password_hash`.
    struct PasswordCheck
    {
        Request request;
        QByteArray password_hash;
        // 0 when the username is unknown: the password is then checked against a decoy hash,
        // so that an unknown user takes as long to refuse as a wrong password.
        qint64 account_id = 0;
        quint64 accounts_version = 0;
        CredentialCache::Digest digest{};
    };

    // The message of a send, which the caller stores off the event loop and then passes on to
    // stored().
    struct NewMessage
    {
        qint64 sender_id = 0;
        qint64 recipient_id = 0;
        // UTF-8.
        QByteArray text;
        // Empty when the send names none.
        QByteArray send_key;
        MessageCost cost;
    };

    // A request that waits for the store's answer; take_answers() or expire() answers it.
    struct BuildTicket
    {
        quint64 ticket = 0;
    };

    struct Outcome
    {
        // The response, or what must be done elsewhere before there is one.
        std::variant<Reply, PasswordCheck, NewMessage, BuildTicket> next;
        // For the log.
        Action action = Action::None;
        QString username;
        QByteArrayView result;
    };
    using Answered = std::vector<std::pair<quint64, Outcome>>;

    // Reads the accounts and the cursor key from `store` while the server starts; every later
    // question goes to `reader`.
    ChatService(Store& store, StoreReader& reader, RequestLog& log, HashCost decoy_cost);
    ~ChatService();

    Outcome handle(QByteArrayView line);
    // `new_hash`, when not empty, is the password hashed again at the server's cost, which
    // replaces the stored hash if that is still the one checked.
    Outcome resume(PasswordCheck check, bool password_valid, const QByteArray& new_hash = {});
    // A refusal that the network side decides on (too long, too slow, busy).
    static Outcome refuse(Refusal refusal);
    // The answer to `username`'s send once its message is stored, or was not for want of
    // room (`no_room` says whose), or once storing it failed with `failure`, a DatabaseError.
    Outcome stored(const QString& username, NoRoom no_room, const std::exception_ptr& failure);

    // Asks the store whether other processes added or changed accounts, unless that question
    // is out already; the answer doubles as a sign that the database still answers.
    void notice_outside_changes();
    // Sends the questions gathered since the last call, as far as the reader has threads free.
    void ask_gathered_questions();

    // Readable when answers of the store wait to be taken.
    int notify_fd() const;
    // The outcomes of the requests that the store's answers complete, by ticket.
    Answered take_answers();
    // While the database does not answer: the outcomes of the requests that have waited
    // DATABASE_PATIENCE, by ticket.
    Answered expire(Clock::time_point now);
    // Whether requests wait for the store; the caller then calls expire() and
    // notice_outside_changes() every few tenths of a second.
    bool waiting() const;
    // False while the accounts question has been out longer than DATABASE_PATIENCE, or the
    // last answer was that the database cannot be reached. Long reads of conversations on
    // other threads do not count: a database that is slow to read a long conversation still
    // answers.
    bool database_answers(Clock::time_point now) const;

private:
    // An account of the store as the service holds it between loads.
    struct KnownAccount
    {
        Account account;
        // The username as a JSON string, ready for message records.
        QByteArray json_username;
    };
    // What a request waits for.
    enum class Stage
    {
        // The accounts, since its username was not known.
        Accounts,
        // The accounts, since its peer or recipient was not known; its password has passed.
        Peer,
        // Its conversation's messages.
        Conversation,
        // The messages after its cursor, and whether its cursor still holds.
        Cursor,
        // The new hash of its password, which has just passed, to be stored.
        Rehash,
    };
    struct Waiter
    {
        Request request;
        Stage stage = Stage::Accounts;
        qint64 user_id = 0;
        qint64 peer_id = 0;
        // The place of its cursor, when the conversation's next question reads from there.
        std::optional<ConversationCursor::Position> from;
        // When the request came.
        Clock::time_point since;
    };
    struct ReadBatch;
    struct AccountsRead;
    using Continuation = std::function<void(const std::exception_ptr& failure)>;

    Outcome proceed(const Request& request, bool accounts_read);
    Outcome perform(const Request& request, const KnownAccount& user, bool accounts_read);
    Outcome fetch(const Request& request, const KnownAccount& user, const KnownAccount& peer);
    Outcome send(const Request& request, const KnownAccount& user, const KnownAccount& peer);
    // A ticket for `request`, which waits from now on at `stage`.
    Outcome wait(const Request& request, Stage stage, Waiter waiter);
    void wait_for_line(quint64 ticket, const Waiter& waiter);
    void wait_for_accounts(quint64 ticket);

    // Hands `question` to the reader; `then` runs on the loop once its answer has come.
    void ask(std::function<void(Store&)> question, Continuation then,
             StoreReader::Lane lane = StoreReader::Lane::Reading);
    void ask_for_accounts();
    void take_accounts(const AccountsRead& read, const std::exception_ptr& failure);
    void take_batch(ReadBatch& batch, const std::exception_ptr& failure);

    // The reply to a waiting fetch from its conversation's line, or from the messages read
    // after its cursor.
    Outcome conversation_reply(const Waiter& waiter, const QByteArray& line, QByteArrayView records,
                               qint64 count, ConversationCursor::Position newest,
                               const ReadBatch& batch);
    // {"<username>": <messages sent to the user>, ...} for every account but `peer_id` that
    // has sent the user a message, from the counts the batch read.
    QByteArray activity(qint64 user_id, qint64 peer_id, const ReadBatch& batch);
    Outcome refused_for_database(const Request& request, const std::exception_ptr& failure);
    // The request that waited for `ticket`, no longer waiting; none when it was answered
    // already, or is answered here because its question failed with `failure`.
    std::optional<Waiter> take_waiter(quint64 ticket, const std::exception_ptr& failure);
    // The outcome of a request that waited for a database that does not answer.
    Outcome without_database(const Waiter& waiter);
    // The account, or null.
    const KnownAccount* find(const QString& username) const;
    // Stores the password's new hash, and then goes on with the request.
    Outcome store_new_hash(const Request& request, const KnownAccount& user,
                           const QByteArray& checked_hash, const QByteArray& new_hash);
    void warn_of_other_costs(HashCost decoy_cost);
    void load_accounts(QList<Account> accounts);
    void note(const DatabaseError& error);

    StoreReader& reader;
    RequestLog& log;
    const QByteArray decoy_hash;
    // Owns the accounts; the maps point into it.
    std::vector<std::unique_ptr<KnownAccount>> known;
    QHash<QString, const KnownAccount*> by_username;
    QHash<qint64, const KnownAccount*> by_id;
    quint64 accounts_version = 0;
    // The store's count of account changes when the accounts were read.
    qint64 accounts_read_at = -1;
    // Hashes this process stored for passwords it had just checked, by account: a reload
    // that finds them keeps the password checked.
    QHash<qint64, QByteArray> rehashed;
    // The last failure written to the log, which is not repeated while it lasts.
    QByteArray logged_failure;
    CredentialCache credentials;
    ConversationCache conversations;
    const ConversationCursor cursors;

    // Requests that wait for the store, by ticket, and their tickets in the order they came.
    std::unordered_map<quint64, Waiter> waiters;
    std::deque<std::pair<Clock::time_point, quint64>> arrivals;
    quint64 last_ticket = 0;
    // Those that wait for the accounts question out, and for the one after it.
    std::vector<quint64> accounts_asked;
    std::vector<quint64> accounts_next;
    bool accounts_out = false;
    Clock::time_point accounts_asked_at;
    // When the accounts question last answered was asked, and how long its answer took.
    Clock::time_point accounts_fresh_since;
    Clock::duration lookout_round_trip{};
    // Set while a request that waited for the accounts goes on.
    std::optional<Clock::time_point> resumed_since;
    // The fetches whose questions go out with the next batch: by conversation, those that
    // wait for its line, and those that read after their cursors.
    std::map<ConversationCache::Key, std::vector<quint64>> gathered;
    std::vector<quint64> gathered_cursors;
    int batches_out = 0;
    // Questions out, by question ticket: what to do with each answer.
    std::unordered_map<quint64, Continuation> questions;
    quint64 last_question = 0;
    bool database_unreachable = false;
    // Whether the log has said that the database does not answer, and not yet that it does.
    bool said_unreachable = false;
    Answered answered_now;
};
