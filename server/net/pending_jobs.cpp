// SPDX-License-Identifier: MIT

#include "server/net/pending_jobs.h"

#include "server/net/connection.h"
#include "server/service/chat_service.h"

// Maps a ticket to the connection waiting under it.
PendingJobs::PendingJobs(ChatService& service)
    : service(service)
{}

void PendingJobs::wait(Connection& connection, quint64 ticket)
{
    connection.ticket = ticket;
    waiting.emplace(ticket, &connection);
}

Connection* PendingJobs::take(quint64 ticket)
{
    auto taken = waiting.extract(ticket);
    return taken.empty() ? nullptr : taken.mapped();
}

void PendingJobs::forget(const Connection& connection)
{
    // take() leaves `connection.ticket` set, so only a successful erase shows that the job is
    // still awaited and the service has to be told.
    if (connection.ticket != 0 && waiting.erase(connection.ticket) > 0)
        service.forget(connection.ticket);
}
