// SPDX-License-Identifier: MIT

#include "server/net/pending_jobs.h"

#include "server/auth/password_verifier.h"
#include "server/net/connection.h"

namespace {

Connection* take(std::unordered_map<quint64, Connection*>& waiting, quint64 ticket)
{
    const auto it = waiting.find(ticket);
    if (it == waiting.end())
        return nullptr;
    Connection* const connection = it->second;
    waiting.erase(it);
    return connection;
}

} // namespace

PendingJobs::PendingJobs(PasswordVerifier& verifier)
    : verifier(verifier)
{}

void PendingJobs::wait_for_check(Connection& connection, PasswordCheck check)
{
    checking.emplace(connection.serial, std::pair(&connection, std::move(check)));
}

void PendingJobs::wait_for_store(Connection& connection)
{
    storing.emplace(connection.serial, &connection);
}

void PendingJobs::wait_for_build(Connection& connection, quint64 ticket)
{
    connection.build_ticket = ticket;
    building.emplace(ticket, &connection);
}

std::optional<std::pair<Connection*, PasswordCheck>> PendingJobs::checked(quint64 ticket)
{
    const auto it = checking.find(ticket);
    if (it == checking.end())
        return std::nullopt;
    auto waiting = checking.extract(it);
    return std::move(waiting.mapped());
}

Connection* PendingJobs::stored(quint64 ticket)
{
    return take(storing, ticket);
}

Connection* PendingJobs::built(quint64 ticket)
{
    return take(building, ticket);
}

void PendingJobs::forget(const Connection& connection)
{
    switch (connection.state) {
    case Connection::State::Verifying:
        checking.erase(connection.serial);
        verifier.cancel(connection.serial, connection.client);
        break;
    case Connection::State::Storing:
        storing.erase(connection.serial);
        break;
    case Connection::State::Building:
        // The reply is built all the same: it goes into the cache.
        building.erase(connection.build_ticket);
        break;
    case Connection::State::ReadingProxyHeader:
    case Connection::State::Handshaking:
    case Connection::State::Reading:
    case Connection::State::Writing:
    case Connection::State::Draining:
        break;
    }
}
