// SPDX-License-Identifier: MIT

#include "bench/bare_client.h"

#include <arpa/inet.h>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

// Makes one blocking loopback connection per call, sends the request and receives until a piece
// holds a line feed or recv() returns zero or less. The address is set once here and only read by
// both exchanges, which otherwise share no state.
BareClient::BareClient(quint16 port)
{
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
}

bool BareClient::exchange(const QByteArray& request) const
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    ::send(fd, request.constData(), request.size(), MSG_NOSIGNAL);
    char piece[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        if (n <= 0 || std::memchr(piece, '\n', n))
            break;
    }
    ::close(fd);
    return true;
}

bool BareClient::exchange_same(const QByteArray& request, const QByteArray& known) const
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    ::send(fd, request.constData(), request.size(), MSG_NOSIGNAL);
    char piece[4096];
    qsizetype matched = 0;
    bool same = true;
    for (;;) {
        const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        if (n <= 0)
            break;
        // The length test comes first so that memcmp stays inside known. After a mismatch the loop
        // still receives the rest, only without comparing.
        same = same && matched + n <= known.size() &&
               std::memcmp(piece, known.constData() + matched, n) == 0;
        matched += n;
        if (std::memchr(piece, '\n', n))
            break;
    }
    ::close(fd);
    // A reply that ends early matches piece by piece, so the total decides: 4096 bytes of a known
    // 5000 give false.
    return same && matched == known.size();
}
