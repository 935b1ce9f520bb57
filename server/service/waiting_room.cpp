// SPDX-License-Identifier: MIT

#include "server/service/waiting_room.h"

quint64 WaitingRoom::enter(Waiter waiter, Stage stage)
{
    const quint64 ticket = new_ticket();
    arrivals.emplace_back(waiter.since, ticket);
    file(ticket, std::move(waiter), stage);
    return ticket;
}

void WaitingRoom::file(quint64 ticket, Waiter waiter, Stage stage)
{
    waiter.stage = stage;
    switch (stage) {
    case Stage::Accounts:
    case Stage::Peer:
        for_accounts.push_back(ticket);
        break;
    case Stage::Changes:
        for_changes.push_back(ticket);
        break;
    case Stage::Conversation:
        for_lines[ConversationCache::key(waiter.user_id, waiter.peer_id)].push_back(ticket);
        break;
    case Stage::Cursor:
        for_cursors.push_back(ticket);
        break;
    case Stage::Rehash:
        break;
    }
    waiters.insert_or_assign(ticket, std::move(waiter));
}

std::optional<Waiter> WaitingRoom::take(quint64 ticket)
{
    auto waiting = waiters.extract(ticket);
    if (waiting.empty())
        return std::nullopt;
    return std::move(waiting.mapped());
}

const Waiter* WaitingRoom::find(quint64 ticket) const
{
    const auto it = waiters.find(ticket);
    return it == waiters.end() ? nullptr : &it->second;
}

std::optional<quint64> WaitingRoom::take_for_cursor()
{
    if (for_cursors.empty())
        return std::nullopt;
    const quint64 ticket = for_cursors.back();
    for_cursors.pop_back();
    return ticket;
}

std::optional<std::pair<ConversationCache::Key, std::vector<quint64>>> WaitingRoom::take_for_line()
{
    if (for_lines.empty())
        return std::nullopt;
    auto taken = for_lines.extract(for_lines.begin());
    return std::pair{taken.key(), std::move(taken.mapped())};
}

void WaitingRoom::answer(quint64 ticket, Outcome outcome)
{
    answered.emplace_back(ticket, std::move(outcome));
}

void WaitingRoom::forget_answered_arrivals()
{
    while (!arrivals.empty() && !waiters.contains(arrivals.front().second))
        arrivals.pop_front();
}

std::vector<std::pair<quint64, Waiter>> WaitingRoom::take_overdue(Clock::time_point now,
                                                                  Clock::duration patience)
{
    std::vector<std::pair<quint64, Waiter>> overdue;
    while (!arrivals.empty() && arrivals.front().first + patience <= now) {
        const quint64 ticket = arrivals.front().second;
        arrivals.pop_front();
        if (std::optional<Waiter> waiter = take(ticket))
            overdue.emplace_back(ticket, std::move(*waiter));
    }
    return overdue;
}
