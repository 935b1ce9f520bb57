// SPDX-License-Identifier: MIT

#pragma once

#include "server/service/conversation_cache.h"
#include "server/service/conversation_cursor.h"

#include <QByteArray>
#include <QByteArrayView>

#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

class Store;
struct StoredMessage;

// The questions of one turn's fetches, answered on a store thread: the messages of each
// conversation after a place, written as the records of a reply (or as a whole line, cursor and
// all, for a read from the start), and the message counts of the users that sent cursors. The
// loop does not touch it while it is out.
struct ReadBatch
{
    // How a full line ends; its records end just before.
    static constexpr QByteArrayView LINE_END = "]}\n";
    // Where the records begin in a full line.
    static qsizetype records_at();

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

        // The answer: whether the message after_id still has after_time.
        bool vouched = true;
        // The records, or the whole line.
        QByteArray records;
        // Where each record begins in `records`, oldest first; for a whole line, the newest
        // ConversationCache::TAIL_RECORDS of them or more.
        std::vector<ConversationCache::Record> starts;
        qint64 count = 0;
        ConversationCursor::Position newest;
    };

    // Signs the cursors of whole lines; it only reads its key.
    const ConversationCursor* cursors = nullptr;
    // The ChangeWatch position at which the batch was asked.
    quint64 position = 0;
    std::vector<Read> reads;
    std::vector<qint64> counts_for;
    // By recipient: each sender and how many messages it sent.
    std::unordered_map<qint64, std::vector<std::pair<qint64, qint64>>> counts;

    // On a store thread. May throw DatabaseError.
    void run(Store& store);

private:
    static void take(Read& read, const StoredMessage& stored, bool first);
};
