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

    explicit ConversationCache(qsizetype byte_limit);

    static Key key(qint64 one, qint64 other);

    // The cached line, or null; counts as a use.
    const QByteArray* find(Key key);
    // `line` is {"ok": true, "messages": [...]} and a line feed, holding `count` records.
    void insert(Key key, QByteArray line, qsizetype count);
    // Adds one message record to the end of the cached line's array, if the line is cached.
    void append(Key key, QByteArrayView record);
    void clear();

    qsizetype size_in_bytes() const { return bytes; }

private:
    struct KeyHash
    {
        size_t operator()(const Key& key) const noexcept;
    };
    struct Entry
    {
        QByteArray line;
        qsizetype count = 0;
        std::list<Key>::iterator use;
    };

    void evict_beyond_limit(Key keep);

    const qsizetype byte_limit;
    qsizetype bytes = 0;
    std::unordered_map<Key, Entry, KeyHash> entries;
    // Most recently used first.
    std::list<Key> uses;
};
