// SPDX-License-Identifier: MIT

// How a request waits for the store.
//
// A request that needs the store's answer gets a ticket and waits in the WaitingRoom at one
// stage, in that stage's list:
//
//   Stage         its list                  the question that takes the list along
//   Accounts      the accounts'             ask_for_accounts(), on the lookout's lane
//   Peer          the accounts'             the same
//   Changes       the changes'              ConversationReads::ask_gathered_questions(), which
//                                           asks the change feed for a sync
//   Conversation  its conversation's        ConversationReads::ask_gathered_questions()
//   Cursor        the cursors'              the same
//   Rehash        none                      its own, asked at once by store_new_hash()
//
// A state change is a move between lists: wait() is the one way into a stage, and once the
// answer of a stage has come, go_on() is the one way on (a fetch's answer is its reply, which
// ConversationReads writes itself). The waiter keeps the time its request came from stage to
// stage. Outcomes leave by one door, WaitingRoom::answer(), and reach the network side through
// take_answers(); expire() refuses, through go_on(), the waiters that wait too long for a
// database that does not answer.
//
// A password check and a message's commit wait outside the room, under tickets of the same
// numbering: in `checking` until the verifier's result, in `storing` until the writer's.
//
// One more step is: a Stage; its list in WaitingRoom::file(); the question that takes the list
// along, whose `done` takes each waiter out with WaitingRoom::take() (none when it was answered
// meanwhile); and its case in go_on(), for the answer and for a database that does not answer.

#include "server/service/chat_service.h"

#include "server/auth/password_verifier.h"
#include "server/service/conversation_cursor.h"
#include "server/service/request_log.h"
#include "server/store/message_writer.h"
#include "server/store/store_questions.h"

#include <QDateTime>

#include <memory>
#include <optional>
#include <variant>

namespace {

const QByteArray& ok_line()
{
    static const QByteArray line = "{\"ok\": true}\n";
    return line;
}

AccountBook read_accounts(Store& store, HashCost cost, RequestLog& log)
{
    // The count first: accounts changed meanwhile are read again.
    const qint64 version = store.accounts_version();
    return AccountBook(store.accounts(), version, cost, log);
}

// The accounts question: whether they changed since `known_version`, and if so all of them.
struct AccountsRead
{
    qint64 known_version = -1;
    ChatService::Clock::time_point asked_at;
    qint64 version = -1;
    std::optional<QList<Account>> accounts;

    void run(Store& store)
    {
        version = store.accounts_version();
        if (version != known_version)
            accounts = store.accounts();
    }
};

} // namespace

ChatService::ChatService(Store& store, StoreQuestions& questions, ChangeFeed& feed,
                         PasswordVerifier& verifier, MessageWriter& writer, RequestLog& log,
                         Clock::duration request_time, HashCost cost)
    : questions(questions)
    , verifier(verifier)
    , writer(writer)
    , request_time(request_time)
    // While the server starts, it may wait for the database.
    , health(log, Clock::now())
    , accounts(read_accounts(store, cost, log))
    , reads(store.cursor_key(ConversationCursor::fresh_key()), questions, feed, room, accounts)
    , now(Clock::now())
{
    take_accounts();
}

Outcome ChatService::handle(QByteArrayView line, const ClientAddress& client,
                            Clock::time_point turn)
{
    now = turn;
    ParsedRequest parsed = parse_request(line);
    if (parsed.refusal)
        return refused(parsed.request, *parsed.refusal);
    Waiter waiter;
    waiter.request = std::move(parsed.request);
    waiter.client = client;
    waiter.since = Clock::now();
    return proceed(std::move(waiter), false);
}

Outcome ChatService::proceed(Waiter waiter, bool accounts_read)
{
    const Request& request = waiter.request;
    const Known* user = accounts.find(request.username);
    // A name not known yet may belong to an account added since the accounts were read, and
    // a password may have changed since a quiet server last read them. A database that does
    // not answer leaves the accounts as they are.
    if (!accounts_read) {
        const Clock::time_point at = Clock::now();
        if (!user || (health.accounts_stale(at) && health.answers(at)))
            return wait(std::move(waiter), Stage::Accounts);
    }
    const CredentialCache::Digest digest = accounts.digest(request.username, request.password);
    if (user && accounts.holds(*user, digest))
        return perform(std::move(waiter), *user, accounts_read);
    return check_password(std::move(waiter), user, digest);
}

