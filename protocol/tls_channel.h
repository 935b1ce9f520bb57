// SPDX-License-Identifier: MIT

#pragma once

#include "protocol/channel.h"
#include "protocol/server_endpoint.h"

#include <QByteArrayView>

#include <chrono>
#include <memory>

struct ssl_st;

// One TLS connection to the server's host over a connected, non-blocking socket that stays the
// caller's: TLS 1.2 or newer, the server's certificate verified against the endpoint's
// certificate authorities or the system's trust store and against its host. Every wait for the
// server (each step of the handshake, the sending of the request, each receive) is bounded by
// `timeout`; every failure throws the transport error in one line a user can act on.
//
// The last session of a whole exchange is kept in memory, never on disk, so that the next
// exchange with the same server resumes it with an abbreviated handshake.
class TlsChannel final : public Channel
{
public:
    // Shakes hands.
    TlsChannel(int fd, const ServerEndpoint& server, std::chrono::milliseconds timeout);
    ~TlsChannel() override;
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    void send(QByteArrayView data) override;
    // A read may find bytes that TLS holds already, so it never waits first.
    qsizetype receive(char* buffer, qsizetype size, bool wait_first) override;
    // Ends a whole exchange with a close_notify, without waiting for the server's, which keeps
    // its session fit for resumption.
    void finish() override;

private:
    // Waits for what the last call of the TLS library asked for; throws on a failure.
    void wait_after(int result);

    struct Free
    {
        void operator()(ssl_st* ssl) const;
    };
    std::unique_ptr<ssl_st, Free> ssl;
    int fd;
    const ServerEndpoint& server;
    std::chrono::milliseconds timeout;
};
