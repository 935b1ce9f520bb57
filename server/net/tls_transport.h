// SPDX-License-Identifier: MIT

#pragma once

#include "server/net/transport.h"

#include <memory>
#include <vector>

class TlsContext;
struct ssl_st;

// TLS over each connection's socket, non-blocking inside the event loop. A connection's TLS
// state is made when its handshake starts, from the context in force at that moment, and
// dropped when the connection closes. Before the handshake (the PROXY protocol header, a
// refusal at accept) a read is a plain receive and a write sends nothing: no plain-text line
// goes to a TLS client.
class TlsTransport final : public Transport
{
public:
    explicit TlsTransport(const TlsContext& context);
    ~TlsTransport() override;

    Result handshake(int socket) override;
    Result read(int socket, char* into, qsizetype size) override;
    Result peek(int socket, char* into, qsizetype size) override;
    Result write(int socket, QByteArrayView bytes) override;
    void shutdown(int socket) override;
    void forget(int socket) override;
    QByteArrayView failure(int socket) const override;

private:
    struct Free
    {
        void operator()(ssl_st* ssl) const;
    };
    struct Link
    {
        std::unique_ptr<ssl_st, Free> ssl;
        // Why the handshake failed, for the log.
        QByteArrayView failure;
    };

    ssl_st* ssl_of(int socket) const;
    // Sorts out how an operation of the TLS library ended.
    Result settle(int socket, int result, std::size_t moved);

    const TlsContext& context;
    // By socket number, like the server's connections.
    std::vector<Link> links;
};
