// SPDX-License-Identifier: MIT

#include "server/service/conversation_cache.h"

#include <algorithm>
#include <functional>

namespace {

// The end of every response line: the array's bracket, the object's brace, the line feed.
constexpr QByteArrayView LINE_END = "]}\n";

} // namespace

size_t ConversationCache::KeyHash::operator()(const Key& key) const noexcept
{
    return std::hash<qint64>()(key.first) ^
           (std::hash<qint64>()(key.second) * 0x9E3779B97F4A7C15ULL);
}

ConversationCache::ConversationCache(qsizetype byte_limit)
    : byte_limit(byte_limit)
{}

ConversationCache::Key ConversationCache::key(qint64 one, qint64 other)
{
    return one < other ? Key{one, other} : Key{other, one};
}

const ConversationCache::Line* ConversationCache::find(Key key)
{
    const auto it = entries.find(key);
    if (it == entries.end())
        return nullptr;
    uses.splice(uses.begin(), uses, it->second.use);
    return &it->second.value;
}

void ConversationCache::insert(Key key, Line line)
{
    const auto it = entries.find(key);
    if (it != entries.end()) {
        bytes -= it->second.value.line.size();
        uses.erase(it->second.use);
        entries.erase(it);
    }
    bytes += line.line.size();
    uses.push_front(key);
    entries.emplace(key, Entry{std::move(line), uses.begin()});
    evict_beyond_limit(key);
}

void ConversationCache::append(Key key, QByteArrayView records, std::span<const Record> added,
                               QByteArrayView cursor)
{
    const auto it = entries.find(key);
    if (it == entries.end() || added.empty())
        return;
    Line& entry = it->second.value;
    bytes -= entry.line.size();
    const QByteArrayView separator = entry.count > 0 ? ", " : "";
    // The cursor keeps its length, so the records keep their places.
    const qsizetype records_at = entry.line.size() - LINE_END.size() + separator.size();
    if (entry.line.isDetached()) {
        entry.line.replace(HEAD.size(), cursor.size(), cursor);
        entry.line.chop(LINE_END.size());
        entry.line.append(separator).append(records).append(LINE_END);
    } else {
        // A connection still writes the line as it was: the new version is made in one
        // allocation rather than copied and then grown.
        const QByteArrayView old_line = entry.line;
        QByteArray line;
        line.reserve(old_line.size() + separator.size() + records.size());
        line.append(old_line.first(HEAD.size())).append(cursor);
        line.append(old_line.sliced(HEAD.size() + cursor.size(), old_line.size() - LINE_END.size() -
                                                                     HEAD.size() - cursor.size()));
        line.append(separator).append(records).append(LINE_END);
        entry.line = std::move(line);
    }
    for (const Record& record : added)
        entry.tail.push_back({record.id, record.sent_at_ms, records_at + record.at});
    trim_tail(entry.tail);
    entry.count += static_cast<qsizetype>(added.size());
    entry.last_id = added.back().id;
    entry.last_sent_at_ms = added.back().sent_at_ms;
    bytes += entry.line.size();
    uses.splice(uses.begin(), uses, it->second.use);
    evict_beyond_limit(key);
}

void ConversationCache::trim_tail(std::vector<Record>& tail)
{
    if (static_cast<qsizetype>(tail.size()) > 2 * TAIL_RECORDS)
        tail.erase(tail.begin(), tail.end() - TAIL_RECORDS);
}

void ConversationCache::hold_read(Key key, quint64 read_at)
{
    const auto it = entries.find(key);
    if (it != entries.end())
        it->second.value.read_at = std::max(it->second.value.read_at, read_at);
}

void ConversationCache::clear()
{
    entries.clear();
    uses.clear();
    bytes = 0;
}

void ConversationCache::evict_beyond_limit(Key keep)
{
    while (bytes > byte_limit && !uses.empty() && uses.back() != keep) {
        const auto it = entries.find(uses.back());
        bytes -= it->second.value.line.size();
        entries.erase(it);
        uses.pop_back();
    }
}