Outcome ChatService::check_password(Waiter waiter, const Known* user,
                                    const CredentialCache::Digest& digest)
{
    if (!throttle.allows(waiter.request.username, waiter.client, now))
        return refused(waiter.request, Refusal::TooManyFailures);
    const quint64 ticket = room.new_ticket();
    Check check{std::move(waiter), user ? user->account.password_hash : verifier.decoy(),
                user ? user->account.id : 0, accounts.generation(), digest};
    const Request& request = check.waiter.request;
    PasswordVerifier::Job job{ticket,
                              check.waiter.client,
                              request.username,
                              check.password_hash,
                              request.password.toUtf8(),
                              user != nullptr,
                              throttle.trusts(request.username, check.waiter.client)};
    switch (verifier.submit(std::move(job))) {
    case PasswordVerifier::Admission::Accepted:
        break;
    case PasswordVerifier::Admission::TooManyAtOnce:
        return refused(request, Refusal::TooManyChecks);
    case PasswordVerifier::Admission::Busy:
        return refused(request, Refusal::Busy);
    }
    Outcome outcome = next_step(request, Ticket{ticket, Wait::Check});
    checking.emplace(ticket, std::move(check));
    // The checks whose places the new one took: their clients are told that the server is busy.
    for (const quint64 dropped : verifier.take_dropped()) {
        auto waiting = checking.extract(dropped);
        if (!waiting.empty())
            room.answer(dropped, refused(waiting.mapped().waiter.request, Refusal::Busy));
    }
    return outcome;
}

Outcome ChatService::checked(Check check, bool password_valid, const QByteArray& new_hash)
{
    const Known* user =
        password_valid
            ? accounts.passed(check.account_id, check.accounts_generation, check.password_hash)
            : nullptr;
    if (!user)
        return refused(check.waiter.request, Refusal::BadCredentials);
    accounts.remember(*user, check.digest);
    // From here on it is served as a request that has just come.
    Waiter waiter = std::move(check.waiter);
    waiter.since = Clock::now();
    if (!new_hash.isEmpty())
        return store_new_hash(std::move(waiter), *user, check.password_hash, new_hash);
    return perform(std::move(waiter), *user, false);
}

Outcome ChatService::refuse(Refusal refusal)
{
    return refused(Request(), refusal);
}

void ChatService::forget(quint64 ticket)
{
    if (auto waiting = checking.extract(ticket); !waiting.empty())
        verifier.cancel(ticket, waiting.mapped().waiter.client);
    // A message is stored all the same, and a reply built: it goes into the cache.
    storing.erase(ticket);
}

Outcome ChatService::stored(const QString& username, NoRoom no_room,
                            const std::exception_ptr& failure)
{
    Request request;
    request.action = Action::Send;
    request.username = username;
    switch (no_room) {
    case NoRoom::Sender:
        return refused(request, Refusal::NoRoom);
    case NoRoom::Conversation:
        return refused(request, Refusal::ConversationFull);
    case NoRoom::None:
        break;
    }
    if (!failure)
        return answered(request, ok_line());
    health.note(failure);
    return refused_after(request, failure);
}

Outcome ChatService::perform(Waiter waiter, const Known& user, bool accounts_read)
{
    const Request& request = waiter.request;
    if (request.action == Action::Ping)
        return answered(request, ok_line());
    if (request.action != Action::Fetch && request.action != Action::Send)
        return refused(request, Refusal::UnknownAction);

    const Known* peer = accounts.find(request.counterpart);
    if (!peer && !accounts_read) {
        waiter.user_id = user.account.id;
        return wait(std::move(waiter), Stage::Peer);
    }
    if (request.action == Action::Fetch) {
        if (!peer)
            return refused(request, Refusal::UnknownPeer);
        return fetch(std::move(waiter), user, *peer);
    }
    if (!peer)
        return refused(request, Refusal::UnknownRecipient);
    return send(request, user, *peer);
}

