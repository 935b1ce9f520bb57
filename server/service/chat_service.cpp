// SPDX-License-Identifier: MIT

#include "server/service/chat_service.h"

#include "common/json_line.h"
#include "common/utf8.h"
#include "server/service/request_log.h"
#include "server/service/timestamp.h"
#include "server/store/database_unavailable.h"
#include "server/store/store_reader.h"

#include <sodium.h>

#include <algorithm>

namespace {

// Beyond this, the least recently read conversations leave the cache.
constexpr qsizetype CONVERSATION_CACHE_BYTES = 256 * 1024 * 1024;
// The most new messages an incremental reply holds; with more, the full reply serves as well.
constexpr qint64 MOST_SINCE_CURSOR = 500;
// Messages read in one question while a conversation's whole line is built on a reader.
constexpr qint64 MESSAGES_PER_PAGE = 2000;
// How old the accounts may be when a request is served from them, beyond the database's round
// trips, so that a changed password takes effect within a tenth of a second of a nearby
// database: a busy server asks twice as often, a quiet one at its next request, before
// serving it.
constexpr std::chrono::milliseconds ACCOUNTS_FRESHNESS{100};
// The most conversations read in one question.
constexpr size_t READS_PER_BATCH = 256;

const QByteArray& ok_line()
{
    static const QByteArray line = "{\"ok\": true}\n";
    return line;
}

constexpr QByteArrayView OK = "ok";

ChatService::Outcome answered(const Request& request, QByteArray response)
{
    ChatService::Outcome outcome;
    outcome.next = ChatService::Reply{std::move(response)};
    outcome.action = request.action;
    outcome.username = request.username;
    outcome.result = OK;
    return outcome;
}

ChatService::Outcome refused(const Request& request, Refusal refusal)
{
    ChatService::Outcome outcome;
    outcome.next = ChatService::Reply{refusal_line(refusal)};
    outcome.action = request.action;
    outcome.username = request.username;
    outcome.result = refusal_text(refusal);
    return outcome;
}

// A hash that no password is known to match, made fresh for each run.
QByteArray make_decoy_hash(HashCost cost)
{
    unsigned char secret[32];
    randombytes_buf(secret, sizeof secret);
    return hash_password(QByteArrayView(reinterpret_cast<const char*>(secret), sizeof secret),
                         cost);
}

// Where the messages member begins in a full line: after the cursor's closing quote.
constexpr qsizetype MESSAGES_AT =
    ConversationCache::HEAD.size() + ConversationCursor::TEXT_SIZE + 1;
// What comes between a full line's cursor and its first record, and after its last.
constexpr QByteArrayView RECORDS_START = "\", \"messages\": [";
constexpr QByteArrayView LINE_END = "]}\n";
// Where the records begin in a full line.
constexpr qsizetype RECORDS_AT =
    ConversationCache::HEAD.size() + ConversationCursor::TEXT_SIZE + RECORDS_START.size();

void append_record(QByteArray& out, QByteArrayView sender_json, QByteArrayView recipient_json,
                   const StoredMessage& stored)
{
    out.append("{\"sender\": ").append(sender_json);
    out.append(", \"recipient\": ").append(recipient_json);
    out.append(", \"text\": ");
    append_json_string(out, decode_utf8(stored.text));
    out.append(", \"timestamp\": \"");
    append_message_time(out, stored.sent_at_ms);
    out.append("\"}");
}

} // namespace

// The questions of one turn's fetches, answered on a reader's thread: the messages of each
// conversation after a place, as the records of a reply, and the message counts of the users
// that sent cursors. The loop does not touch it while it is out.
struct ChatService::ReadBatch
{
    struct Read
    {
        ConversationCache::Key key;
        // For a fetch's cursor, its ticket; 0 for a read of the conversation's line.
        quint64 cursor_ticket = 0;
        // For a read of the line, the fetches that wait for it.
        std::vector<quint64> tickets;
        qint64 user_id = 0;
        qint64 peer_id = 0;
        QByteArray user_json;
        QByteArray peer_json;
        qint64 after_id = 0;
        // When set, the message `after_id` must still have this time (see vouched).
        std::optional<qint64> after_time;
        // 0 for every message there is.
        qint64 max_count = 0;

