// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArrayView>

#include <chrono>
#include <memory>

struct ssl_st;

// One TLS connection to SERVER_HOST over a connected, non-blocking socket that stays the
// caller's: TLS 1.2 or newer, the server's certificate verified against SERVER_TLS_CA or the
// system's trust store and against SERVER_HOST. Every wait for the server (each step of the
// handshake, the sending of the request, each receive) is bounded by `timeout`; every failure
// throws the transport error in one line a user can act on.
//
// The last session of a whole exchange is kept in memory, never on disk, so that the next
// exchange with the same server resumes it with an abbreviated handshake.
class TlsChannel
{
public:
    TlsChannel(int fd, std::chrono::milliseconds timeout);
    ~TlsChannel();
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    void send(QByteArrayView data);
    // At most `size` bytes; 0 means the server closed.
    qsizetype receive(char* buffer, qsizetype size);
    // Ends a whole exchange with a close_notify, without waiting for the server's, which keeps
    // its session fit for resumption.
    void close();

private:
    // Waits for what the last call of the TLS library asked for; throws on a failure.
    void wait_after(int result);

    struct Free
    {
        void operator()(ssl_st* ssl) const;
    };
    std::unique_ptr<ssl_st, Free> ssl;
    int fd;
    std::chrono::milliseconds timeout;
};
