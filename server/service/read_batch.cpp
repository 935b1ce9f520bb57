// SPDX-License-Identifier: MIT

#include "server/service/read_batch.h"

#include "common/json_line.h"
#include "common/utf8.h"
#include "server/service/timestamp.h"
#include "server/store/store.h"

namespace {

// Messages read in one question while a conversation's whole line is built.
constexpr qint64 MESSAGES_PER_PAGE = 2000;
// What comes between a full line's cursor and its first record.
constexpr QByteArrayView RECORDS_START = "\", \"messages\": [";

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

qsizetype ReadBatch::records_at()
{
    return ConversationCache::HEAD.size() + ConversationCursor::TEXT_SIZE + RECORDS_START.size();
}

void ReadBatch::run(Store& store)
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

void ReadBatch::take(Read& read, const StoredMessage& stored, bool first)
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
    read.starts.push_back({stored.id, stored.sent_at_ms, read.records.size()});
    if (read.whole_line())
        ConversationCache::trim_tail(read.starts);
    const auto json = [&](qint64 id) -> const QByteArray& {
        return id == read.user_id ? read.user_json : read.peer_json;
    };
    append_record(read.records, json(stored.sender_id), json(stored.recipient_id), stored);
    read.newest = {stored.id, stored.sent_at_ms};
}
