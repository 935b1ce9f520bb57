// SPDX-License-Identifier: MIT

#pragma once

#include "server/service/conversation_cache.h"
#include "server/store/change_feed.h"

#include <chrono>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

// What this server knows of the changes committed to the database, from its ChangeFeed, so
// that a fetch of an unchanged conversation is answered from the cache. Every change taken
// moves a position on; a read of the database is stamped with the position at which it was
// asked, and what it read is fresh as long as no change of its conversation (or of the
// messages sent to its user, for the counts) came after that stamp. A change that came before
// the read was asked counts against it too, since the feed cannot tell whether the read saw
// it: that costs a question, never a stale answer.
//
// A fetch is answered from the cache only after a sync asked after it came: then every commit
// made before the fetch came has been taken. A sync serves all the fetches that came since the
// last; syncs go out at most one per SYNC_SPACING, sooner only for a FULL_SYNC of fetches, and
// several may be out at once, answered in order. The database so sees at most a few hundred
// syncs a second from an instance however many windows poll it, a fetch that comes to a quiet
// server waits for no spacing, and a distant database costs a fetch one round trip. While the
// feed is not listening, or a sync has waited SYNC_PATIENCE, fetches ask the database as they
// did without it.
class ChangeWatch
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds SYNC_SPACING{5};
    static constexpr size_t FULL_SYNC = 32;
    static constexpr std::chrono::milliseconds SYNC_PATIENCE{250};

    explicit ChangeWatch(ChangeFeed& feed);

    // Readable while the feed's events wait; -1 for a feed that answers a sync at once.
    int notify_fd() const { return feed.notify_fd(); }
    // Whether a sync is answered within sync_now(), on the loop.
    bool immediate() const { return feed.notify_fd() < 0; }
    // Whether the feed listens and its syncs come back in time.
    bool live() const { return listening && !lagging; }

    // The stamp of a read asked now.
    quint64 position() const { return changes; }
    bool line_fresh(ConversationCache::Key key, quint64 read_at) const;
    bool counts_fresh(qint64 user_id, quint64 read_at) const;

    // For an immediate feed: syncs and takes the changes, all within this call.
    void sync_now();
    // Asks for a sync for `fetches` waiting fetches, unless it is not yet next_sync_at() and
    // they are fewer than FULL_SYNC; the sync's number, or 0 when it did not ask.
    quint64 ask_sync(Clock::time_point now, size_t fetches);
    // When the next sync may be asked.
    Clock::time_point next_sync_at() const { return sync_asked_at + SYNC_SPACING; }
    // Takes the feed's events; the number of the newest sync that came back among them, every
    // older one with it, or 0.
    quint64 take_events();
    // Whether a sync out has waited SYNC_PATIENCE by `now`: fetches then stop waiting for the
    // feed until a sync comes back.
    bool sync_overdue(Clock::time_point now) const;
    void give_up_syncs() { lagging = true; }
    // True once, when the syncs out were lost with the feed's connection.
    bool take_syncs_lost() { return std::exchange(syncs_lost, false); }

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
    // The syncs out, oldest first, with when each was asked.
    std::deque<std::pair<quint64, Clock::time_point>> out;
    bool syncs_lost = false;
    Clock::time_point sync_asked_at;
};
