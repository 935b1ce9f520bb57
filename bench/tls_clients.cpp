// SPDX-License-Identifier: MIT

#include "bench/tls_clients.h"

#include <openssl/err.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

TlsClients::TlsClients(const QString& authority, const QByteArray& host)
    : context(::SSL_CTX_new(::TLS_client_method()))
    , host(host.toStdString())
{
    if (!context || ::SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
        ::SSL_CTX_load_verify_locations(context.get(), authority.toLocal8Bit().constData(),
                                        nullptr) != 1)
        throw std::runtime_error(tls_failure("cannot read the certificate authority"));
    ::SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    // OpenSSL writes with write(), which raises SIGPIPE on a connection the server has closed.
    ::signal(SIGPIPE, SIG_IGN);
}

std::string tls_failure(const char* step)
{
    const unsigned long code = ::ERR_get_error();
    ::ERR_clear_error();
    if (code == 0) {
        return std::string(step) + ": " +
               (errno != 0 ? std::strerror(errno) : "the server closed the connection");
    }
    char reason[256];
    ::ERR_error_string_n(code, reason, sizeof reason);
    return std::string(step) + ": " + reason;
}
