// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <list>
#include <unordered_map>
#include <utility>

// The fetch response lines of recently read conversations, ready to be written as they are,
// so that an unchanged conversation costs no database read and no JSON writing. Entries are
// dropped, least recently used first, when their bytes exceed a limit.
class ConversationCache
{
public:
    // The two account ids of a conversation, the lower first.
    using Key = std::pair<qint64, qint64>;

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
    // Adds `count` records, separated by ", ", to the end of the cached line's array, the
    // last of them that of the message `last_id`, and puts `cursor`, as long as the one it
    // replaces, in the place of the line's cursor, if the line is cached.
    void append(Key key, QByteArrayView records, qsizetype count, qint64 last_id,
                qint64 last_sent_at_ms, QByteArrayView cursor);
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