        // A conversation's whole line, cursor and all, rather than its records alone.
        bool whole_line() const { return cursor_ticket == 0 && after_id == 0; }

        // The answer.
        bool vouched = true;
        // The records, or the whole line.
        QByteArray records;
        // Where each record begins in `records`, by message id, when they extend a line.
        std::vector<std::pair<qint64, qsizetype>> starts;
        qint64 count = 0;
        ConversationCursor::Position newest;
    };
    // Signs the cursors of whole lines; it only reads its key.
    const ConversationCursor* cursors = nullptr;
    std::vector<Read> reads;
    std::vector<qint64> counts_for;
    std::unordered_map<qint64, std::vector<std::pair<qint64, qint64>>> counts;

    void run(Store& store)
    {
        std::vector<ConversationRead> questions;
        for (Read& read : reads) {
            // A long line is written here, off the event loop, where it will be kept.
            if (read.whole_line()) {
                read.records = ConversationCache::HEAD.toByteArray();
                read.records.append(ConversationCursor::TEXT_SIZE, '-').append(RECORDS_START);
            }
            // A cursor's own message comes first, to show that it is still there.
            const qint64 from = read.after_time ? read.after_id - 1 : read.after_id;
            const qint64 most = read.max_count > 0 ? read.max_count : MESSAGES_PER_PAGE;
            questions.push_back(
                {read.key.first, read.key.second, from, read.after_time ? most + 1 : most});
        }
        std::vector<qint64> rows(reads.size(), 0);
        store.read_conversations(questions, [&](size_t index, const StoredMessage& stored) {
            ++rows[index];
            take(reads[index], stored, rows[index] == 1);
        });
        for (size_t index = 0; index < reads.size(); ++index) {
            Read& read = reads[index];
            if (read.after_time && rows[index] == 0)
                read.vouched = false;
            // A whole line reads on, a page a question, until the end.
            qint64 page = rows[index];
            while (read.max_count == 0 && page == MESSAGES_PER_PAGE) {
                page = 0;
                store.read_conversation(read.key.first, read.key.second, read.newest.last_id,
                                        MESSAGES_PER_PAGE, [&](const StoredMessage& stored) {
                                            ++page;
                                            take(read, stored, false);
                                        });
            }
        }
        for (Read& read : reads) {
            if (read.whole_line()) {
                read.records.replace(ConversationCache::HEAD.size(), ConversationCursor::TEXT_SIZE,
                                     cursors->write(read.key, read.newest));
                read.records.append(LINE_END);
            }
        }
        if (!counts_for.empty()) {
            store.read_message_counts_of(counts_for,
                                         [&](qint64 recipient, qint64 sender, qint64 count) {
                                             counts[recipient].emplace_back(sender, count);
                                         });
        }
    }

    static void take(Read& read, const StoredMessage& stored, bool first)
    {
        if (read.after_time && first) {
            read.vouched = stored.id == read.after_id && stored.sent_at_ms == *read.after_time;
            if (stored.id == read.after_id)
                return;
        }
        if (!read.vouched)
            return;
        if (read.count++ > 0)
            read.records.append(", ");
        if (!read.whole_line())
            read.starts.emplace_back(stored.id, read.records.size());
        const auto json = [&](qint64 id) -> const QByteArray& {
            return id == read.user_id ? read.user_json : read.peer_json;
        };
        append_record(read.records, json(stored.sender_id), json(stored.recipient_id), stored);
        read.newest = {stored.id, stored.sent_at_ms};
    }
};

// The accounts question: whether they changed since `known_version`, and if so all of them.
struct ChatService::AccountsRead
{
    qint64 known_version = -1;
    Clock::time_point asked_at;
    qint64 version = -1;
    std::optional<QList<Account>> accounts;

    void run(Store& store)
    {
        version = store.accounts_version();
        if (version != known_version)
            accounts = store.accounts();
    }
};

