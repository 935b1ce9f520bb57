// SPDX-License-Identifier: MIT

#include "server/service/conversation_reads.h"

#include "server/service/account_book.h"
#include "server/service/read_batch.h"
#include "server/store/store_questions.h"

#include <algorithm>
#include <limits>
#include <memory>

namespace {

// Beyond this, the least recently read conversations leave the cache.
constexpr qsizetype CONVERSATION_CACHE_BYTES = 256 * 1024 * 1024;
// The most new messages an incremental reply holds; with more, the full reply serves as well.
constexpr qint64 MOST_SINCE_CURSOR = 500;
// The most conversations read in one question.
constexpr size_t READS_PER_BATCH = 256;
// Where the messages member begins in a full line: after the cursor's closing quote.
constexpr qsizetype MESSAGES_AT =
    ConversationCache::HEAD.size() + ConversationCursor::TEXT_SIZE + 1;

} // namespace

ConversationReads::ConversationReads(QByteArray cursor_key, StoreQuestions& questions,
                                     ChangeFeed& feed, WaitingRoom& room,
                                     const AccountBook& accounts)
    : questions(questions)
    , changes(feed)
    , room(room)
    , accounts(accounts)
    , conversations(CONVERSATION_CACHE_BYTES)
    , cursors(std::move(cursor_key))
{}

std::variant<Outcome, Stage> ConversationReads::fetch(Waiter& waiter)
{
    if (waiter.request.after) {
        const ConversationCache::Key key = ConversationCache::key(waiter.user_id, waiter.peer_id);
        waiter.from = cursors.read(key, waiter.request.after->toLatin1());
    }
    // Only a fetch that the cache may answer waits for the changes.
    const ConversationCache::Line* cached =
        conversations.find(ConversationCache::key(waiter.user_id, waiter.peer_id));
    const bool may_be_cached =
        cached && (!waiter.request.after ||
                   (waiter.from && counts.contains(waiter.user_id) &&
                    (records_after(*cached, *waiter.from) || before_tail(*cached, *waiter.from))));
    if (may_be_cached) {
        if (!changes.immediate())
            return changes.live() ? Stage::Changes : stage_for_question(waiter);
        changes.sync_now();
        if (std::optional<Outcome> outcome = from_cache(waiter))
            return std::move(*outcome);
    }
    return stage_for_question(waiter);
}

std::optional<Outcome> ConversationReads::from_cache(const Waiter& waiter)
{
    const ConversationCache::Key key = ConversationCache::key(waiter.user_id, waiter.peer_id);
    const ConversationCache::Line* cached = conversations.find(key);
    if (!cached || !changes.line_fresh(key, cached->read_at))
        return std::nullopt;
    if (!waiter.request.after)
        return answered(waiter.request, cached->line);
    const auto user_counts = counts.find(waiter.user_id);
    if (!waiter.from || user_counts == counts.end() ||
        !changes.counts_fresh(waiter.user_id, user_counts->second.read_at)) {
        return std::nullopt;
    }
    if (!records_after(*cached, *waiter.from) && !before_tail(*cached, *waiter.from))
        return std::nullopt;
    return reply_from_line(waiter, *cached);
}

std::optional<ConversationReads::Since>
ConversationReads::records_after(const ConversationCache::Line& cached,
                                 const ConversationCursor::Position& from)
{
    if (from.last_id == cached.last_id && from.last_sent_at_ms == cached.last_sent_at_ms)
        return Since{};
    auto next = cached.tail.begin();
    if (from.last_id != 0) {
        const auto place = std::find_if(
            cached.tail.begin(), cached.tail.end(),
            [&](const ConversationCache::Record& record) { return record.id == from.last_id; });
        // The message of the cursor must still have its time, as a read of the database
        // vouches.
        if (place == cached.tail.end() || place->sent_at_ms != from.last_sent_at_ms)
            return std::nullopt;
        next = place + 1;
    } else if (cached.count != static_cast<qsizetype>(cached.tail.size())) {
        // A cursor of the empty conversation, extended by records the index does not all hold.
        return std::nullopt;
    }
    Since since;
    since.count = cached.tail.end() - next;
    if (since.count >= MOST_SINCE_CURSOR)
        return std::nullopt;
    since.records =
        QByteArrayView(cached.line)
            .sliced(next->at, cached.line.size() - next->at - ReadBatch::LINE_END.size());
    return since;
}

