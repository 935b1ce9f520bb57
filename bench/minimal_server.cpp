// SPDX-License-Identifier: MIT

#include "bench/minimal_server.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

MinimalServer::MinimalServer(QByteArray reply)
    : reply(std::move(reply))
{
    start();
}

MinimalServer::MinimalServer(Answer answer)
    : answer(std::move(answer))
{
    start();
}

void MinimalServer::start()
{

    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 128);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    listening_port = ntohs(address.sin_port);
    thread = std::thread([this] { serve(); });
}

MinimalServer::~MinimalServer()
{
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);
    thread.join();
    ::close(listener);
}

void MinimalServer::serve()
{
    char buffer[4096];
    while (!stopping) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        QByteArray request;
        for (;;) {
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            if (answer)
                request.append(buffer, n);
            if (std::memchr(buffer, '\n', n))
                break;
        }
        const QByteArray out = answer ? answer(request) : reply;
        for (qsizetype sent = 0; sent < out.size();) {
            const ssize_t n =
                ::send(connection, out.constData() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += n;
        }
        ::close(connection);
    }
}
