// SPDX-License-Identifier: MIT

#include "protocol/tls_channel.h"

#include "common/system_error.h"
#include "common/tls_ciphers.h"
#include "protocol/chat_client_error.h"
#include "protocol/socket_wait.h"

#include <QCoreApplication>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <poll.h>

namespace {

struct FreeContext
{
    void operator()(SSL_CTX* context) const { ::SSL_CTX_free(context); }
};
struct FreeSession
{
    void operator()(SSL_SESSION* session) const { ::SSL_SESSION_free(session); }
};
using ContextPointer = std::unique_ptr<SSL_CTX, FreeContext>;
using SessionPointer = std::unique_ptr<SSL_SESSION, FreeSession>;

QString tr(const char* text)
{
    return QCoreApplication::translate("ChatClientError", text);
}

// What lives from one exchange to the next, in memory only: the context, made for one set of
// trusted authorities, and the last session, good for one server.
struct ClientState
{
    QString authorities;
    ContextPointer context;
    QString server;
    SessionPointer session;
};

ClientState& state()
{
    // OpenSSL is set up first, so that its own clean-up at exit runs after the state is freed.
    [[maybe_unused]] static const bool initialised = ::OPENSSL_init_ssl(0, nullptr) == 1;
    static ClientState client;
    return client;
}

QString server_key(const ServerEndpoint& server)
{
    return server.host + u'\n' + QString::number(server.port);
}

// Takes the reference to each new session, for the server of the channel it came from.
int keep_session(SSL* ssl, SSL_SESSION* session)
{
    const auto* server = static_cast<const ServerEndpoint*>(SSL_get_app_data(ssl));
    state().server = server_key(*server);
    state().session.reset(session);
    return 1;
}

QString library_reason(unsigned long error)
{
    const char* reason = ::ERR_reason_error_string(error);
    return reason ? QString::fromUtf8(reason) : tr("the TLS handshake failed");
}

SSL_CTX* context(const ServerEndpoint& server)
{
    ClientState& client = state();
    if (client.context && client.authorities == server.tls_authorities)
        return client.context.get();

    client.session.reset();
    client.context.reset(::SSL_CTX_new(::TLS_client_method()));
    client.authorities = server.tls_authorities;
    SSL_CTX* made = client.context.get();
    if (!made)
        throw transport_error(server, library_reason(::ERR_get_error()));
    ::SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
    // The server's own suites and no others: a server that offers only weaker ones (no forward
    // secrecy, or no authenticated encryption) gets no password.
    ::SSL_CTX_set_cipher_list(made, TLS12_CIPHERS);
    // A server that closes after its response line without a close_notify has still sent the
    // whole line; the line feed, not the close, ends a response.
    ::SSL_CTX_set_options(made, SSL_OP_IGNORE_UNEXPECTED_EOF);
    ::SSL_CTX_set_verify(made, SSL_VERIFY_PEER, nullptr);
    const int loaded = server.tls_authorities.isEmpty()
                           ? ::SSL_CTX_set_default_verify_paths(made)
                           : ::SSL_CTX_load_verify_locations(
                                 made, server.tls_authorities.toLocal8Bit().constData(), nullptr);
    if (loaded != 1) {
        client.context.reset();
        throw transport_error(server, tr("the trusted certificate authorities cannot be read"));
    }
    ::SSL_CTX_set_session_cache_mode(made,
                                     SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    ::SSL_CTX_sess_set_new_cb(made, keep_session);
    return made;
}

// A failed verification in the words a user can act on.
QString verification_failure(long result)
{
    switch (result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
        return tr("the server's certificate is not for this host name");
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return tr("the server's certificate is not for this address");
    default:
        return tr("certificate verify failed: %1")
            .arg(QString::fromUtf8(::X509_verify_cert_error_string(result)));
    }
}

} // namespace

void TlsChannel::Free::operator()(ssl_st* ssl) const
{
    ::SSL_free(ssl);
}

TlsChannel::TlsChannel(int fd, const ServerEndpoint& server, std::chrono::milliseconds timeout)
    : fd(fd)
    , server(server)
    , timeout(timeout)
{
    ::ERR_clear_error();
    SSL_CTX* made = context(server);
    ssl.reset(::SSL_new(made));
    if (!ssl || ::SSL_set_fd(ssl.get(), fd) != 1)
        throw transport_error(server, library_reason(::ERR_get_error()));
    // For keep_session(), while the handshake and the exchange run.
    SSL_set_app_data(ssl.get(), const_cast<ServerEndpoint*>(&this->server));

    const QByteArray host = server.host.toUtf8();
    in6_addr address;
    const bool literal = ::inet_pton(AF_INET, host.constData(), &address) == 1 ||
                         ::inet_pton(AF_INET6, host.constData(), &address) == 1;
    // An address is checked as an address, and names no virtual host.
    const int named =
        literal ? ::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl.get()), host.constData())
                : ::SSL_set1_host(ssl.get(), host.constData()) &
                      ::SSL_set_tlsext_host_name(ssl.get(), host.constData());
    if (named != 1)
        throw transport_error(server, tr("the server's certificate is not for this host name"));

    // The session kept from the last exchange with this server, if any.
    ClientState& client = state();
    if (client.session && client.server == server_key(server))
        ::SSL_set_session(ssl.get(), client.session.get());

    for (;;) {
        ::ERR_clear_error();
        const int result = ::SSL_connect(ssl.get());
        if (result == 1)
            return;
        wait_after(result);
    }
}