ChatService::ChatService(Store& store, StoreReader& reader, RequestLog& log, HashCost decoy_cost)
    : reader(reader)
    , log(log)
    , decoy_hash(make_decoy_hash(decoy_cost))
    , conversations(CONVERSATION_CACHE_BYTES)
    , cursors(store.cursor_key(ConversationCursor::fresh_key()))
{
    // While the server starts, it may wait for the database.
    accounts_fresh_since = Clock::now();
    accounts_read_at = store.accounts_version();
    load_accounts(store.accounts());
    warn_of_other_costs(decoy_cost);
}

ChatService::~ChatService() = default;

ChatService::Outcome ChatService::handle(QByteArrayView line)
{
    ParsedRequest parsed = parse_request(line);
    if (parsed.refusal)
        return refused(parsed.request, *parsed.refusal);
    return proceed(parsed.request, false);
}

ChatService::Outcome ChatService::proceed(const Request& request, bool accounts_read)
{
    const KnownAccount* user = find(request.username);
    // A name not known yet may belong to an account added since the accounts were read, and
    // a password may have changed since a quiet server last read them. A database that does
    // not answer leaves the accounts as they are.
    if (!accounts_read) {
        const Clock::time_point now = Clock::now();
        // The lookout's round trips count twice: the answer in hand was asked one round trip
        // before it came, and the next comes a round trip after it is asked.
        const bool stale = now - accounts_fresh_since > ACCOUNTS_FRESHNESS + 2 * lookout_round_trip;
        if (!user || (stale && database_answers(now)))
            return wait(request, Stage::Accounts, Waiter());
    }
    const CredentialCache::Digest digest =
        credentials.digest(request.username.toUtf8(), request.password.toUtf8());
    if (user && credentials.holds(user->account.id, digest))
        return perform(request, *user, accounts_read);

    Outcome outcome;
    outcome.action = request.action;
    outcome.username = request.username;
    outcome.next = PasswordCheck{request, user ? user->account.password_hash : decoy_hash,
                                 user ? user->account.id : 0, accounts_version, digest};
    return outcome;
}

ChatService::Outcome ChatService::resume(PasswordCheck check, bool password_valid,
                                         const QByteArray& new_hash)
{
    const KnownAccount* user = nullptr;
    if (password_valid && check.account_id != 0) {
        // The accounts may have been reloaded during the check; the result still holds if the
        // account kept the hash it was checked against.
        const KnownAccount* found = by_id.value(check.account_id);
        if (found && (check.accounts_version == accounts_version ||
                      found->account.password_hash == check.password_hash)) {
            user = found;
        }
    }
    if (!user)
        return refused(check.request, Refusal::BadCredentials);
    credentials.remember(user->account.id, check.digest);
    if (!new_hash.isEmpty())
        return store_new_hash(check.request, *user, check.password_hash, new_hash);
    return perform(check.request, *user, false);
}

ChatService::Outcome ChatService::refuse(Refusal refusal)
{
    return refused(Request(), refusal);
}

ChatService::Outcome ChatService::stored(const QString& username, NoRoom no_room,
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
    return refused_for_database(request, failure);
}

ChatService::Outcome ChatService::perform(const Request& request, const KnownAccount& user,
                                          bool accounts_read)
{
    if (request.action == Action::Ping)
        return answered(request, ok_line());
    if (request.action != Action::Fetch && request.action != Action::Send)
        return refused(request, Refusal::UnknownAction);

    const KnownAccount* peer = find(request.counterpart);
    if (!peer && !accounts_read) {
        Waiter waiter;
        waiter.user_id = user.account.id;
        return wait(request, Stage::Peer, std::move(waiter));
    }
    if (request.action == Action::Fetch) {
        if (!peer)
            return refused(request, Refusal::UnknownPeer);
        return fetch(request, user, *peer);
    }
    if (!peer)
        return refused(request, Refusal::UnknownRecipient);
    return send(request, user, *peer);
}

