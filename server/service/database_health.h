// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>

#include <optional>

#include <array>
#include <chrono>
#include <exception>

class DatabaseError;
class RequestLog;

// Whether the database answers, as the lookout's short questions tell: false while the one out
// has waited longer than patience() with no word at all from the database meanwhile, or since
// a question failed because the database could not be reached, until the lookout's next
// answer. Long reads of conversations do not count: a database that is slow to read a long
// conversation still answers. The patience grows with the lookout's slowest recent round
// trips, so that a database a second away is served slowly rather than refused, while a link
// to a nearby one that goes silent is told within a second.
//
// The load balancer's agent hears agent_up(), which follows answers() only once the other
// state has lasted AGENT_HOLD, so that a database whose answers come late now and then
// does not take the instance in and out of service with each.
//
// It also says how fresh the accounts are, which the lookout's questions read, and writes the
// log's lines about the database once per change, never once per request.
class DatabaseHealth
{
public:
    using Clock = std::chrono::steady_clock;

    // How long a request may wait for the database before it is told that the database
    // cannot be reached: within a second of its arrival, with room for the turn it ends in.
    static constexpr std::chrono::milliseconds DATABASE_PATIENCE{800};
    // The most the patience grows to, for a slow database: well within the five seconds a
    // client waits for its answer.
    static constexpr std::chrono::milliseconds LONGEST_PATIENCE{3000};
    static constexpr std::chrono::milliseconds AGENT_HOLD{1000};

    // The accounts were read at `now`, as the server starts.
    DatabaseHealth(RequestLog& log, Clock::time_point now);

    bool answers(Clock::time_point now) const;
    // How long the lookout's question may be out without a word from the database: twice the
    // slowest of its recent round trips, within DATABASE_PATIENCE and LONGEST_PATIENCE.
    Clock::duration patience() const;
    // Something came from the database at `now` (an answer, a commit, a sync of the change
    // feed): it is there, however late the lookout's answer.
    void heard_from(Clock::time_point now) { last_heard = now; }
    // Looks at answers() at `now`, every turn and before the agent is answered, and moves
    // agent_up() when the other state has lasted AGENT_HOLD.
    void follow(Clock::time_point now);
    // What the agent port says.
    bool agent_up() const { return agent_answers; }
    // Whether the lookout's question is out.
    bool lookout_out() const { return asked; }
    void lookout_asked(Clock::time_point now);
    // The answer to the question asked at `asked_at` came at `now`: the database answers.
    void lookout_answered(Clock::time_point asked_at, Clock::time_point now);
    void lookout_failed();
    // Whether the accounts are older than a request may be served from, beyond the
    // database's round trips.
    bool accounts_stale(Clock::time_point now) const;

    // Notes the DatabaseError `failure` of any question to the store; one of
    // DatabaseUnavailable means that the database does not answer.
    void take_failure(const std::exception_ptr& failure);
    // Writes the DatabaseError `failure` of other work (a commit) to the log, unless it said
    // the same last.
    void note(const std::exception_ptr& failure);
    // Says once, until it answers again, that requests are refused for want of the database.
    void say_unreachable();

private:
    void log_once(const DatabaseError& error);

    RequestLog& log;
    bool asked = false;
    Clock::time_point asked_at;
    // When the question last answered was asked, and how long its answer took.
    Clock::time_point fresh_since;
    Clock::duration round_trip{};
    // The lookout's latest round trips, oldest overwritten first.
    std::array<Clock::duration, 8> recent_round_trips{};
    size_t next_round_trip = 0;
    Clock::time_point last_heard;
    bool agent_answers = true;
    // Since when answers() has said otherwise than the agent, if it has.
    std::optional<Clock::time_point> agent_differs_since;
    bool unreachable = false;
    // Whether the log has said that the database does not answer, and not yet that it does.
    bool said_unreachable = false;
    // The last failure written to the log, which is not repeated while it lasts.
    QByteArray logged_failure;
};
