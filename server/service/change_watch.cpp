// SPDX-License-Identifier: MIT

#include "server/service/change_watch.h"

namespace {

// Beyond this many conversations changed, the watch forgets them all, and so its lines.
constexpr size_t MOST_CHANGES_KEPT = 1 << 20;

} // namespace

ChangeWatch::ChangeWatch(ChangeFeed& feed)
    : feed(feed)
{}

bool ChangeWatch::line_fresh(ConversationCache::Key key, quint64 read_at) const
{
    if (!live() || read_at < trusted_from)
        return false;
    const auto changed = lines_changed.find(key);
    return changed == lines_changed.end() || changed->second <= read_at;
}

bool ChangeWatch::counts_fresh(qint64 user_id, quint64 read_at) const
{
    if (!live() || read_at < trusted_from)
        return false;
    const auto changed = counts_changed.find(user_id);
    return changed == counts_changed.end() || changed->second <= read_at;
}

void ChangeWatch::sync_now()
{
    feed.sync(++last_sync);
    out.emplace_back(last_sync, Clock::now());
    take_events();
    // Answered or lost within the call: nothing stays out.
    out.clear();
    syncs_lost = false;
}

quint64 ChangeWatch::ask_sync(Clock::time_point now, size_t fetches)
{
    if (!live() || (now < next_sync_at() && fetches < FULL_SYNC))
        return 0;
    sync_asked_at = now;
    out.emplace_back(++last_sync, now);
    feed.sync(last_sync);
    return last_sync;
}

quint64 ChangeWatch::take_events()
{
    quint64 synced = 0;
    for (const ChangeFeed::Event& event : feed.take_events()) {
        switch (event.kind) {
        case ChangeFeed::Event::Kind::Message:
            ++changes;
            lines_changed[ConversationCache::key(event.sender_id, event.recipient_id)] = changes;
            counts_changed[event.recipient_id] = changes;
            if (lines_changed.size() > MOST_CHANGES_KEPT)
                forget_all();
            break;
        case ChangeFeed::Event::Kind::Synced:
            // The feed answers in order: the syncs out up to this one are answered.
            while (!out.empty() && out.front().first <= event.sync) {
                synced = out.front().first;
                out.pop_front();
                lagging = false;
            }
            break;
        case ChangeFeed::Event::Kind::Listening:
            listening = true;
            forget_all();
            break;
        case ChangeFeed::Event::Kind::Lost:
            listening = false;
            lagging = false;
            syncs_lost = !out.empty();
            out.clear();
            forget_all();
            break;
        }
    }
    return synced;
}

bool ChangeWatch::sync_overdue(Clock::time_point now) const
{
    return !out.empty() && !lagging && now - out.front().second >= SYNC_PATIENCE;
}

void ChangeWatch::forget_all()
{
    ++changes;
    trusted_from = changes;
    lines_changed.clear();
    counts_changed.clear();
}
