// SPDX-License-Identifier: MIT

#include "server/service/database_health.h"

#include "server/service/request_log.h"
#include "server/store/database_unavailable.h"

#include <algorithm>

namespace {

// How old the accounts may be when a request is served from them, beyond the database's round
// trips, so that a changed password takes effect within a tenth of a second of a nearby
// database: a busy server asks twice as often, a quiet one at its next request, before
// serving it.
constexpr std::chrono::milliseconds ACCOUNTS_FRESHNESS{100};

} // namespace

DatabaseHealth::DatabaseHealth(RequestLog& log, Clock::time_point now)
    : log(log)
    , fresh_since(now)
{}

bool DatabaseHealth::answers(Clock::time_point now) const
{
    if (unreachable)
        return false;
    return !asked || std::max(asked_at, last_heard) + patience() > now;
}

DatabaseHealth::Clock::duration DatabaseHealth::patience() const
{
    const Clock::duration slowest =
        *std::max_element(recent_round_trips.cbegin(), recent_round_trips.cend());
    return std::clamp<Clock::duration>(2 * slowest, DATABASE_PATIENCE, LONGEST_PATIENCE);
}

void DatabaseHealth::follow(Clock::time_point now)
{
    if (answers(now) == agent_answers) {
        agent_differs_since.reset();
    } else if (!agent_differs_since) {
        agent_differs_since = now;
    } else if (now - *agent_differs_since >= AGENT_HOLD) {
        agent_answers = !agent_answers;
        agent_differs_since.reset();
    }
}

void DatabaseHealth::lookout_asked(Clock::time_point now)
{
    asked = true;
    asked_at = now;
}

void DatabaseHealth::lookout_answered(Clock::time_point question_asked_at, Clock::time_point now)
{
    asked = false;
    // Only the lookout tells that the database answers again: a reader's answer may have been
    // asked long before.
    unreachable = false;
    logged_failure.clear();
    if (said_unreachable) {
        said_unreachable = false;
        log.note("the database answers again");
    }
    fresh_since = question_asked_at;
    round_trip = now - question_asked_at;
    recent_round_trips[next_round_trip] = round_trip;
    next_round_trip = (next_round_trip + 1) % recent_round_trips.size();
    last_heard = now;
}

void DatabaseHealth::lookout_failed()
{
    asked = false;
}

bool DatabaseHealth::accounts_stale(Clock::time_point now) const
{
    // The lookout's round trips count twice: the answer in hand was asked one round trip
    // before it came, and the next comes a round trip after it is asked.
    return now - fresh_since > ACCOUNTS_FRESHNESS + 2 * round_trip;
}

void DatabaseHealth::take_failure(const std::exception_ptr& failure)
{
    if (!failure)
        return;
    try {
        std::rethrow_exception(failure);
    } catch (const DatabaseUnavailable& error) {
        unreachable = true;
        log_once(error);
    } catch (const DatabaseError& error) {
        log_once(error);
    }
}

void DatabaseHealth::note(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const DatabaseError& error) {
        log_once(error);
    }
}

void DatabaseHealth::log_once(const DatabaseError& error)
{
    // A database that is down fails every request; the log says so once.
    if (logged_failure == error.what())
        return;
    logged_failure = error.what();
    log.note(logged_failure);
}

void DatabaseHealth::say_unreachable()
{
    if (said_unreachable)
        return;
    said_unreachable = true;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(patience());
    log.note("the database has not answered for " + QByteArray::number(waited.count()) +
             " ms: the requests that need it are refused until it answers again");
}
