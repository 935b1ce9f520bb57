// SPDX-License-Identifier: MIT

#include "protocol/plain_channel.h"

#include "common/system_error.h"
#include "protocol/chat_client_error.h"
#include "protocol/socket_wait.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

// Moves bytes over a socket by trying the system call first and waiting with poll events only when
// it would block. Sending and receiving each work against a deadline made from the same timeout.
// The endpoint is kept by reference and must outlive the channel, and the descriptor is never
// closed here.
PlainChannel::PlainChannel(int fd, const ServerEndpoint& server, std::chrono::milliseconds timeout)
    : fd(fd)
    , server(server)
    , timeout(timeout)
{}

void PlainChannel::send(QByteArrayView data)
{
    auto deadline = Clock::now() + timeout;
    while (!data.isEmpty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE, which would by default end the process.
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            // Once connected, the rest of the request is one operation under one bound.
            if (!taken)
                deadline = Clock::now() + timeout;
            taken = true;
            // A send may take only part: if 30 of 100 bytes went, the next round offers the other
            // 70.
            data = data.sliced(sent);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            throw transport_error(server, system_error_text(errno));
        // Still connecting, or connected with a full send buffer.
        const short ready = wait_for_server(server, fd, POLLOUT, deadline);
        // Before the first byte these events mean that connecting failed, and the socket holds the
        // reason. Later the loop returns to send(), whose errno tells.
        if (!taken && (ready & (POLLERR | POLLHUP)))
            throw transport_error(server, system_error_text(connection_error(fd)));
    }
}

qsizetype PlainChannel::receive(char* buffer, qsizetype size, bool wait_first)
{
    // Set once, so interruptions and repeated waits do not extend the time allowed.
    const auto deadline = Clock::now() + timeout;
    if (wait_first)
        wait_for_server(server, fd, POLLIN, deadline);
    for (;;) {
        const ssize_t received = ::recv(fd, buffer, size, 0);
        // Zero is passed on too: for a non-empty buffer it means that the peer has ended its
        // stream.
        if (received >= 0)
            return received;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            wait_for_server(server, fd, POLLIN, deadline);
        else if (errno != EINTR)
            throw transport_error(server, system_error_text(errno));
    }
}
