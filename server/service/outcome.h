// SPDX-License-Identifier: MIT

#pragma once

#include "server/auth/credential_cache.h"
#include "server/service/request.h"
#include "server/store/message_cost.h"

#include <QByteArray>
#include <QString>

#include <utility>
#include <variant>
#include <vector>

// The response line.
struct Reply
{
    QByteArray line;
};

// A request that waits for its password to be checked against `password_hash`.
struct PasswordCheck
{
    Request request;
    QByteArray password_hash;
    // 0 when the username is unknown: the password is then checked against a decoy hash,
    // so that an unknown user takes as long to refuse as a wrong password.
    qint64 account_id = 0;
    // The accounts' generation when the check began (AccountBook::generation()).
    quint64 accounts_generation = 0;
    CredentialCache::Digest digest{};
};

// The message of a send, which the caller stores off the event loop and then passes on to
// ChatService::stored().
struct NewMessage
{
    qint64 sender_id = 0;
    qint64 recipient_id = 0;
    // UTF-8.
    QByteArray text;
    // Empty when the send names none.
    QByteArray send_key;
    MessageCost cost;
};

// A request that waits for the store's answer under `ticket`; ChatService::take_answers() or
// ChatService::expire() gives its outcome.
struct StoreTicket
{
    quint64 ticket = 0;
};

// What becomes of a request line: its response, or what must be done elsewhere first.
struct Outcome
{
    std::variant<Reply, PasswordCheck, NewMessage, StoreTicket> next;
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
// The next step of `request`, which is not a reply.
template <typename Next> Outcome next_step(const Request& request, Next next)
{
    Outcome outcome;
    outcome.next = std::move(next);
    outcome.action = request.action;
    outcome.username = request.username;
    return outcome;
}
