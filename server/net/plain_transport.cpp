// SPDX-License-Identifier: MIT

#include "server/net/plain_transport.h"

#include "server/net/connection.h"
#include "server/net/socket_io.h"

#include <sys/socket.h>

// Passes bytes unchanged between a connection's socket and its caller, with no handshake to carry
// out.
Transport::Result PlainTransport::handshake(Connection&)
{
    return {};
}

Transport::Result PlainTransport::read(Connection& connection, char* into, qsizetype size)
{
    return socket_io::receive(connection.socket.get(), into, size);
}

Transport::Result PlainTransport::write(Connection& connection, QByteArrayView bytes)
{
    return socket_io::send(connection.socket.get(), bytes);
}

// Ends only the sending half: the client sees the end of the stream, while bytes it still sends
// can be read.
void PlainTransport::shutdown(Connection& connection)
{
    ::shutdown(connection.socket.get(), SHUT_WR);
}

QByteArray PlainTransport::reload()
{
    return "SIGHUP: no TLS certificate to re-read";
}