Outcome ChatService::fetch(Waiter waiter, const Known& user, const Known& peer)
{
    if (!health.answers(Clock::now()))
        return refused(waiter.request, Refusal::DatabaseUnavailable);
    waiter.user_id = user.account.id;
    waiter.peer_id = peer.account.id;
    std::variant<Outcome, Stage> next = reads.fetch(waiter);
    if (Outcome* const outcome = std::get_if<Outcome>(&next))
        return std::move(*outcome);
    return wait(std::move(waiter), std::get<Stage>(next));
}

Outcome ChatService::send(const Request& request, const Known& user, const Known& recipient)
{
    // Told at once rather than after waiting for a database that is known not to answer.
    if (!health.answers(Clock::now()))
        return refused(request, Refusal::DatabaseUnavailable);
    QByteArray text = request.text.toUtf8();
    const MessageCost cost = message_cost(user.json_username, recipient.json_username, text);
    const quint64 ticket = room.new_ticket();
    // The writer has as long as a client has for its request.
    writer.submit({ticket, user.account.id, recipient.account.id, std::move(text), request.send_key,
                   cost, now + request_time});
    storing.emplace(ticket, request.username);
    return next_step(request, Ticket{ticket, Wait::Store});
}

Outcome ChatService::wait(Waiter waiter, Stage stage)
{
    const Request request = waiter.request;
    const quint64 ticket = room.enter(std::move(waiter), stage);
    ask_for_awaited_accounts();
    return next_step(request, Ticket{ticket, Wait::Questions});
}

Outcome ChatService::go_on(Waiter waiter, bool answered)
{
    // Without the database's answer, what needs no database goes on with the accounts as they
    // are: a known user whose password has passed may still ping.
    const Known* user = accounts.find(waiter.request.username);
    switch (waiter.stage) {
    case Stage::Accounts:
        if (answered || user)
            return proceed(std::move(waiter), true);
        break;
    case Stage::Peer:
        if (answered) {
            user = accounts.find(waiter.user_id);
            return user ? perform(std::move(waiter), *user, true)
                        : proceed(std::move(waiter), true);
        }
        break;
    case Stage::Rehash:
        // The request goes on whether or not the new hash was stored: its password passed.
        if (answered) {
            user = accounts.find(waiter.user_id);
            return user ? perform(std::move(waiter), *user, false)
                        : proceed(std::move(waiter), false);
        }
        if (user)
            return perform(std::move(waiter), *user, true);
        break;
    case Stage::Changes:
    case Stage::Conversation:
    case Stage::Cursor:
        break;
    }
    return refused(waiter.request, Refusal::DatabaseUnavailable);
}

void ChatService::notice_outside_changes()
{
    if (!health.lookout_out())
        ask_for_accounts();
}

void ChatService::ask_for_awaited_accounts()
{
    // The accounts question out may have been answered before these requests came: they wait
    // for the next.
    if (room.waits_for_accounts() && !health.lookout_out())
        ask_for_accounts();
}

void ChatService::ask_for_accounts()
{
    auto read = std::make_shared<AccountsRead>();
    read->known_version = accounts.version();
    read->asked_at = Clock::now();
    health.lookout_asked(read->asked_at);
    questions.submit(
        [read](Store& store) { read->run(store); },
        [this, read, tickets = room.take_for_accounts()](const std::exception_ptr& failure) {
            if (failure) {
                health.lookout_failed();
            } else {
                health.lookout_answered(read->asked_at, Clock::now());
                if (read->accounts) {
                    accounts.load(std::move(*read->accounts), read->version);
                    take_accounts();
                }
            }
            for (const quint64 ticket : tickets) {
                std::optional<Waiter> waiter = room.take(ticket);
                if (!waiter)
                    continue;
                room.answer(ticket, failure ? refused_after(waiter->request, failure)
                                            : go_on(std::move(*waiter), true));
            }
            if (room.waits_for_accounts())
                ask_for_accounts();
        },
        StoreQuestions::Lane::Lookout);
}

void ChatService::ask_gathered_questions()
{
    reads.ask_gathered_questions(Clock::now());
    // A fetch whose accounts are gone waits for them again.
    ask_for_awaited_accounts();
}

std::array<int, 4> ChatService::notify_fds() const
{
    return {verifier.notify_fd(), writer.notify_fd(), questions.notify_fd(), reads.changes_fd()};
}

