// SPDX-License-Identifier: MIT

#pragma once

#include "server/net/tls_context.h"
#include "server/net/transport.h"

#include <cstddef>

// TLS over each connection's socket, non-blocking inside the event loop, with the context made
// from the server's certificate files. A connection's TLS session is made when its handshake
// starts, from the context in force at that moment, and kept on the connection until it
// closes: a reload changes only the sessions to come. Before the handshake (a refusal at accept) a
// read is a plain receive and a write sends nothing: no plain-text line goes to a TLS client.
class TlsTransport final : public Transport
{
public:
    // Throws StartupError saying why the files do not load.
    explicit TlsTransport(const TlsContext::Files& files);

    Result handshake(Connection& connection) override;
    Result read(Connection& connection, char* into, qsizetype size) override;
    Result write(Connection& connection, QByteArrayView bytes) override;
    void shutdown(Connection& connection) override;
    bool drains_before_close() const override { return true; }
    QByteArray reload() override;

private:
    // Sorts out how an operation of the TLS library ended.
    Result settle(Connection& connection, int result, std::size_t moved);

    TlsContext context;
};
