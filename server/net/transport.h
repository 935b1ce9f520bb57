// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArrayView>
#include <QtGlobal>

// How a connection's bytes go in and out of its socket. The connection's states call only
// these operations, so that an encrypted transport can stand beside the plain one. Every
// socket is non-blocking and watched for both directions at once, edge-triggered: an operation
// that would block is tried again at the connection's next event, whichever direction it was
// waiting for (an encrypted read may need to write first, and the other way round).
class Transport
{
public:
    enum class Status
    {
        // `bytes` went through; a handshake is over.
        Done,
        // Nothing can go through before the connection's next event.
        WouldBlock,
        // The client closed its sending side; only a read or a peek says so.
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
    virtual Result handshake(int socket) = 0;
    // Takes up to `size` bytes of the client's.
    virtual Result read(int socket, char* into, qsizetype size) = 0;
    // Looks at up to `size` bytes on the bare socket and leaves them there.
    virtual Result peek(int socket, char* into, qsizetype size) = 0;
    // Writes what fits of `bytes`.
    virtual Result write(int socket, QByteArrayView bytes) = 0;
    // Ends the server's sending side once the response is out.
    virtual void shutdown(int socket) = 0;
    // The connection on `socket` is about to close: lets go of what was kept for it.
    virtual void forget(int socket) = 0;
    // Why the transport lost the connection, for the log; empty when it has nothing to add.
    virtual QByteArrayView failure(int socket) const = 0;
};