ChatService::Outcome ChatService::fetch(const Request& request, const KnownAccount& user,
                                        const KnownAccount& peer)
{
    if (!database_answers(Clock::now()))
        return refused(request, Refusal::DatabaseUnavailable);
    const ConversationCache::Key key = ConversationCache::key(user.account.id, peer.account.id);
    Waiter waiter;
    waiter.user_id = user.account.id;
    waiter.peer_id = peer.account.id;
    if (!request.after)
        return wait(request, Stage::Conversation, std::move(waiter));

    const std::optional<ConversationCursor::Position> position =
        cursors.read(key, request.after->toLatin1());
    if (!position)
        return wait(request, Stage::Conversation, std::move(waiter));
    // A cursor at the end of the cached line, or at the start of the conversation, is
    // extended by what the conversation's next question brings.
    const ConversationCache::Line* cached = conversations.find(key);
    const qint64 cached_id = cached ? cached->last_id : 0;
    const bool at_cached_end = cached && cached->last_id == position->last_id &&
                               cached->last_sent_at_ms == position->last_sent_at_ms;
    if (at_cached_end || (position->last_id == 0 && cached_id == 0)) {
        waiter.from = position;
        return wait(request, Stage::Conversation, std::move(waiter));
    }
    waiter.from = position;
    return wait(request, Stage::Cursor, std::move(waiter));
}

ChatService::Outcome ChatService::send(const Request& request, const KnownAccount& user,
                                       const KnownAccount& recipient)
{
    // Told at once rather than after waiting for a database that is known not to answer.
    if (!database_answers(Clock::now()))
        return refused(request, Refusal::DatabaseUnavailable);
    Outcome outcome;
    outcome.action = request.action;
    outcome.username = request.username;
    QByteArray text = request.text.toUtf8();
    const MessageCost cost = message_cost(user.json_username, recipient.json_username, text);
    outcome.next =
        NewMessage{user.account.id, recipient.account.id, std::move(text), request.send_key, cost};
    return outcome;
}

ChatService::Outcome ChatService::wait(const Request& request, Stage stage, Waiter waiter)
{
    const quint64 ticket = ++last_ticket;
    waiter.request = request;
    waiter.stage = stage;
    // A request that waited for the accounts keeps the time it came.
    arrivals.emplace_back(resumed_since.value_or(Clock::now()), ticket);
    waiter.since = arrivals.back().first;
    const Waiter& waiting = waiters.emplace(ticket, std::move(waiter)).first->second;
    switch (stage) {
    case Stage::Accounts:
    case Stage::Peer:
        wait_for_accounts(ticket);
        break;
    case Stage::Conversation:
        wait_for_line(ticket, waiting);
        break;
    case Stage::Cursor:
        gathered_cursors.push_back(ticket);
        break;
    case Stage::Rehash:
        break;
    }
    Outcome outcome;
    outcome.action = request.action;
    outcome.username = request.username;
    outcome.next = BuildTicket{ticket};
    return outcome;
}

void ChatService::wait_for_line(quint64 ticket, const Waiter& waiter)
{
    // A question already out may have been read before this fetch came: it waits for the next.
    gathered[ConversationCache::key(waiter.user_id, waiter.peer_id)].push_back(ticket);
}

void ChatService::wait_for_accounts(quint64 ticket)
{
    // The question out may have been answered before this request came.
    accounts_next.push_back(ticket);
    if (!accounts_out)
        ask_for_accounts();
}

void ChatService::notice_outside_changes()
{
    if (!accounts_out)
        ask_for_accounts();
}

void ChatService::ask_for_accounts()
{
    accounts_out = true;
    accounts_asked = std::exchange(accounts_next, {});
    accounts_asked_at = Clock::now();
    auto read = std::make_shared<AccountsRead>();
    read->known_version = accounts_read_at;
    read->asked_at = accounts_asked_at;
    ask([read](Store& store) { read->run(store); },
        [this, read](const std::exception_ptr& failure) { take_accounts(*read, failure); },
        StoreReader::Lane::Lookout);
}

