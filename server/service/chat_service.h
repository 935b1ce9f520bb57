// SPDX-License-Identifier: MIT

#pragma once

#include "server/auth/password_hash.h"
#include "server/service/account_book.h"
#include "server/service/conversation_reads.h"
#include "server/service/database_health.h"
#include "server/service/outcome.h"
#include "server/service/waiting_room.h"
#include "server/store/store.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <exception>

class RequestLog;
class StoreQuestions;

// What the server does with a request line, apart from the network: checks the credentials,
// answers ping, fetch and send. Other processes may write to the same store (the management
// commands, more servers): every fetch reads the messages stored since its cached line, and
// the accounts are read again when the store says that they changed. Nothing here waits for
// the database or a hash: a password that has not passed before is handed back as a
// PasswordCheck, to be checked elsewhere and given to resume(); a send's message is handed back
// as a NewMessage, to be stored elsewhere and answered with stored(); a request that needs the
// store's answer gets a StoreTicket, and take_answers() or expire() gives its outcome.
// The units it uses:
//   AccountBook        the accounts, and which passwords passed before;
//   DatabaseHealth     whether the database answers, how fresh the accounts are, the log's
//                      lines about the database;
//   WaitingRoom        the requests that wait for the store, by ticket and by stage;
//   ConversationReads  the fetches: cached lines, cursors, batched reads, replies.
class ChatService
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds DATABASE_PATIENCE =
        DatabaseHealth::DATABASE_PATIENCE;

    // Reads the accounts and the cursor key from `store` while the server starts; every later
    // question goes to `questions`. Unknown usernames are checked against `decoy_hash`; `cost`
    // is the server's hash cost, against which the accounts' hashes are counted in the log.
    ChatService(Store& store, StoreQuestions& questions, RequestLog& log, QByteArray decoy_hash,
                HashCost cost);
    ChatService(const ChatService&) = delete;
    ChatService& operator=(const ChatService&) = delete;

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
    // Sends the questions gathered since the last call, as far as the store has threads free.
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
    bool waiting() const { return !room.empty(); }
    bool database_answers(Clock::time_point now) const { return health.answers(now); }

private:
    using Known = AccountBook::Known;

    Outcome proceed(Waiter waiter, bool accounts_read);
    Outcome perform(Waiter waiter, const Known& user, bool accounts_read);
    Outcome fetch(Waiter waiter, const Known& user, const Known& peer);
    Outcome send(const Request& request, const Known& user, const Known& recipient);
    Outcome wait(Waiter waiter, Stage stage);
    Outcome go_on(Waiter waiter, bool answered);
    Outcome store_new_hash(Waiter waiter, const Known& user, const QByteArray& checked_hash,
                           const QByteArray& new_hash);
    void ask_for_accounts();

    StoreQuestions& questions;
    const QByteArray decoy_hash;
    DatabaseHealth health;
    AccountBook accounts;
    WaitingRoom room;
    ConversationReads reads;
};
