// SPDX-License-Identifier: MIT

#include "server/net/agent_port.h"

#include <sys/socket.h>

namespace {

// Checks answered in one turn of the loop, so that a flood of them cannot starve the clients.
constexpr int CHECKS_PER_TURN = 64;

} // namespace

AgentPort::AgentPort(const QString& address, quint16 port)
    : listener(address, port)
{}

void AgentPort::answer(bool database_answers)
{
    const QByteArrayView state = database_answers ? "up\n" : "down\n";
    for (int accepted = 0; accepted < CHECKS_PER_TURN; ++accepted) {
        sockaddr_storage address{};
        const FileDescriptor socket = listener.accept(address);
        if (!socket.is_open())
            return;
        ::send(socket.get(), state.data(), static_cast<size_t>(state.size()), MSG_NOSIGNAL);
    }
}
