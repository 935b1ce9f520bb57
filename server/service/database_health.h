// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>

#include <chrono>
#include <exception>

class DatabaseError;
class RequestLog;

// Whether the database answers, as the lookout's short questions tell: false while the one out
// has waited longer than DATABASE_PATIENCE, or since a question failed because the database
// could not be reached, until the lookout's next answer. Long reads of conversations do not
// count: a database that is slow to read a long conversation still answers. It also says how
// fresh the accounts are, which the lookout's questions read, and writes the log's lines
// about the database once per change, never once per request.
class DatabaseHealth
{
public:
    using Clock = std::chrono::steady_clock;

    // How long a request may wait for the database before it is told that the database
    // cannot be reached: within a second of its arrival, with room for the turn it ends in.
    static constexpr std::chrono::milliseconds DATABASE_PATIENCE{800};

    // The accounts were read at `now`, as the server starts.
    DatabaseHealth(RequestLog& log, Clock::time_point now);

    bool answers(Clock::time_point now) const;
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
    bool unreachable = false;
    // Whether the log has said that the database does not answer, and not yet that it does.
    bool said_unreachable = false;
    // The last failure written to the log, which is not repeated while it lasts.
    QByteArray logged_failure;
};