void ChatService::take_accounts(const AccountsRead& read, const std::exception_ptr& failure)
{
    accounts_out = false;
    // Only the lookout tells that the database answers again: a reader's answer may have been
    // asked long before.
    if (!failure) {
        database_unreachable = false;
        logged_failure.clear();
        if (said_unreachable) {
            said_unreachable = false;
            log.note("the database answers again");
        }
        accounts_fresh_since = read.asked_at;
        lookout_round_trip = Clock::now() - read.asked_at;
        if (read.accounts) {
            load_accounts(*read.accounts);
            accounts_read_at = read.version;
        }
    }
    for (const quint64 ticket : std::exchange(accounts_asked, {})) {
        const std::optional<Waiter> waiter = take_waiter(ticket, failure);
        if (!waiter)
            continue;
        const KnownAccount* user = by_id.value(waiter->user_id);
        resumed_since = waiter->since;
        answered_now.emplace_back(ticket, waiter->stage == Stage::Peer && user
                                              ? perform(waiter->request, *user, true)
                                              : proceed(waiter->request, true));
        resumed_since.reset();
    }
    if (!accounts_next.empty())
        ask_for_accounts();
}

void ChatService::ask_gathered_questions()
{
    while (batches_out < reader.threads() && (!gathered.empty() || !gathered_cursors.empty())) {
        auto batch = std::make_shared<ReadBatch>();
        batch->cursors = &cursors;
        std::vector<qint64> counts_for;
        // False when an account of the conversation has gone since the fetch came.
        const auto add = [&](const Waiter& waiter, quint64 cursor_ticket) {
            const KnownAccount* user = by_id.value(waiter.user_id);
            const KnownAccount* peer = by_id.value(waiter.peer_id);
            if (!user || !peer)
                return false;
            ReadBatch::Read read;
            read.key = ConversationCache::key(waiter.user_id, waiter.peer_id);
            read.cursor_ticket = cursor_ticket;
            read.user_id = waiter.user_id;
            read.peer_id = waiter.peer_id;
            read.user_json = user->json_username;
            read.peer_json = peer->json_username;
            batch->reads.push_back(std::move(read));
            if (waiter.request.after)
                counts_for.push_back(waiter.user_id);
            return true;
        };
        const auto refuse_gone = [&](quint64 ticket) {
            auto waiting = waiters.extract(ticket);
            answered_now.emplace_back(ticket,
                                      refused(waiting.mapped().request, Refusal::UnknownPeer));
        };
        while (!gathered_cursors.empty() && batch->reads.size() < READS_PER_BATCH) {
            const quint64 ticket = gathered_cursors.back();
            gathered_cursors.pop_back();
            const auto it = waiters.find(ticket);
            if (it == waiters.end())
                continue;
            if (!add(it->second, ticket)) {
                refuse_gone(ticket);
                continue;
            }
            ReadBatch::Read& read = batch->reads.back();
            read.after_id = it->second.from->last_id;
            if (read.after_id != 0)
                read.after_time = it->second.from->last_sent_at_ms;
            read.max_count = MOST_SINCE_CURSOR;
        }
        while (!gathered.empty() && batch->reads.size() < READS_PER_BATCH) {
            auto fetches = gathered.extract(gathered.begin());
            std::vector<quint64> asked;
            for (const quint64 ticket : fetches.mapped()) {
                const auto it = waiters.find(ticket);
                if (it == waiters.end())
                    continue;
                if (asked.empty() && !add(it->second, 0)) {
                    refuse_gone(ticket);
                    continue;
                }
                if (!asked.empty() && it->second.request.after)
                    counts_for.push_back(it->second.user_id);
                asked.push_back(ticket);
            }
            // Every fetch that waited may have been answered already.
            if (asked.empty())
                continue;
            const ConversationCache::Line* cached = conversations.find(fetches.key());
            batch->reads.back().after_id = cached ? cached->last_id : 0;
            batch->reads.back().tickets = std::move(asked);
        }
        if (batch->reads.empty())
            break;
        std::sort(counts_for.begin(), counts_for.end());
        counts_for.erase(std::unique(counts_for.begin(), counts_for.end()), counts_for.end());
        batch->counts_for = std::move(counts_for);
        ++batches_out;
        ask([batch](Store& store) { batch->run(store); },
            [this, batch](const std::exception_ptr& failure) { take_batch(*batch, failure); });
    }
}

void ChatService::ask(std::function<void(Store&)> question, Continuation then,
                      StoreReader::Lane lane)
{
    const quint64 ticket = ++last_question;
    questions.emplace(ticket, std::move(then));
    reader.submit(ticket, std::move(question), lane);
}

