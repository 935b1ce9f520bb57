// SPDX-License-Identifier: MIT

#pragma once

#include "common/password_hash.h"
#include "server/auth/credential_cache.h"
#include "server/auth/login_throttle.h"
#include "server/client_address.h"
#include "server/service/account_book.h"
#include "server/service/conversation_reads.h"
#include "server/service/database_health.h"
#include "server/service/outcome.h"
#include "server/service/waiting_room.h"
#include "server/store/store.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <unordered_map>

class ChangeFeed;
class MessageWriter;
class PasswordVerifier;
class RequestLog;
class StoreQuestions;

// What the server does with a request line, apart from the network: checks the credentials,
// answers ping, fetch and send. Other processes may write to the same store (the management
// commands, more servers): a fetch is answered from the cache only once the change feed has
// told every message committed before it came, and the accounts are read again when the store
// says that they changed. Nothing here waits: a
// password that has not passed before is checked on the verifier's threads, a send's message is
// stored on the writer's, a question goes to the store's; the request gets a Ticket meanwhile,
// and take_answers() or expire() gives its outcome.
// The units it uses:
//   AccountBook        the accounts, and which passwords passed;
//   LoginThrottle      how many guesses a client and a username may make;
//   DatabaseHealth     whether the database answers, how fresh the accounts are, the log's
//                      lines about the database;
//   WaitingRoom        the requests that wait for the store, by ticket and by stage;
//   ConversationReads  the fetches: cached lines, cursors, batched reads, replies, and the
//                      ChangeWatch that tells which cached lines are still current.
class ChatService
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds DATABASE_PATIENCE =
        DatabaseHealth::DATABASE_PATIENCE;

    // Reads the accounts and the cursor key from `store` while the server starts; every later
    // question goes to `questions`, the changes of the database come from `feed`, every check to
    // `verifier` (whose decoy hash unknown usernames are checked against) and every message to
    // `writer`. A message must be committed within `request_time` of its request's turn, as long as
    // the client waits for it. `cost` is the server's hash cost, against which the accounts' hashes
    // are counted in the log.
    ChatService(Store& store, StoreQuestions& questions, ChangeFeed& feed,
                PasswordVerifier& verifier, MessageWriter& writer, RequestLog& log,
                Clock::duration request_time, HashCost cost);
    ChatService(const ChatService&) = delete;
    ChatService& operator=(const ChatService&) = delete;

    // The outcome of the request `line` from `client`, in the loop's turn at `now`.
    Outcome handle(QByteArrayView line, const ClientAddress& client, Clock::time_point now);
    // A refusal that the network side decides on (too long, too slow, busy).
    static Outcome refuse(Refusal refusal);
    // Nobody waits for the outcome of `ticket` any more: a check that has not begun is dropped.
    void forget(quint64 ticket);

    // Asks the store whether other processes added or changed accounts, unless that question
    // is out already; the answer doubles as a sign that the database still answers.
    void notice_outside_changes();
    // Sends the questions gathered since the last call, as far as the store has threads free.
    void ask_gathered_questions();

    // Readable when checks, commits, answers of the store or changes wait to be taken; -1
    // stands for one that needs no watching.
    std::array<int, 4> notify_fds() const;
    // Whether outcomes wait to be taken though no notify_fds() may be readable: those of the
    // checks that a newer one took the place of.
    bool has_answers() const { return room.has_answers(); }
    // The outcomes that are ready, by ticket, in the loop's turn at `now`.
    Answered take_answers(Clock::time_point now);
    // While the database does not answer: the outcomes of the requests that have waited
    // longer than its patience (DATABASE_PATIENCE, or more for a slow database), by ticket.
    Answered expire(Clock::time_point now);
    // Whether requests wait for the store; the caller then calls expire() and
    // notice_outside_changes() every few tenths of a second.
    bool waiting() const { return !room.empty(); }
    // When the loop must turn for work that waits for its time (a sync of the change feed),
    // if any.
    std::optional<Clock::time_point> wake_at() const { return reads.wake_at(); }
    bool database_answers(Clock::time_point now) const { return health.answers(now); }
    // What the load balancer's agent is told: whether the database answers, as it has for a
    // while at `now`.
    bool agent_says_up(Clock::time_point now)
    {
        health.follow(now);
        return health.agent_up();
    }

private:
    using Known = AccountBook::Known;

    // A request whose password is being checked against `password_hash`.
    struct Check
    {
        Waiter waiter;
        QByteArray password_hash;
        // 0 when the username is unknown: the password is then checked against the decoy,
        // so that an unknown user takes as long to refuse as a wrong password.
        qint64 account_id = 0;
        quint64 accounts_generation = 0;
        CredentialCache::Digest digest{};
    };

    Outcome proceed(Waiter waiter, bool accounts_read);
    Outcome check_password(Waiter waiter, const Known* user, const CredentialCache::Digest& digest);
    // `new_hash`, when not empty, is the password hashed again at the server's cost, which
    // replaces the stored hash if that is still the one checked.
    Outcome checked(Check check, bool password_valid, const QByteArray& new_hash);
    Outcome perform(Waiter waiter, const Known& user, bool accounts_read);
    Outcome fetch(Waiter waiter, const Known& user, const Known& peer);
    Outcome send(const Request& request, const Known& user, const Known& recipient);
    // The answer to `username`'s send once its message is stored, or was not for want of room
    // (`no_room` says whose), or once storing it failed with `failure`, a DatabaseError.
    Outcome stored(const QString& username, NoRoom no_room, const std::exception_ptr& failure);
    Outcome wait(Waiter waiter, Stage stage);
    Outcome go_on(Waiter waiter, bool answered);
    Outcome store_new_hash(Waiter waiter, const Known& user, const QByteArray& checked_hash,
                           const QByteArray& new_hash);
    void ask_for_accounts();
    // Asks the accounts question for the requests that wait for it, unless one is out.
    void ask_for_awaited_accounts();
    void take_checks();
    void take_stored_messages();
    // What the accounts just read say: the cost of the decoy, and the addresses their users
    // logged in from.
    void take_accounts();
    // Keeps `client` in the store as an address `user` logs in from, unless it is one.
    void mark_owner(const Known& user, const ClientAddress& client);

    StoreQuestions& questions;
    PasswordVerifier& verifier;
    MessageWriter& writer;
    const Clock::duration request_time;
    DatabaseHealth health;
    AccountBook accounts;
    LoginThrottle throttle;
    WaitingRoom room;
    ConversationReads reads;
    // The checks and the sends under way, by ticket.
    std::unordered_map<quint64, Check> checking;
    std::unordered_map<quint64, QString> storing;
    // The owner marks asked of the store since the accounts were last read.
    QSet<QByteArray> marks_asked;
    // The time of the loop's turn that the current call belongs to.
    Clock::time_point now;
};
