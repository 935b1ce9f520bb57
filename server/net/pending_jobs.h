// SPDX-License-Identifier: MIT

#pragma once

#include <QtGlobal>

#include <unordered_map>

struct Connection;
class ChatService;

// The connections whose requests wait for work done apart from their own events (a password
// check, a message's commit, the store's answers), by the ticket that the service gave them.
class PendingJobs
{
public:
    explicit PendingJobs(ChatService& service);
    PendingJobs(const PendingJobs&) = delete;
    PendingJobs& operator=(const PendingJobs&) = delete;

    // The connection waits for the outcome of `ticket`.
    void wait(Connection& connection, quint64 ticket);
    // The connection that waited for the outcome of `ticket`, no longer waiting; null once that
    // connection closed.
    Connection* take(quint64 ticket);
    // The closing connection waits no more; the service learns that nobody waits for its
    // ticket, so that a check that has not begun is dropped.
    void forget(const Connection& connection);

private:
    ChatService& service;
    std::unordered_map<quint64, Connection*> waiting;
};
