// SPDX-License-Identifier: MIT

#pragma once

#include "server/service/change_watch.h"
#include "server/service/conversation_cache.h"
#include "server/service/conversation_cursor.h"
#include "server/service/read_batch.h"
#include "server/service/waiting_room.h"

#include <QByteArray>
#include <QByteArrayView>

#include <deque>
#include <exception>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

class AccountBook;
class StoreQuestions;

// The fetches' side of the service: the lines of recent conversations, the activity counts of
// their users, the cursors, and the questions that read what a fetch needs.
//
// A fetch of a conversation whose line is cached (and, with a cursor at the line's end, whose
// user's counts are) is answered from the cache once the ChangeWatch has taken every change
// committed before the fetch came, unless one of them changed what it needs. Every other fetch
// asks the database: the fetches gathered while every store thread is busy go out together as
// one batch, those of one conversation as one question, so that a slow database costs a round
// trip per batch, not per fetch. A question out when a fetch arrives may have read the
// database before that fetch's own send was committed, so the fetch waits for a question asked
// after it came. A fetch that sends a cursor back as `after` gets only the messages since,
// when the cursor is one of this conversation that the store can extend, and the message
// counts of the user's other conversations.
class ConversationReads
{
public:
    using Clock = ChangeWatch::Clock;

    ConversationReads(QByteArray cursor_key, StoreQuestions& questions, ChangeFeed& feed,
                      WaitingRoom& room, const AccountBook& accounts);

    // The reply to the fetch of `waiter` when the cache gives it at once, or else the stage at
    // which it waits: for a sign of the changes, for its conversation's next question, or for
    // the messages after its cursor, whose place it then holds.
    std::variant<Outcome, Stage> fetch(Waiter& waiter);
    // Sends the questions gathered in the room, as far as store threads are free, and the sync
    // that the fetches waiting for the changes need, as soon as it may go. A fetch whose
    // accounts are gone since it came waits for the accounts again.
    void ask_gathered_questions(Clock::time_point now);
    // Readable while the change feed's events wait.
    int changes_fd() const { return changes.notify_fd(); }
    // Takes the change feed's events, and serves the fetches that waited for them. Says
    // whether a sync came back: the database answered.
    bool take_changes();
    // The fetches whose sync has waited too long ask the database instead.
    void expire(Clock::time_point now);
    // When the loop must turn to send a sync that waits for its spacing.
    std::optional<Clock::time_point> wake_at() const;
    // Whether a reply met a sender that the accounts do not know yet, since the last call.
    bool take_unknown_sender() { return std::exchange(unknown_sender, false); }

private:
    // What a user's fetches report as activity: each account that sent the user messages, and
    // how many; with the ChangeWatch position of the read.
    struct Counts
    {
        std::vector<std::pair<qint64, qint64>> senders;
        quint64 read_at = 0;
    };

    // The records of a cached line after a cursor's place, and how many.
    struct Since
    {
        QByteArrayView records;
        qint64 count = 0;
    };

    // What `cached` holds after `from`: none when the place is not the line's end or one of
    // its indexed records, or when so much came since that the full reply serves as well.
    static std::optional<Since> records_after(const ConversationCache::Line& cached,
                                              const ConversationCursor::Position& from);
    // Whether the place is older than every record the line indexes, while the line holds
    // more than those: more than MOST_SINCE_CURSOR messages came since, and the full line is
    // the reply, with no question. (A cursor's place is one this server made for the
    // conversation, and messages are never deleted.)
    static bool before_tail(const ConversationCache::Line& cached,
                            const ConversationCursor::Position& from);
    // The reply that the cache gives, as long as the changes taken leave what it needs fresh.
    std::optional<Outcome> from_cache(const Waiter& waiter);
    // The stage at which a fetch that the cache does not answer asks the database.
    Stage stage_for_question(const Waiter& waiter);
    // The sync's fetches: answered from the cache, or sent on to ask the database.
    void serve_after_sync(const std::vector<quint64>& tickets);
    // The fetches of the syncs up to `synced`, in order.
    void serve_after_syncs(quint64 synced);
    void take_batch(ReadBatch& batch, const std::exception_ptr& failure);
    // The reply to a fetch whose conversation's question `read` has come back, with its
    // `records`, now that `cached` holds what it read.
    Outcome reply_after_read(const Waiter& waiter, const ConversationCache::Line& cached,
                             const ReadBatch::Read& read, QByteArrayView records);
    // The reply that `cached` gives a fetch: the records after its cursor, when the line holds
    // them, or else the whole line.
    Outcome reply_from_line(const Waiter& waiter, const ConversationCache::Line& cached);
    // The reply to a waiting fetch from its conversation's line, or from the messages read
    // after its cursor.
    Outcome reply(const Waiter& waiter, const QByteArray& line, QByteArrayView records,
                  qint64 count, ConversationCursor::Position newest);
    // {"<username>": <messages sent to the user>, ...} for every account but `peer_id` that
    // has sent the user a message, from the user's counts.
    QByteArray activity(qint64 user_id, qint64 peer_id);
    // The waiter of `ticket`, taken from the room; none when it was answered already, or is
    // refused here because its question failed with `failure`.
    std::optional<Waiter> take_waiter(quint64 ticket, const std::exception_ptr& failure);

    StoreQuestions& questions;
    ChangeWatch changes;
    WaitingRoom& room;
    const AccountBook& accounts;
    ConversationCache conversations;
    const ConversationCursor cursors;
    // By user; those of the users whose fetches sent cursors.
    std::unordered_map<qint64, Counts> counts;
    // The fetches that wait for each sync out, oldest first.
    std::deque<std::pair<quint64, std::vector<quint64>>> for_syncs;
    int batches_out = 0;
    bool unknown_sender = false;
};
