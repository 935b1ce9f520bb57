// SPDX-License-Identifier: MIT

#include "server/net/tls_transport.h"

#include "server/net/connection.h"
#include "server/net/socket_io.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <sys/socket.h>

namespace {

// What the log says about a connection whose handshake failed.
constexpr QByteArrayView NOT_TLS = "not a TLS client";
constexpr QByteArrayView HANDSHAKE_FAILED = "TLS handshake failed";
constexpr QByteArrayView HANDSHAKE_CUT = "closed during the TLS handshake";

QByteArrayView handshake_failure(int error)
{
    // Here the stream itself ended or failed, so the library's error queue is not consulted.
    if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN)
        return HANDSHAKE_CUT;
    // Only peeks at the newest error, leaving the queue for settle() to clear. A plain HTTP
    // request, for example, gives SSL_R_HTTP_REQUEST and so NOT_TLS.
    switch (ERR_GET_REASON(::ERR_peek_last_error())) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_UNEXPECTED_MESSAGE:
        return NOT_TLS;
    // OpenSSL 3 reports a stream that ends without close_notify as a protocol error with this
    // reason, not as SSL_ERROR_SYSCALL.
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
        return HANDSHAKE_CUT;
    default:
        return HANDSHAKE_FAILED;
    }
}

// Takes what a client that is no TLS client already sent, so that closing the connection ends
// it rather than resetting it. Bounded, like the draining of a plain connection.
void drop_unread(int socket)
{
    char dropped[4096];
    // At most 16 pieces of 4096 bytes, 64 KiB, so that a client that keeps sending cannot hold up
    // the event loop. An interrupted call uses up one of the 16.
    for (int piece = 0; piece < 16; ++piece) {
        if (::recv(socket, dropped, sizeof dropped, MSG_DONTWAIT) <= 0 && errno != EINTR)
            return;
    }
}

} // namespace

void TlsSessionFree::operator()(ssl_st* ssl) const
{
    ::SSL_free(ssl);
}

TlsTransport::TlsTransport(const TlsContext::Files& files)
    : context(files)
{}

Transport::Result TlsTransport::settle(Connection& connection, int result, std::size_t moved)
{
    if (result == 1)
        return {Status::Done, static_cast<qsizetype>(moved)};
    SSL* ssl = connection.tls.get();
    // SSL_get_error looks at the thread's error queue as well as at the result. That is why the
    // callers clear the queue before their operation: an entry left by another connection could
    // turn a WouldBlock into Lost.
    const int error = ::SSL_get_error(ssl, result);
    switch (error) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return {Status::WouldBlock, 0};
    case SSL_ERROR_ZERO_RETURN:
        return {Status::Closed, 0};
    default:
        // Only a failure before the handshake is over records a reason. The reason must be worked
        // out before the queue is cleared below.
        if (!::SSL_is_init_finished(ssl)) {
            connection.transport_failure = handshake_failure(error);
            drop_unread(connection.socket.get());
        }
        ::ERR_clear_error();
        return {Status::Lost, 0};
    }
}

Transport::Result TlsTransport::handshake(Connection& connection)
{
    // The first call makes the session; calls after a WouldBlock go on with the same one, even if
    // a reload has replaced the context in between.
    if (!connection.tls) {
        connection.tls.reset(::SSL_new(context.get()));
        if (!connection.tls || ::SSL_set_fd(connection.tls.get(), connection.socket.get()) != 1) {
            connection.transport_failure = HANDSHAKE_FAILED;
            ::ERR_clear_error();
            return {Status::Lost, 0};
        }
        ::SSL_set_accept_state(connection.tls.get());
    }
    ::ERR_clear_error();
    return settle(connection, ::SSL_do_handshake(connection.tls.get()), 0);
}

Transport::Result TlsTransport::read(Connection& connection, char* into, qsizetype size)
{
    SSL* ssl = connection.tls.get();
    if (!ssl)
        return socket_io::receive(connection.socket.get(), into, size);
    ::ERR_clear_error();
    std::size_t moved = 0;
    const int result = ::SSL_read_ex(ssl, into, static_cast<std::size_t>(size), &moved);
    return settle(connection, result, moved);
}

Transport::Result TlsTransport::write(Connection& connection, QByteArrayView bytes)
{
    SSL* ssl = connection.tls.get();
    if (!ssl || !::SSL_is_init_finished(ssl))
        return {Status::Lost, 0};
    ::ERR_clear_error();
    std::size_t moved = 0;
    // The context allows partial writes, so success may cover only the first `moved` bytes. After
    // a WouldBlock the next call must offer the same bytes again, though they may lie elsewhere in
    // memory.
    const int result =
        ::SSL_write_ex(ssl, bytes.data(), static_cast<std::size_t>(bytes.size()), &moved);
    return settle(connection, result, moved);
}

void TlsTransport::shutdown(Connection& connection)
{
    // OpenSSL refuses SSL_shutdown while a handshake is under way, so an unfinished session gets
    // only the socket's own shutdown.
    if (SSL* ssl = connection.tls.get(); ssl && ::SSL_is_init_finished(ssl)) {
        // The close_notify goes out if it fits; the client has its whole response either way.
        ::ERR_clear_error();
        ::SSL_shutdown(ssl);
        ::ERR_clear_error();
    }
    ::shutdown(connection.socket.get(), SHUT_WR);
}

QByteArray TlsTransport::reload()
{
    const QString failure = context.reload();
    if (failure.isEmpty())
        return "SIGHUP: re-read the TLS certificate, its key and the ticket keys";
    return "SIGHUP: the old TLS certificate stays in force: " + failure.toUtf8();
}
