// SPDX-License-Identifier: MIT

#include "server/net/socket_io.h"

#include <cerrno>
#include <sys/socket.h>

namespace {

// Runs a receive or send again when a signal interrupts it, and sorts out how it ended.
template <typename Call> Transport::Result settle(Call call)
{
    for (;;) {
        const ssize_t moved = call();
        // Zero counts as Done here; only receive() turns it into the client's end of sending.
        if (moved >= 0)
            return {Transport::Status::Done, moved};
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return {Transport::Status::WouldBlock, 0};
        return {Transport::Status::Lost, 0};
    }
}

} // namespace

Transport::Result socket_io::receive(int socket, char* into, qsizetype size, int flags)
{
    Transport::Result result =
        settle([&] { return ::recv(socket, into, static_cast<size_t>(size), flags); });
    // recv also returns 0 when asked for 0 bytes, so a call with size 0 would report Closed too.
    if (result.status == Transport::Status::Done && result.bytes == 0)
        result.status = Transport::Status::Closed;
    return result;
}

Transport::Result socket_io::send(int socket, QByteArrayView bytes)
{
    return settle([&] {
        // Without MSG_NOSIGNAL, sending to a connection the client has closed could raise SIGPIPE,
        // which by default ends the process; with it, the call fails and settle() returns Lost.
        return ::send(socket, bytes.data(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL);
    });
}