Answered ChatService::take_answers(Clock::time_point turn)
{
    now = turn;
    take_checks();
    take_stored_messages();
    for (StoreQuestions::Answer& answer : questions.take_answers()) {
        if (!answer.failure)
            health.heard_from(turn);
        health.take_failure(answer.failure);
        answer.done(answer.failure);
    }
    if (reads.take_changes())
        health.heard_from(turn);
    if (reads.take_unknown_sender())
        notice_outside_changes();
    return room.take_answered();
}

void ChatService::take_checks()
{
    for (PasswordVerifier::Result& result : verifier.take_results()) {
        // A guess counts even when its client has gone.
        if (result.valid) {
            throttle.passed(result.username, result.client);
            if (const Known* user = accounts.find(result.username))
                mark_owner(*user, result.client);
        } else
            throttle.failed(result.username, result.client, now);
        if (auto waiting = checking.extract(result.ticket); !waiting.empty())
            room.answer(result.ticket,
                        checked(std::move(waiting.mapped()), result.valid, result.new_hash));
    }
}

void ChatService::take_accounts()
{
    verifier.match_decoy_to(accounts.dearest_hash());
    marks_asked.clear();
    for (const auto& user : accounts.all()) {
        for (const QByteArray& key : user->account.owner_addresses) {
            if (const std::optional<ClientAddress> client = ClientAddress::from_key(key))
                throttle.owned(user->account.username, *client);
        }
    }
}

void ChatService::mark_owner(const Known& user, const ClientAddress& client)
{
    const QByteArray key = client.key();
    const QByteArray asked = QByteArray::number(user.account.id) + ' ' + key;
    if (user.account.owner_addresses.contains(key) || marks_asked.contains(asked))
        return;
    marks_asked.insert(asked);
    const qint64 account_id = user.account.id;
    const qint64 at_ms = QDateTime::currentMSecsSinceEpoch();
    // Nobody waits for it; a mark that is not stored is asked again at the next login.
    questions.submit([account_id, key,
                      at_ms](Store& store) { store.mark_owner_address(account_id, key, at_ms); },
                     [this, asked](const std::exception_ptr& failure) {
                         if (failure)
                             marks_asked.remove(asked);
                         notice_outside_changes();
                     });
}

void ChatService::take_stored_messages()
{
    for (const MessageWriter::Result& result : writer.take_results()) {
        if (!result.failure)
            health.heard_from(now);
        if (auto waiting = storing.extract(result.ticket); !waiting.empty())
            room.answer(result.ticket, stored(waiting.mapped(), result.no_room, result.failure));
    }
}

Answered ChatService::expire(Clock::time_point turn)
{
    now = turn;
    room.forget_answered_arrivals();
    reads.expire(turn);
    health.follow(now);
    // A question may rightly take longer, for a long conversation on a busy database; as long
    // as the database answers, the connection's own deadline bounds the wait.
    if (health.answers(now))
        return {};
    health.say_unreachable();
    Answered outcomes;
    for (auto& [ticket, waiter] : room.take_overdue(now, health.patience()))
        outcomes.emplace_back(ticket, go_on(std::move(waiter), false));
    return outcomes;
}

Outcome ChatService::store_new_hash(Waiter waiter, const Known& user,
                                    const QByteArray& checked_hash, const QByteArray& new_hash)
{
    accounts.rehashed_here(user, new_hash);
    const QString username = user.account.username;
    waiter.user_id = user.account.id;
    Outcome outcome = wait(std::move(waiter), Stage::Rehash);
    const quint64 ticket = std::get<Ticket>(outcome.next).number;
    questions.submit(
        [username, checked_hash, new_hash](Store& store) {
            // A password changed meanwhile by another process is kept, never overwritten.
            store.in_transaction([&] {
                const std::optional<Account> stored = store.find_account(username);
                if (stored && stored->password_hash == checked_hash)
                    store.set_password_hash(username, new_hash);
            });
        },
        [this, ticket](const std::exception_ptr&) {
            if (std::optional<Waiter> waiter = room.take(ticket))
                room.answer(ticket, go_on(std::move(*waiter), true));
            notice_outside_changes();
        });
    return outcome;
}