TlsChannel::~TlsChannel() = default;

void TlsChannel::wait_after(int result)
{
    const int error = ::SSL_get_error(ssl.get(), result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        wait_for_server(server, fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                        Clock::now() + timeout);
        return;
    }
    if (error == SSL_ERROR_SYSCALL && errno != 0)
        throw transport_error(server, system_error_text(errno));
    if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN)
        throw transport_error(server,
                              tr("the server closed the connection during the TLS handshake"));

    const unsigned long failure = ::ERR_peek_last_error();
    const int reason = ERR_GET_REASON(failure);
    if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED)
        throw transport_error(server, verification_failure(::SSL_get_verify_result(ssl.get())));
    switch (reason) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_UNKNOWN_PROTOCOL:
        throw transport_error(server, tr("the server does not speak TLS"));
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
        throw transport_error(server, tr("the server does not offer TLS 1.2 or newer"));
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
        throw transport_error(server,
                              tr("the server closed the connection during the TLS handshake"));
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_WRONG_CIPHER_RETURNED:
        throw transport_error(server, tr("the server offers only weak TLS cipher suites"));
    default:
        throw transport_error(server, library_reason(failure));
    }
}

void TlsChannel::send(QByteArrayView data)
{
    // The whole request is one operation under one bound.
    const auto deadline = Clock::now() + timeout;
    while (!data.isEmpty()) {
        ::ERR_clear_error();
        std::size_t written = 0;
        const int result = ::SSL_write_ex(ssl.get(), data.data(), data.size(), &written);
        if (result == 1) {
            data = data.sliced(static_cast<qsizetype>(written));
            continue;
        }
        if (Clock::now() >= deadline)
            throw transport_error(server, timed_out());
        wait_after(result);
    }
}

qsizetype TlsChannel::receive(char* buffer, qsizetype size, bool)
{
    for (;;) {
        ::ERR_clear_error();
        std::size_t read = 0;
        const int result = ::SSL_read_ex(ssl.get(), buffer, static_cast<std::size_t>(size), &read);
        if (result == 1)
            return static_cast<qsizetype>(read);
        if (::SSL_get_error(ssl.get(), result) == SSL_ERROR_ZERO_RETURN)
            return 0;
        wait_after(result);
    }
}

void TlsChannel::finish()
{
    ::ERR_clear_error();
    ::SSL_shutdown(ssl.get());
    ::ERR_clear_error();
}
