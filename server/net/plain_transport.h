// SPDX-License-Identifier: MIT

#pragma once

#include "server/net/transport.h"

// The bytes as they are, straight through the socket.
class PlainTransport final : public Transport
{
public:
    Result handshake(int socket) override;
    Result read(int socket, char* into, qsizetype size) override;
    Result peek(int socket, char* into, qsizetype size) override;
    Result write(int socket, QByteArrayView bytes) override;
    void shutdown(int socket) override;
    void forget(int socket) override;
    QByteArrayView failure(int socket) const override;
};
