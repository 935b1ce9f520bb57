// SPDX-License-Identifier: MIT

#pragma once

#include "server/service/conversation_cache.h"
#include "server/service/conversation_cursor.h"
#include "server/service/waiting_room.h"

#include <QByteArray>
#include <QByteArrayView>

#include <exception>

class AccountBook;
class StoreQuestions;
struct ReadBatch;

// The fetches' side of the service: the lines of recent conversations, the cursors, and the
// questions that read what a fetch needs. The fetches gathered while every store thread is busy
// go out together as one batch, those of one conversation as one question, so that a slow
// database costs a round trip per batch, not per fetch. A question out when a fetch arrives
// may have read the database before that fetch's own send was committed, so the fetch waits
// for a question asked after it came. A fetch that sends a cursor back as `after` gets only the
// messages since, when the cursor is one of this conversation that the store can extend, and
// the message counts of the user's other conversations.
class ConversationReads
{
public:
    ConversationReads(QByteArray cursor_key, StoreQuestions& questions, WaitingRoom& room,
                      const AccountBook& accounts);

    // The stage at which the fetch of `waiter` waits: for its conversation's next question, or
    // for the messages after its cursor, whose place it then holds.
    Stage stage_for_fetch(Waiter& waiter);
    // Sends the questions gathered in the room, as far as store threads are free. A fetch
    // whose accounts are gone since it came waits for the accounts again.
    void ask_gathered_questions();
    // Whether a reply met a sender that the accounts do not know yet, since the last call.
    bool take_unknown_sender() { return std::exchange(unknown_sender, false); }

private:
    void take_batch(ReadBatch& batch, const std::exception_ptr& failure);
    // The reply to a waiting fetch from its conversation's line, or from the messages read
    // after its cursor.
    Outcome reply(const Waiter& waiter, const QByteArray& line, QByteArrayView records,
                  qint64 count, ConversationCursor::Position newest, const ReadBatch& batch);
    // {"<username>": <messages sent to the user>, ...} for every account but `peer_id` that
    // has sent the user a message, from the counts the batch read.
    QByteArray activity(qint64 user_id, qint64 peer_id, const ReadBatch& batch);
    // The waiter of `ticket`, taken from the room; none when it was answered already, or is
    // refused here because its question failed with `failure`.
    std::optional<Waiter> take_waiter(quint64 ticket, const std::exception_ptr& failure);

    StoreQuestions& questions;
    WaitingRoom& room;
    const AccountBook& accounts;
    ConversationCache conversations;
    const ConversationCursor cursors;
    int batches_out = 0;
    bool unknown_sender = false;
};
