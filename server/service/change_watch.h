// SPDX-License-Identifier: MIT

#pragma once

#include "server/service/conversation_cache.h"
#include "server/store/change_feed.h"

#include <chrono>
#include <optional>
#include <unordered_map>

// What this server knows of the changes committed to the database, from its ChangeFeed, so
// that a fetch of an unchanged conversation is answered from the cache. Every change taken
// moves a position on; a read of the database is stamped with the position at which it was
// asked, and what it read is fresh as long as no change of its conversation (or of the
// messages sent to its user, for the counts) came after that stamp. A change that came before
// the read was asked counts against it too, since the feed cannot tell whether the read saw
// it: that costs a question, never a stale answer.
//
// A fetch is answered from the cache only after a sync asked after it came: then every commit
// made before the fetch came has been taken. One sync is out at a time, at most one per
// SYNC_SPACING, for all the fetches that came meanwhile: the database sees at most 200 syncs a
// second from an instance however many windows poll it, and a fetch that comes to a quiet
// server waits for no spacing. While the feed is not listening, or its sync has waited
// SYNC_PATIENCE, fetches ask the database as they did without it.
class ChangeWatch
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds SYNC_SPACING{5};
    static constexpr std::chrono::milliseconds SYNC_PATIENCE{250};

    explicit ChangeWatch(ChangeFeed& feed);

    // Readable while the feed's events wait; -1 for a feed that answers a sync at once.
    int notify_fd() const { return feed.notify_fd(); }
    // Whether a sync is answered within sync_now(), on the loop.
    bool immediate() const { return feed.notify_fd() < 0; }
    // Whether the feed listens and its last sync, if any, came back in time.
    bool live() const { return listening && !lagging; }

    // The stamp of a read asked now.
    quint64 position() const { return changes; }
    bool line_fresh(ConversationCache::Key key, quint64 read_at) const;
    bool counts_fresh(qint64 user_id, quint64 read_at) const;

    // For an immediate feed: syncs and takes the changes, all within this call.
    void sync_now();
    // Asks for a sync unless one is out or the last left less than SYNC_SPACING before `now`;
    // true when it asked.
    bool ask_sync(Clock::time_point now);
    // When the next sync may be asked, while one is due.
    Clock::time_point next_sync_at() const { return sync_asked_at + SYNC_SPACING; }
    bool sync_out() const { return out_sync != 0; }
    // Takes the feed's events; true when the sync out came back among them.
    bool take_events();
    // Whether the sync out has waited SYNC_PATIENCE by `now`: fetches then stop waiting for
    // the feed until it answers again.
    bool sync_overdue(Clock::time_point now) const;
    void give_up_sync() { lagging = true; }
    // True once, when the sync out was lost with the feed's connection.
    bool take_sync_lost() { return std::exchange(sync_lost, false); }

private:
    // Everything cached may have changed.
    void forget_all();

    ChangeFeed& feed;
    quint64 changes = 0;
    // The position from which the feed is trusted; reads stamped before it are stale.
    quint64 trusted_from = 1;
    std::unordered_map<ConversationCache::Key, quint64, ConversationCache::KeyHash> lines_changed;
    std::unordered_map<qint64, quint64> counts_changed;
    bool listening = false;
    bool lagging = false;
    quint64 last_sync = 0;
    quint64 out_sync = 0;
    bool sync_lost = false;
    Clock::time_point sync_asked_at;
};