bool ConversationReads::before_tail(const ConversationCache::Line& cached,
                                    const ConversationCursor::Position& from)
{
    return !cached.tail.empty() && cached.count > static_cast<qsizetype>(cached.tail.size()) &&
           from.last_id < cached.tail.front().id;
}

Stage ConversationReads::stage_for_question(const Waiter& waiter)
{
    // A conversation that is not cached is read whole and kept, and a cursor at one of the
    // line's newest records is extended from it: the fetches after it need no question.
    const ConversationCache::Line* cached =
        conversations.find(ConversationCache::key(waiter.user_id, waiter.peer_id));
    if (!waiter.from || !cached || records_after(*cached, *waiter.from) ||
        before_tail(*cached, *waiter.from))
        return Stage::Conversation;
    return Stage::Cursor;
}

bool ConversationReads::take_changes()
{
    const quint64 synced = changes.take_events();
    if (changes.take_syncs_lost()) {
        serve_after_syncs(std::numeric_limits<quint64>::max());
        return false;
    }
    if (synced != 0)
        serve_after_syncs(synced);
    return synced != 0;
}

void ConversationReads::expire(Clock::time_point now)
{
    if (!changes.sync_overdue(now))
        return;
    changes.give_up_syncs();
    serve_after_syncs(std::numeric_limits<quint64>::max());
}

std::optional<ConversationReads::Clock::time_point> ConversationReads::wake_at() const
{
    if (!room.waits_for_changes() || !changes.live())
        return std::nullopt;
    return changes.next_sync_at();
}

void ConversationReads::serve_after_syncs(quint64 synced)
{
    while (!for_syncs.empty() && for_syncs.front().first <= synced) {
        serve_after_sync(for_syncs.front().second);
        for_syncs.pop_front();
    }
}

void ConversationReads::serve_after_sync(const std::vector<quint64>& tickets)
{
    for (const quint64 ticket : tickets) {
        std::optional<Waiter> waiter = room.take(ticket);
        if (!waiter)
            continue;
        if (std::optional<Outcome> outcome = from_cache(*waiter))
            room.answer(ticket, std::move(*outcome));
        else
            room.file(ticket, std::move(*waiter), stage_for_question(*waiter));
    }
}