int ChatService::notify_fd() const
{
    return reader.notify_fd();
}

ChatService::Answered ChatService::take_answers()
{
    for (const StoreReader::Answer& answer : reader.take_answers()) {
        auto question = questions.extract(answer.ticket);
        if (question.empty())
            continue;
        if (answer.failure) {
            try {
                std::rethrow_exception(answer.failure);
            } catch (const DatabaseUnavailable& error) {
                note(error);
                database_unreachable = true;
            } catch (const DatabaseError& error) {
                note(error);
            }
        }
        question.mapped()(answer.failure);
    }
    return std::exchange(answered_now, {});
}

void ChatService::take_batch(ReadBatch& batch, const std::exception_ptr& failure)
{
    --batches_out;
    for (ReadBatch::Read& read : batch.reads) {
        if (read.cursor_ticket != 0) {
            std::optional<Waiter> waiter = take_waiter(read.cursor_ticket, failure);
            if (!waiter)
                continue;
            if (read.vouched && read.count < MOST_SINCE_CURSOR) {
                answered_now.emplace_back(
                    read.cursor_ticket,
                    conversation_reply(*waiter, {}, read.records, read.count, read.newest, batch));
            } else {
                // The cursor no longer holds, or so much came since that the full reply
                // serves as well: the fetch waits for its conversation's line.
                waiter->from.reset();
                waiter->stage = Stage::Conversation;
                const Waiter& placed =
                    waiters.emplace(read.cursor_ticket, std::move(*waiter)).first->second;
                wait_for_line(read.cursor_ticket, placed);
            }
            continue;
        }

        // Questions of one conversation may be out at once and come back in any order: the
        // cached line takes what it lacks of each answer, and an answer that the line has
        // gone beyond leaves it as it is.
        const ConversationCache::Line* cached = conversations.find(read.key);
        QByteArrayView records = read.records;
        if (!failure) {
            if (read.whole_line()) {
                if (!cached || cached->last_id <= read.newest.last_id) {
                    ConversationCache::Line line;
                    line.line = std::move(read.records);
                    line.count = read.count;
                    line.last_id = read.newest.last_id;
                    line.last_sent_at_ms = read.newest.last_sent_at_ms;
                    conversations.insert(read.key, std::move(line));
                    cached = conversations.find(read.key);
                    records = cached->line;
                }
                // The records within the whole line.
                records = records.sliced(RECORDS_AT, records.size() - RECORDS_AT - LINE_END.size());
            } else if (cached && cached->last_id >= read.after_id) {
                const auto newer = std::find_if(read.starts.begin(), read.starts.end(),
                                                [&](const std::pair<qint64, qsizetype>& start) {
                                                    return start.first > cached->last_id;
                                                });
                if (newer != read.starts.end()) {
                    conversations.append(
                        read.key, QByteArrayView(read.records).sliced(newer->second),
                        read.starts.end() - newer, read.newest.last_id, read.newest.last_sent_at_ms,
                        cursors.write(read.key, read.newest));
                    cached = conversations.find(read.key);
                }
            } else {
                // The line left the cache while its question was out: it is read afresh.
                for (const quint64 ticket : read.tickets) {
                    if (const auto it = waiters.find(ticket); it != waiters.end())
                        wait_for_line(ticket, it->second);
                }
                continue;
            }
        }
        for (const quint64 ticket : read.tickets) {
            const std::optional<Waiter> waiter = take_waiter(ticket, failure);
            if (!waiter)
                continue;
            // The new messages extend a cursor at the place this question read from; other
            // fetches get the cached line, which holds at least what this question read.
            const bool extends = waiter->from && waiter->from->last_id == read.after_id &&
                                 read.count < MOST_SINCE_CURSOR;
            answered_now.emplace_back(
                ticket,
                extends ? conversation_reply(*waiter, {}, records, read.count,
                                             read.count > 0 ? read.newest : *waiter->from, batch)
                        : conversation_reply(*waiter, cached->line, {}, 0, {}, batch));
        }
    }
}

