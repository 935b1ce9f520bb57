// SPDX-License-Identifier: MIT

#include "server/net/deadline_list.h"

// Keeps armed entries linked in order of their due times. Arming appends at the tail, so the head
// is the earliest as long as `now` never goes back, and the expiry queries look only there.
DeadlineList::DeadlineList(Clock::duration span)
    : span(span)
{}

void DeadlineList::arm(Entry& entry, Clock::time_point now)
{
    // Unlink before `last` is read: the entry may itself be the tail, and would then link to
    // itself.
    disarm(entry);
    entry.due = now + span;
    entry.earlier = last;
    entry.later = nullptr;
    entry.in_list = true;
    if (last)
        last->later = &entry;
    else
        first = &entry;
    last = &entry;
}

void DeadlineList::disarm(Entry& entry)
{
    if (!entry.in_list)
        return;
    if (entry.earlier)
        entry.earlier->later = entry.later;
    else
        first = entry.later;
    if (entry.later)
        entry.later->earlier = entry.earlier;
    else
        last = entry.earlier;
    entry.earlier = nullptr;
    entry.later = nullptr;
    entry.in_list = false;
}

DeadlineList::Entry* DeadlineList::first_expired(Clock::time_point now) const
{
    return first && first->due <= now ? first : nullptr;
}

std::optional<DeadlineList::Clock::time_point> DeadlineList::next() const
{
    if (!first)
        return std::nullopt;
    return first->due;
}