void ConversationReads::ask_gathered_questions(Clock::time_point now)
{
    if (room.waits_for_changes()) {
        if (!changes.live()) {
            // The feed stopped listening meanwhile: they ask the database.
            serve_after_sync(room.take_for_changes());
        } else if (const quint64 sync = changes.ask_sync(now, room.changes_count())) {
            for_syncs.emplace_back(sync, room.take_for_changes());
        }
    }
    while (batches_out < questions.threads() && room.waits_for_reads()) {
        auto batch = std::make_shared<ReadBatch>();
        batch->cursors = &cursors;
        batch->position = changes.position();
        std::vector<qint64> counts_for;
        // False when an account of the conversation has gone since the fetch came: it then
        // waits for the accounts, which tell it so.
        const auto add = [&](quint64 ticket, quint64 cursor_ticket) {
            const Waiter* waiter = room.find(ticket);
            const AccountBook::Known* user = accounts.find(waiter->user_id);
            const AccountBook::Known* peer = accounts.find(waiter->peer_id);
            if (!user || !peer) {
                std::optional<Waiter> gone = room.take(ticket);
                room.file(ticket, std::move(*gone), Stage::Peer);
                return false;
            }
            ReadBatch::Read read;
            read.key = ConversationCache::key(waiter->user_id, waiter->peer_id);
            read.cursor_ticket = cursor_ticket;
            read.user_id = waiter->user_id;
            read.peer_id = waiter->peer_id;
            read.user_json = user->json_username;
            read.peer_json = peer->json_username;
            batch->reads.push_back(std::move(read));
            if (waiter->request.after)
                counts_for.push_back(waiter->user_id);
            return true;
        };
        while (batch->reads.size() < READS_PER_BATCH) {
            const std::optional<quint64> ticket = room.take_for_cursor();
            if (!ticket)
                break;
            const Waiter* waiter = room.find(*ticket);
            if (!waiter || !add(*ticket, *ticket))
                continue;
            ReadBatch::Read& read = batch->reads.back();
            read.after_id = waiter->from->last_id;
            if (read.after_id != 0)
                read.after_time = waiter->from->last_sent_at_ms;
            read.max_count = MOST_SINCE_CURSOR;
        }
        while (batch->reads.size() < READS_PER_BATCH) {
            auto fetches = room.take_for_line();
            if (!fetches)
                break;
            std::vector<quint64> asked;
            for (const quint64 ticket : fetches->second) {
                const Waiter* waiter = room.find(ticket);
                if (!waiter || (asked.empty() && !add(ticket, 0)))
                    continue;
                if (!asked.empty() && waiter->request.after)
                    counts_for.push_back(waiter->user_id);
                asked.push_back(ticket);
            }
            // Every fetch that waited may have been answered already.
            if (asked.empty())
                continue;
            const ConversationCache::Line* cached = conversations.find(fetches->first);
            batch->reads.back().after_id = cached ? cached->last_id : 0;
            batch->reads.back().tickets = std::move(asked);
        }
        if (batch->reads.empty())
            break;
        std::sort(counts_for.begin(), counts_for.end());
        counts_for.erase(std::unique(counts_for.begin(), counts_for.end()), counts_for.end());
        batch->counts_for = std::move(counts_for);
        ++batches_out;
        questions.submit(
            [batch](Store& store) { batch->run(store); },
            [this, batch](const std::exception_ptr& failure) { take_batch(*batch, failure); });
    }
}

void ConversationReads::take_batch(ReadBatch& batch, const std::exception_ptr& failure)
{
    --batches_out;
    if (!failure) {
        for (const qint64 user_id : batch.counts_for) {
            Counts& user_counts = counts[user_id];
            if (user_counts.read_at > batch.position)
                continue;
            const auto read = batch.counts.find(user_id);
            user_counts.senders =
                read != batch.counts.end() ? std::move(read->second) : decltype(Counts::senders){};
            user_counts.read_at = batch.position;
        }
    }
    for (ReadBatch::Read& read : batch.reads) {
        if (read.cursor_ticket != 0) {
            std::optional<Waiter> waiter = take_waiter(read.cursor_ticket, failure);
            if (!waiter)
                continue;
            if (read.vouched && read.count < MOST_SINCE_CURSOR) {
                room.answer(read.cursor_ticket,
                            reply(*waiter, {}, read.records, read.count, read.newest));
            } else {
                // The cursor no longer holds, or so much came since that the full reply
                // serves as well: the fetch waits for its conversation's line.
                waiter->from.reset();
                room.file(read.cursor_ticket, std::move(*waiter), Stage::Conversation);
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
                    line.read_at = batch.position;
                    line.tail = std::move(read.starts);
                    conversations.insert(read.key, std::move(line));
                    cached = conversations.find(read.key);
                    records = cached->line;
                }
                conversations.hold_read(read.key, batch.position);
                // The records within the whole line.
                records = records.sliced(ReadBatch::records_at(), records.size() -
                                                                      ReadBatch::records_at() -
                                                                      ReadBatch::LINE_END.size());
            } else if (cached && cached->last_id >= read.after_id) {
                const auto newer = std::find_if(read.starts.begin(), read.starts.end(),
                                                [&](const ConversationCache::Record& start) {
                                                    return start.id > cached->last_id;
                                                });
                if (newer != read.starts.end()) {
                    // Where each new record begins in the part appended.
                    std::vector<ConversationCache::Record> added(newer, read.starts.end());
                    for (ConversationCache::Record& record : added)
                        record.at -= newer->at;
                    conversations.append(read.key, QByteArrayView(read.records).sliced(newer->at),
                                         added, cursors.write(read.key, read.newest));
                    cached = conversations.find(read.key);
                }
                conversations.hold_read(read.key, batch.position);
            } else {
                // The line left the cache while its question was out: it is read afresh.
                for (const quint64 ticket : read.tickets) {
                    if (std::optional<Waiter> waiter = room.take(ticket))
                        room.file(ticket, std::move(*waiter), Stage::Conversation);
                }
                continue;
            }
        }
        for (const quint64 ticket : read.tickets) {
            const std::optional<Waiter> waiter = take_waiter(ticket, failure);
            if (!waiter)
                continue;
            room.answer(ticket, reply_after_read(*waiter, *cached, read, records));
        }
    }
}

