// SPDX-License-Identifier: MIT

#pragma once

#include "server/client_address.h"
#include "server/service/conversation_cache.h"
#include "server/service/conversation_cursor.h"
#include "server/service/outcome.h"
#include "server/service/request.h"

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

// What a request that waits for the store waits for.
enum class Stage
{
    // The accounts, since its username was not known or they were too old.
    Accounts,
    // The accounts, since its peer or recipient was not known; its password has passed.
    Peer,
    // A sign that every change committed before it came is known, to be answered from the
    // cache.
    Changes,
    // Its conversation's messages.
    Conversation,
    // The messages after its cursor, and whether its cursor still holds.
    Cursor,
    // The new hash of its password, which has just passed, to be stored.
    Rehash,
};

// A request that waits for the store.
struct Waiter
{
    using Clock = std::chrono::steady_clock;

    Request request;
    // Who sent it.
    ClientAddress client;
    Stage stage = Stage::Accounts;
    qint64 user_id = 0;
    qint64 peer_id = 0;
    // The place of its cursor, when the conversation's next question reads from there.
    std::optional<ConversationCursor::Position> from;
    // When the request came, which it keeps from stage to stage.
    Clock::time_point since;
};

// The requests that wait for the store, each under a ticket of its own, and the stages'
// lists: a waiter is filed in the list of its stage, which holds those that wait for the next
// question of that stage (Accounts and Peer share the accounts' list; Changes waits for the
// next sync of the change feed, which takes its list along like a question; a Rehash waiter's
// question is asked at once and holds its ticket itself). A question that goes out takes the
// tickets of its list along; its answer takes their waiters out again with take(), and a
// waiter already answered or expired is simply no longer there. Outcomes leave by one door,
// take_answered().
class WaitingRoom
{
public:
    using Clock = Waiter::Clock;

    // A ticket that no request had before, for requests that wait elsewhere too (a password
    // check, a message's commit), so that one numbering serves them all.
    quint64 new_ticket() { return ++last_ticket; }
    // A new ticket for `waiter`, filed at `stage`.
    quint64 enter(Waiter waiter, Stage stage);
    // Files `waiter`, which take() gave out for `ticket`, at `stage` again under that ticket.
    void file(quint64 ticket, Waiter waiter, Stage stage);
    // The waiter of `ticket`, no longer waiting; none when it was answered or expired already.
    std::optional<Waiter> take(quint64 ticket);
    // The waiter of `ticket`, or null.
    const Waiter* find(quint64 ticket) const;
    bool empty() const { return waiters.empty(); }
    // Whether outcomes wait to be taken.
    bool has_answers() const { return !answered.empty(); }

    // The accounts' list, emptied: its tickets go with the accounts question asked now.
    std::vector<quint64> take_for_accounts() { return std::exchange(for_accounts, {}); }
    bool waits_for_accounts() const { return !for_accounts.empty(); }
    // The list of the fetches that wait for a sign of the changes, emptied: its tickets go
    // with the sync asked now.
    std::vector<quint64> take_for_changes() { return std::exchange(for_changes, {}); }
    bool waits_for_changes() const { return !for_changes.empty(); }
    size_t changes_count() const { return for_changes.size(); }
    // Whether fetches wait for a question of their conversation or cursor.
    bool waits_for_reads() const { return !for_lines.empty() || !for_cursors.empty(); }
    // The newest ticket of the cursors' list, taken from it.
    std::optional<quint64> take_for_cursor();
    // One conversation and the tickets of its list, taken from it.
    std::optional<std::pair<ConversationCache::Key, std::vector<quint64>>> take_for_line();

    // Where an outcome goes, to leave with the next take_answered().
    void answer(quint64 ticket, Outcome outcome);
    Answered take_answered() { return std::exchange(answered, {}); }

    // Lets go of the arrivals of the requests answered meanwhile.
    void forget_answered_arrivals();
    // The waiters that came `patience` or longer before `now`, in the order they came, no
    // longer waiting.
    std::vector<std::pair<quint64, Waiter>> take_overdue(Clock::time_point now,
                                                         Clock::duration patience);

private:
    std::unordered_map<quint64, Waiter> waiters;
    // The tickets in the order they came, with the time their requests came.
    std::deque<std::pair<Clock::time_point, quint64>> arrivals;
    quint64 last_ticket = 0;
    std::vector<quint64> for_accounts;
    std::vector<quint64> for_changes;
    std::map<ConversationCache::Key, std::vector<quint64>> for_lines;
    std::vector<quint64> for_cursors;
    Answered answered;
};
