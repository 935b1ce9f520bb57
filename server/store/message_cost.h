// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArrayView>

// What one message costs the server, in bytes: what the database holds for it, and what it adds
// to every full fetch reply of its conversation.
struct MessageCost
{
    // Its UTF-8 text and MESSAGE_ROW_BYTES.
    qint64 stored = 0;
    // Its record in a fetch reply, {"sender": …, "timestamp": "…"}, and the ", " before it.
    qint64 reply = 0;

    // What counts against the sender's room.
    qint64 total() const { return stored + reply; }
};

// What the database holds for a message beside its text: the row with its id, sender,
// recipient and time, its entries in the indexes, and the row of its send key with that row's
// index entries (a key is kept for a day; its room is then reused, but counting it keeps the
// count an upper bound). Measured with 200,000 one-byte messages with 32-character keys, spread
// over 1, 100 and 1000 conversations: the files grew by 149 to 158 bytes a message (SQLite
// 3.40), the tables with their indexes by 347 to 378 (pg_total_relation_size, PostgreSQL 15),
// the byte of text included; the larger, rounded up. The rows counting messages and bytes are
// one per pair of accounts and one per account, not per message.
inline constexpr qint64 MESSAGE_ROW_BYTES = 400;

// The longest response the client takes.
inline constexpr qint64 CLIENT_RESPONSE_BYTES = 64 * 1024 * 1024;

// What the records of one conversation may take in all, so that the conversation's full fetch
// reply stays within what the client takes. The rest of the reply is its head and cursor (under
// 200 bytes) and, for a fetch with a cursor, the activity: one "<username>": <count> for each
// other account that sent the user a message, under 800 bytes with the longest username of
// escaped characters. 4 MiB hold that for over 5,000 such accounts of the longest names, and for
// about 190,000 of ten letters.
inline constexpr qint64 MAX_CONVERSATION_REPLY_BYTES = CLIENT_RESPONSE_BYTES - 4 * 1024 * 1024;

// The cost of a message of `text` (UTF-8) between the accounts whose usernames, as JSON strings,
// are `sender_json` and `recipient_json`. Computed once a message, where the usernames' JSON is
// at hand, and counted where it is stored.
MessageCost message_cost(QByteArrayView sender_json, QByteArrayView recipient_json,
                         QByteArrayView text);