ChatService::Outcome ChatService::conversation_reply(const Waiter& waiter, const QByteArray& line,
                                                     QByteArrayView records, qint64 count,
                                                     ConversationCursor::Position newest,
                                                     const ReadBatch& batch)
{
    const Request& request = waiter.request;
    if (!line.isNull() && !request.after)
        return answered(request, line);
    const QByteArray counts = activity(waiter.user_id, waiter.peer_id, batch);
    QByteArray reply;
    if (!line.isNull()) {
        reply.reserve(line.size() + counts.size() + 16);
        reply.append(QByteArrayView(line).first(MESSAGES_AT));
        reply.append(", \"activity\": ").append(counts);
        reply.append(QByteArrayView(line).sliced(MESSAGES_AT));
        return answered(request, std::move(reply));
    }
    const QByteArray after = request.after->toLatin1();
    const ConversationCache::Key key = ConversationCache::key(waiter.user_id, waiter.peer_id);
    reply = "{\"ok\": true, \"after\": \"";
    // With nothing new, the place is the one sent, and so is its cursor.
    reply.append(after).append("\", \"cursor\": \"");
    reply.append(count == 0 ? after : cursors.write(key, newest));
    reply.append("\", \"activity\": ").append(counts);
    reply.append(", \"messages\": [").append(records).append("]}\n");
    return answered(request, std::move(reply));
}

QByteArray ChatService::activity(qint64 user_id, qint64 peer_id, const ReadBatch& batch)
{
    QByteArray out = "{";
    const auto counts = batch.counts.find(user_id);
    if (counts == batch.counts.end())
        return out.append('}');
    for (const auto& [sender_id, count] : counts->second) {
        if (sender_id == peer_id)
            continue;
        const KnownAccount* sender = by_id.value(sender_id);
        if (!sender) {
            // An account added since the accounts were read: named once they are read again.
            notice_outside_changes();
            continue;
        }
        if (out.size() > 1)
            out.append(", ");
        out.append(sender->json_username).append(": ").append(QByteArray::number(count));
    }
    return out.append('}');
}

ChatService::Answered ChatService::expire(Clock::time_point now)
{
    Answered outcomes;
    // The requests answered meanwhile leave the list of arrivals.
    while (!arrivals.empty() && !waiters.contains(arrivals.front().second))
        arrivals.pop_front();
    // A question may rightly take longer, for a long conversation on a busy database; as long
    // as the database answers, the connection's own deadline bounds the wait.
    if (database_answers(now))
        return outcomes;
    if (!said_unreachable) {
        said_unreachable = true;
        log.note("the database has not answered for " +
                 QByteArray::number(DATABASE_PATIENCE.count()) +
                 " ms: the requests that need it are refused until it answers again");
    }
    while (!arrivals.empty() && arrivals.front().first + DATABASE_PATIENCE <= now) {
        const quint64 ticket = arrivals.front().second;
        arrivals.pop_front();
        auto waiting = waiters.extract(ticket);
        if (waiting.empty())
            continue;
        outcomes.emplace_back(ticket, without_database(waiting.mapped()));
    }
    return outcomes;
}

std::optional<ChatService::Waiter> ChatService::take_waiter(quint64 ticket,
                                                            const std::exception_ptr& failure)
{
    auto waiting = waiters.extract(ticket);
    if (waiting.empty())
        return std::nullopt;
    if (failure) {
        answered_now.emplace_back(ticket, refused_for_database(waiting.mapped().request, failure));
        return std::nullopt;
    }
    return std::move(waiting.mapped());
}

ChatService::Outcome ChatService::without_database(const Waiter& waiter)
{
    // What needs no database goes on with the accounts as they are: a known user whose
    // password has passed may still ping.
    const KnownAccount* user = find(waiter.request.username);
    switch (waiter.stage) {
    case Stage::Accounts:
        if (user)
            return proceed(waiter.request, true);
        break;
    case Stage::Rehash:
        if (user)
            return perform(waiter.request, *user, true);
        break;
    case Stage::Peer:
    case Stage::Conversation:
    case Stage::Cursor:
        break;
    }
    return refused(waiter.request, Refusal::DatabaseUnavailable);
}

bool ChatService::waiting() const
{
    return !waiters.empty();
}

