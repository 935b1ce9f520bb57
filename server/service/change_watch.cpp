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
    out_sync = last_sync;
    take_events();
    // Answered or lost within the call: nothing stays out.
    out_sync = 0;
    sync_lost = false;
}

bool ChangeWatch::ask_sync(Clock::time_point now)
{
    if (out_sync != 0 || !listening || now < next_sync_at())
        return false;
    out_sync = ++last_sync;
    sync_asked_at = now;
    feed.sync(out_sync);
    return true;
}

bool ChangeWatch::take_events()
{
    bool synced = false;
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
            if (event.sync == out_sync) {
                out_sync = 0;
                lagging = false;
                synced = true;
            }
            break;
        case ChangeFeed::Event::Kind::Listening:
            listening = true;
            forget_all();
            break;
        case ChangeFeed::Event::Kind::Lost:
            listening = false;
            lagging = false;
            sync_lost = out_sync != 0;
            out_sync = 0;
            forget_all();
            break;
        }
    }
    return synced;
}

bool ChangeWatch::sync_overdue(Clock::time_point now) const
{
    return out_sync != 0 && !lagging && now - sync_asked_at >= SYNC_PATIENCE;
}

void ChangeWatch::forget_all()
{
    ++changes;
    trusted_from = changes;
    lines_changed.clear();
    counts_changed.clear();
}
