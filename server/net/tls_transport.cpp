// SPDX-License-Identifier: MIT

#include "server/net/tls_transport.h"

#include "server/net/tls_context.h"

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
    if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN)
        return HANDSHAKE_CUT;
    switch (ERR_GET_REASON(::ERR_peek_last_error())) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_UNEXPECTED_MESSAGE:
        return NOT_TLS;
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
        return HANDSHAKE_CUT;
    default:
        return HANDSHAKE_FAILED;
    }
}

// A receive straight from the socket, before any TLS.
Transport::Result receive(int socket, char* into, qsizetype size, int flags)
{
    for (;;) {
        const ssize_t moved = ::recv(socket, into, static_cast<size_t>(size), flags);
        if (moved > 0)
            return {Transport::Status::Done, moved};
        if (moved == 0)
            return {Transport::Status::Closed, 0};
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return {Transport::Status::WouldBlock, 0};
        return {Transport::Status::Lost, 0};
    }
}

// Takes what a client that is no TLS client already sent, so that closing the connection ends
// it rather than resetting it. Bounded, like the draining of a plain connection.
void drop_unread(int socket)
{
    char dropped[4096];
    for (int piece = 0; piece < 16; ++piece) {
        if (::recv(socket, dropped, sizeof dropped, MSG_DONTWAIT) <= 0 && errno != EINTR)
            return;
    }
}

} // namespace

void TlsTransport::Free::operator()(ssl_st* ssl) const
{
    ::SSL_free(ssl);
}

TlsTransport::TlsTransport(const TlsContext& context)
    : context(context)
{}

TlsTransport::~TlsTransport() = default;

ssl_st* TlsTransport::ssl_of(int socket) const
{
    const auto index = static_cast<std::size_t>(socket);
    return index < links.size() ? links[index].ssl.get() : nullptr;
}

Transport::Result TlsTransport::settle(int socket, int result, std::size_t moved)
{
    if (result == 1)
        return {Status::Done, static_cast<qsizetype>(moved)};
    SSL* ssl = ssl_of(socket);
    const int error = ::SSL_get_error(ssl, result);
    switch (error) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return {Status::WouldBlock, 0};
    case SSL_ERROR_ZERO_RETURN:
        return {Status::Closed, 0};
    default:
        if (!::SSL_is_init_finished(ssl)) {
            links[static_cast<std::size_t>(socket)].failure = handshake_failure(error);
            drop_unread(socket);
        }
        ::ERR_clear_error();
        return {Status::Lost, 0};
    }
}

Transport::Result TlsTransport::handshake(int socket)
{
    const auto index = static_cast<std::size_t>(socket);
    if (index >= links.size())
        links.resize(index + 1);
    Link& link = links[index];
    if (!link.ssl) {
        link.ssl.reset(::SSL_new(context.get()));
        if (!link.ssl || ::SSL_set_fd(link.ssl.get(), socket) != 1) {
            link.failure = HANDSHAKE_FAILED;
            ::ERR_clear_error();
            return {Status::Lost, 0};
        }
        ::SSL_set_accept_state(link.ssl.get());
    }
    ::ERR_clear_error();
    return settle(socket, ::SSL_do_handshake(link.ssl.get()), 0);
}

Transport::Result TlsTransport::read(int socket, char* into, qsizetype size)
{
    SSL* ssl = ssl_of(socket);
    if (!ssl)
        return receive(socket, into, size, 0);
    ::ERR_clear_error();
    std::size_t moved = 0;
    const int result = ::SSL_read_ex(ssl, into, static_cast<std::size_t>(size), &moved);
    return settle(socket, result, moved);
}

Transport::Result TlsTransport::peek(int socket, char* into, qsizetype size)
{
    return receive(socket, into, size, MSG_PEEK);
}

Transport::Result TlsTransport::write(int socket, QByteArrayView bytes)
{
    SSL* ssl = ssl_of(socket);
    if (!ssl || !::SSL_is_init_finished(ssl))
        return {Status::Lost, 0};
    ::ERR_clear_error();
    std::size_t moved = 0;
    const int result =
        ::SSL_write_ex(ssl, bytes.data(), static_cast<std::size_t>(bytes.size()), &moved);
    return settle(socket, result, moved);
}

void TlsTransport::shutdown(int socket)
{
    if (SSL* ssl = ssl_of(socket); ssl && ::SSL_is_init_finished(ssl)) {
        // The close_notify goes out if it fits; the client has its whole response either way.
        ::ERR_clear_error();
        ::SSL_shutdown(ssl);
        ::ERR_clear_error();
    }
    ::shutdown(socket, SHUT_WR);
}

void TlsTransport::forget(int socket)
{
    if (static_cast<std::size_t>(socket) < links.size())
        links[static_cast<std::size_t>(socket)] = Link();
}

QByteArrayView TlsTransport::failure(int socket) const
{
    return static_cast<std::size_t>(socket) < links.size()
               ? links[static_cast<std::size_t>(socket)].failure
               : QByteArrayView();
}
