// SPDX-License-Identifier: MIT

#include "server/net/plain_transport.h"

#include <cerrno>
#include <sys/socket.h>

namespace {

// Runs a receive or send again when a signal interrupts it, and sorts out how it ended.
template <typename Call> Transport::Result settle(Call call)
{
    for (;;) {
        const ssize_t moved = call();
        if (moved >= 0)
            return {Transport::Status::Done, moved};
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return {Transport::Status::WouldBlock, 0};
        return {Transport::Status::Lost, 0};
    }
}

// A receive of nothing is the client's end of sending.
Transport::Result received(Transport::Result result)
{
    if (result.status == Transport::Status::Done && result.bytes == 0)
        result.status = Transport::Status::Closed;
    return result;
}

} // namespace

Transport::Result PlainTransport::handshake(int)
{
    return {};
}

Transport::Result PlainTransport::read(int socket, char* into, qsizetype size)
{
    return received(settle([&] { return ::recv(socket, into, static_cast<size_t>(size), 0); }));
}

Transport::Result PlainTransport::peek(int socket, char* into, qsizetype size)
{
    return received(
        settle([&] { return ::recv(socket, into, static_cast<size_t>(size), MSG_PEEK); }));
}

Transport::Result PlainTransport::write(int socket, QByteArrayView bytes)
{
    return settle([&] {
        return ::send(socket, bytes.data(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL);
    });
}

void PlainTransport::shutdown(int socket)
{
    ::shutdown(socket, SHUT_WR);
}

void PlainTransport::forget(int) {}

QByteArrayView PlainTransport::failure(int) const
{
    return {};
}
