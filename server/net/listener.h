// SPDX-License-Identifier: MIT

#pragma once

#include "server/file_descriptor.h"

#include <QByteArray>
#include <QString>

#include <sys/socket.h>

// The server's listening TCP socket, non-blocking, and the text form of socket addresses.
class Listener
{
public:
    // Listens at once; throws StartupError, saying where and why, when it cannot.
    Listener(const QString& address, quint16 port);

    int fd() const { return socket.get(); }
    bool is_listening() const { return socket.is_open(); }
    // The address and port actually listened on: "127.0.0.1:5050", "[::1]:5050".
    QString listening_at() const;

    // One waiting connection, non-blocking, or an empty descriptor with errno set.
    FileDescriptor accept(sockaddr_storage& client) const;
    // Stops listening; clients that connect from now on are refused by the system.
    void close() { socket.reset(); }

private:
    FileDescriptor socket;
    sockaddr_storage bound{};
};