bool ChatService::database_answers(Clock::time_point now) const
{
    if (database_unreachable)
        return false;
    return !accounts_out || accounts_asked_at + DATABASE_PATIENCE > now;
}

ChatService::Outcome ChatService::refused_for_database(const Request& request,
                                                       const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const DatabaseUnavailable& error) {
        note(error);
        return refused(request, Refusal::DatabaseUnavailable);
    } catch (const DatabaseError& error) {
        note(error);
        return refused(request,
                       request.action == Action::Send ? Refusal::NotStored : Refusal::NotRead);
    }
}

void ChatService::note(const DatabaseError& error)
{
    // A database that is down fails every request; the log says so once.
    if (logged_failure == error.what())
        return;
    logged_failure = error.what();
    log.note(logged_failure);
}

const ChatService::KnownAccount* ChatService::find(const QString& username) const
{
    return by_username.value(username);
}

ChatService::Outcome ChatService::store_new_hash(const Request& request, const KnownAccount& user,
                                                 const QByteArray& checked_hash,
                                                 const QByteArray& new_hash)
{
    rehashed.insert(user.account.id, new_hash);
    const QString username = user.account.username;
    Waiter waiter;
    waiter.user_id = user.account.id;
    Outcome outcome = wait(request, Stage::Rehash, std::move(waiter));
    const quint64 ticket = std::get<BuildTicket>(outcome.next).ticket;
    ask(
        [username, checked_hash, new_hash](Store& store) {
            // A password changed meanwhile by another process is kept, never overwritten.
            store.in_transaction([&] {
                const std::optional<Account> stored = store.find_account(username);
                if (stored && stored->password_hash == checked_hash)
                    store.set_password_hash(username, new_hash);
            });
        },
        [this, ticket](const std::exception_ptr&) {
            // The request goes on whether or not the new hash was stored: its password passed.
            auto waiting = waiters.extract(ticket);
            if (!waiting.empty()) {
                const Waiter& waiter = waiting.mapped();
                const KnownAccount* user = by_id.value(waiter.user_id);
                answered_now.emplace_back(ticket, user ? perform(waiter.request, *user, false)
                                                       : proceed(waiter.request, false));
            }
            notice_outside_changes();
        });
    return outcome;
}
void ChatService::warn_of_other_costs(HashCost decoy_cost)
{
    qsizetype other = 0;
    for (const std::unique_ptr<KnownAccount>& user : known) {
        if (hash_needs_rehash(user->account.password_hash, decoy_cost))
            ++other;
    }
    if (other == 0)
        return;
    log.note("accounts whose password hash has another cost than --hash-cost: " +
             QByteArray::number(other) +
             "; each is hashed again when it next logs in (until then, a wrong password costs "
             "a check of each cost, so that its refusal takes as long as for an unknown user)");
}

void ChatService::load_accounts(QList<Account> accounts)
{
    std::vector<std::unique_ptr<KnownAccount>> loaded;
    QHash<QString, const KnownAccount*> loaded_by_username;
    QHash<qint64, const KnownAccount*> loaded_by_id;
    for (Account& account : accounts) {
        auto user = std::make_unique<KnownAccount>();
        append_json_string(user->json_username, account.username);
        user->account = std::move(account);
        // A password checked before stays checked while its hash is unchanged.
        // So does one that this process hashed again itself.
        const KnownAccount* before = by_id.value(user->account.id);
        const auto rehash = rehashed.find(user->account.id);
        const bool rehashed_here =
            rehash != rehashed.end() && *rehash == user->account.password_hash;
        if (rehashed_here)
            rehashed.erase(rehash);
        if (!before ||
            (before->account.password_hash != user->account.password_hash && !rehashed_here))
            credentials.forget(user->account.id);
        loaded_by_username.insert(user->account.username, user.get());
        loaded_by_id.insert(user->account.id, user.get());
        loaded.push_back(std::move(user));
    }
    for (auto it = by_id.cbegin(); it != by_id.cend(); ++it) {
        if (!loaded_by_id.contains(it.key()))
            credentials.forget(it.key());
    }
    known = std::move(loaded);
    by_username = std::move(loaded_by_username);
    by_id = std::move(loaded_by_id);
    ++accounts_version;
}