Outcome ConversationReads::reply_after_read(const Waiter& waiter,
                                            const ConversationCache::Line& cached,
                                            const ReadBatch::Read& read, QByteArrayView records)
{
    // The new messages extend a cursor at the place this question read from, and the line a
    // cursor at one of its newest records; other fetches get the line, which holds at least
    // what this question read.
    if (waiter.from && waiter.from->last_id == read.after_id && read.count < MOST_SINCE_CURSOR)
        return reply(waiter, {}, records, read.count, read.count > 0 ? read.newest : *waiter.from);
    return reply_from_line(waiter, cached);
}

Outcome ConversationReads::reply_from_line(const Waiter& waiter,
                                           const ConversationCache::Line& cached)
{
    const std::optional<Since> since =
        waiter.from ? records_after(cached, *waiter.from) : std::nullopt;
    if (!since)
        return reply(waiter, cached.line, {}, 0, {});
    return reply(waiter, {}, since->records, since->count,
                 since->count > 0
                     ? ConversationCursor::Position{cached.last_id, cached.last_sent_at_ms}
                     : *waiter.from);
}

Outcome ConversationReads::reply(const Waiter& waiter, const QByteArray& line,
                                 QByteArrayView records, qint64 count,
                                 ConversationCursor::Position newest)
{
    const Request& request = waiter.request;
    if (!line.isNull() && !request.after)
        return answered(request, line);
    const QByteArray user_activity = activity(waiter.user_id, waiter.peer_id);
    QByteArray out;
    if (!line.isNull()) {
        out.reserve(line.size() + user_activity.size() + 16);
        out.append(QByteArrayView(line).first(MESSAGES_AT));
        out.append(", \"activity\": ").append(user_activity);
        out.append(QByteArrayView(line).sliced(MESSAGES_AT));
        return answered(request, std::move(out));
    }
    const QByteArray after = request.after->toLatin1();
    const ConversationCache::Key key = ConversationCache::key(waiter.user_id, waiter.peer_id);
    out = "{\"ok\": true, \"after\": \"";
    // With nothing new, the place is the one sent, and so is its cursor.
    out.append(after).append("\", \"cursor\": \"");
    out.append(count == 0 ? after : cursors.write(key, newest));
    out.append("\", \"activity\": ").append(user_activity);
    out.append(", \"messages\": [").append(records).append("]}\n");
    return answered(request, std::move(out));
}

QByteArray ConversationReads::activity(qint64 user_id, qint64 peer_id)
{
    QByteArray out = "{";
    const auto user_counts = counts.find(user_id);
    if (user_counts == counts.end())
        return out.append('}');
    for (const auto& [sender_id, count] : user_counts->second.senders) {
        if (sender_id == peer_id)
            continue;
        const AccountBook::Known* sender = accounts.find(sender_id);
        if (!sender) {
            // An account added since the accounts were read: named once they are read again.
            unknown_sender = true;
            continue;
        }
        if (out.size() > 1)
            out.append(", ");
        out.append(sender->json_username).append(": ").append(QByteArray::number(count));
    }
    return out.append('}');
}

std::optional<Waiter> ConversationReads::take_waiter(quint64 ticket,
                                                     const std::exception_ptr& failure)
{
    std::optional<Waiter> waiter = room.take(ticket);
    if (waiter && failure) {
        // take_answers() has noted the failure already.
        room.answer(ticket, refused_after(waiter->request, failure));
        return std::nullopt;
    }
    return waiter;
}
