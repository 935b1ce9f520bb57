// SPDX-License-Identifier: MIT

#pragma once

#include <chrono>
#include <optional>

// The deadlines of the open connections, earliest first. Every deadline is the same span from
// a time that only grows, so a new one goes at the end and the list stays in order: setting,
// moving and dropping a deadline take constant time, and no memory, since the links live in
// the entries themselves.
class DeadlineList
{
public:
    using Clock = std::chrono::steady_clock;

    // What has a deadline derives from this. It must not be copied or moved while armed.
    class Entry
    {
    public:
        bool armed() const { return in_list; }
        Clock::time_point deadline() const { return due; }

    private:
        friend class DeadlineList;
        Clock::time_point due;
        Entry* earlier = nullptr;
        Entry* later = nullptr;
        bool in_list = false;
    };

    explicit DeadlineList(Clock::duration span);
    DeadlineList(const DeadlineList&) = delete;
    DeadlineList& operator=(const DeadlineList&) = delete;

    // Gives `entry` the deadline one span after `now`, in place of any it had. `now` must not
    // be earlier than at the last call.
    void arm(Entry& entry, Clock::time_point now);
    // Takes away `entry`'s deadline, if it has one.
    void disarm(Entry& entry);
    // The entry with the earliest deadline, if that is `now` or before.
    Entry* first_expired(Clock::time_point now) const;
    // The entry with the earliest deadline, and the one after `entry`: null at the end.
    Entry* earliest() const { return first; }
    static Entry* later_than(const Entry& entry) { return entry.later; }
    // The earliest deadline, if any entry has one.
    std::optional<Clock::time_point> next() const;

private:
    const Clock::duration span;
    Entry* first = nullptr;
    Entry* last = nullptr;
};
