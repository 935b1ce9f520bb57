// SPDX-License-Identifier: MIT

#pragma once

#include "server/net/transport.h"

// The bytes as they are, straight through the socket.
class PlainTransport final : public Transport
{
public:
    Result handshake(Connection& connection) override;
    Result read(Connection& connection, char* into, qsizetype size) override;
    Result write(Connection& connection, QByteArrayView bytes) override;
    void shutdown(Connection& connection) override;
    // A client's end is a FIN, which is no data: the connection closes at once.
    bool drains_before_close() const override { return false; }
    QByteArray reload() override;
};
