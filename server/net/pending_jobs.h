// SPDX-License-Identifier: MIT

#pragma once

#include "server/service/chat_service.h"

#include <QtGlobal>

#include <optional>
#include <unordered_map>
#include <utility>

struct Connection;
class PasswordVerifier;

// The connections that wait for work done apart from their own events: a password check or
// the storing of a message on worker threads, under the connection's serial, or the store's
// answer to a fetch (or to a request whose user is not known yet), under its ticket. A new kind of
// job is added here, to the states and to ChatServer::deliver(), and nowhere else.
class PendingJobs
{
public:
    explicit PendingJobs(PasswordVerifier& verifier);
    PendingJobs(const PendingJobs&) = delete;
    PendingJobs& operator=(const PendingJobs&) = delete;

    // The connection waits for its password check, which the verifier has taken.
    void wait_for_check(Connection& connection, PasswordCheck check);
    // The connection waits for its message, which the writer has taken, to be stored.
    void wait_for_store(Connection& connection);
    // The connection waits for the reply of `ticket`.
    void wait_for_build(Connection& connection, quint64 ticket);

    // The connection that waited for the check of `ticket`, with the check; none once that
    // connection closed.
    std::optional<std::pair<Connection*, PasswordCheck>> checked(quint64 ticket);
    // The connection that waited for the message of `ticket` to be stored, or null.
    Connection* stored(quint64 ticket);
    // The connection that waited for the reply of `ticket`, or null.
    Connection* built(quint64 ticket);

    // Stops waiting for whatever job the closing connection waited for: a check that still
    // waits for a thread is dropped; a message is stored and a reply built all the same.
    void forget(const Connection& connection);

private:
    PasswordVerifier& verifier;
    std::unordered_map<quint64, std::pair<Connection*, PasswordCheck>> checking;
    std::unordered_map<quint64, Connection*> storing;
    std::unordered_map<quint64, Connection*> building;
};
