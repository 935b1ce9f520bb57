// SPDX-License-Identifier: MIT

#include "tests/support/raw_connection.h"

#include "tests/support/socket_addresses.h"

#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// Opens a blocking IPv4 socket to a loopback port and moves raw bytes over it; the time-out is set
// on the socket, so it bounds each system call and not a whole exchange. Only setting up throws:
// later, send() gives up silently and a failed receive returns an empty array. The flag that
// receive_some() sets anew each time tells a normal close from a time-out or a reset.
RawConnection::RawConnection(quint16 port, std::chrono::milliseconds timeout,
                             int receive_buffer_bytes, const char* source)
{
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    // Set before connect(), since TCP agrees on its window scaling in the handshake; 0 keeps the
    // system's default.
    if (receive_buffer_bytes > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
    // Split into seconds and microseconds: 2500 ms gives 2 s and 500000 µs. A time-out of 0 would
    // mean waiting without a bound.
    timeval bound{};
    bound.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    bound.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);

    if (source) {
        const sockaddr_in from = ipv4_address(source);
        // The port in `from` is 0, so the kernel picks one. The destructor does not run when a
        // constructor throws, hence the close by hand.
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            throw std::runtime_error("cannot bind to the source address");
        }
    }

    const sockaddr_in address = loopback_address(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect to the loopback port");
    }
}

RawConnection::~RawConnection()
{
    ::close(fd);
}

void RawConnection::send(QByteArrayView bytes)
{
    while (!bytes.isEmpty()) {
        // May take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns a
        // write to a closed connection into an error instead of a SIGPIPE that would end the test.
        const ssize_t sent =
            ::send(fd, bytes.data(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        bytes = bytes.sliced(sent);
    }
}

void RawConnection::close_sending()
{
    ::shutdown(fd, SHUT_WR);
}

QByteArray RawConnection::receive_all()
{
    QByteArray received;
    for (;;) {
        const QByteArray piece = receive_some(64 * 1024);
        if (piece.isEmpty())
            return received;
        received += piece;
    }
}

QByteArray RawConnection::receive_some(qsizetype limit)
{
    QByteArray piece(limit, Qt::Uninitialized);
    const ssize_t received = ::recv(fd, piece.data(), static_cast<size_t>(limit), 0);
    // Only 0 is an orderly close; -1 is a time-out or an error. `limit` must be above 0, as a
    // receive of no bytes also returns 0.
    closed = received == 0;
    piece.resize(received > 0 ? received : 0);
    return piece;
}

QByteArray RawConnection::exchange(quint16 port, QByteArrayView bytes, bool close_sending,
                                   const char* source)
{
    RawConnection connection(port, std::chrono::seconds(10), 0, source);
    connection.send(bytes);
    if (close_sending)
        connection.close_sending();
    return connection.receive_all();
}
