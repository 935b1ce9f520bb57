// SPDX-License-Identifier: MIT

#pragma once

#include "server/service/request.h"

#include <QByteArray>
#include <QString>

#include <exception>
#include <utility>
#include <variant>
#include <vector>

// The response line.
struct Reply
{
    QByteArray line;
};

// What a request waits for off the event loop.
enum class Wait
{
    // Its password's check, on the verifier's threads.
    Check,
    // Its message's commit, on the writer's threads.
    Store,
    // The answers of its questions to the store.
    Questions,
};

// A request that waits under `number`, which ChatService::take_answers() or
// ChatService::expire() gives the outcome of.
struct Ticket
{
    quint64 number = 0;
    Wait wait = Wait::Questions;
};

// What becomes of a request line: its response, or what must be done elsewhere first.
struct Outcome
{
    std::variant<Reply, Ticket> next;
    // For the log.
    Action action = Action::None;
    QString username;
    QByteArrayView result;
};

// Outcomes of requests that waited for the store, by their tickets.
using Answered = std::vector<std::pair<quint64, Outcome>>;

// `request` answered with `response`, logged as "ok".
Outcome answered(const Request& request, QByteArray response);
// `request` refused; the response line says why.
Outcome refused(const Request& request, Refusal refusal);
// `request` refused because its work with the database failed with the DatabaseError
// `failure`: the database could not be reached, or the message was not stored or the
// conversation not read.
Outcome refused_after(const Request& request, const std::exception_ptr& failure);
// The next step of `request`, which is not a reply.
template <typename Next> Outcome next_step(const Request& request, Next next)
{
    Outcome outcome;
    outcome.next = std::move(next);
    outcome.action = request.action;
    outcome.username = request.username;
    return outcome;
}
