// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

struct Connection;

// How a connection's bytes go in and out of its socket. The connection's states call only
// these operations, so that an encrypted transport can stand beside the plain one; what a
// transport keeps for a connection (its TLS session, why it failed) the connection holds, and
// lets go of as it closes. Every socket is non-blocking and watched for both directions at
// once, edge-triggered: an operation that would block is tried again at the connection's next
// event, whichever direction it was waiting for (an encrypted read may need to write first,
// and the other way round).
class Transport
{
public:
    enum class Status
    {
        // `bytes` went through; a handshake is over.
        Done,
        // Nothing can go through before the connection's next event.
        WouldBlock,
        // The client closed its sending side; only a read says so.
        Closed,
        // The connection failed or was reset.
        Lost,
    };

    struct Result
    {
        Status status = Status::Done;
        qsizetype bytes = 0;
    };

    virtual ~Transport() = default;

    // Readies an admitted connection for its request, which may take several events; the
    // PROXY protocol header, when there is one, comes before this on the bare socket.
    virtual Result handshake(Connection& connection) = 0;
    // Takes up to `size` bytes of the client's.
    virtual Result read(Connection& connection, char* into, qsizetype size) = 0;
    // Writes what fits of `bytes`.
    virtual Result write(Connection& connection, QByteArrayView bytes) = 0;
    // Ends the server's sending side once the response is out.
    virtual void shutdown(Connection& connection) = 0;
    // Whether every connection ends by shutdown() and then reading what the client still
    // sends, rather than by a plain close: TLS says its end in a record of its own
    // (close_notify), which the client may send right after its request, and a record left
    // unread when the socket closes makes the kernel reset the connection, which can cost the
    // client its response.
    virtual bool drains_before_close() const = 0;
    // Re-reads the transport's files (SIGHUP) for the connections to come, and says for the
    // log what came of it.
    virtual QByteArray reload() = 0;
};
