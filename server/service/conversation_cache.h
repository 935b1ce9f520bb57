// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <list>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

// The fetch response lines of recently read conversations, ready to be written as they are,
// so that an unchanged conversation costs no database read and no JSON writing. Entries are
// dropped, least recently used first, when their bytes exceed a limit.
class ConversationCache
{
public:
    // The two account ids of a conversation, the lower first.
    using Key = std::pair<qint64, qint64>;

    // Where a message's record begins in a line, with the message's id and time.
    struct Record
    {
        qint64 id = 0;
        qint64 sent_at_ms = 0;
        qsizetype at = 0;
    };

    // How many of the newest records a line indexes: a cursor at one of them is extended from
    // the line itself.
    static constexpr qsizetype TAIL_RECORDS = 500;

    struct Line
    {
        // {"ok": true, "cursor": "<cursor>", "messages": [...]} and a line feed.
        QByteArray line;
        // The records in it, and the id and time of the newest message among them (0 for
        // none).
        qsizetype count = 0;
        qint64 last_id = 0;
        qint64 last_sent_at_ms = 0;
        // The ChangeWatch position of the newest read that the line holds all of.
        quint64 read_at = 0;
        // The newest records, oldest first: TAIL_RECORDS of them or more, or all.
        std::vector<Record> tail;
    };

    // How every line begins; its cursor follows.
    static constexpr QByteArrayView HEAD = "{\"ok\": true, \"cursor\": \"";

    explicit ConversationCache(qsizetype byte_limit);

    struct KeyHash
    {
        size_t operator()(const Key& key) const noexcept;
    };

    static Key key(qint64 one, qint64 other);

    // The cached line, or null; counts as a use.
    const Line* find(Key key);
    void insert(Key key, Line line);
    // Adds `records`, separated by ", ", to the end of the cached line's array, and puts
    // `cursor`, as long as the one it replaces, in the place of the line's cursor, if the line
    // is cached. `added` names each record, with where it begins in `records`, oldest first.
    void append(Key key, QByteArrayView records, std::span<const Record> added,
                QByteArrayView cursor);
    // Keeps the newest TAIL_RECORDS of `tail`, and a few more, so as to drop them seldom.
    static void trim_tail(std::vector<Record>& tail);
    // Notes that the cached line holds all of a read stamped `read_at`, if it is cached.
    void hold_read(Key key, quint64 read_at);
    void clear();

    qsizetype size_in_bytes() const { return bytes; }

private:
    struct Entry
    {
        Line value;
        std::list<Key>::iterator use;
    };

    void evict_beyond_limit(Key keep);

    const qsizetype byte_limit;
    qsizetype bytes = 0;
    std::unordered_map<Key, Entry, KeyHash> entries;
    // Most recently used first.
    std::list<Key> uses;
};
