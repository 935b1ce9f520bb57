// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QString>

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

// The TLS side of a load generator's clients: one client context that checks the server's
// certificate against an authority for one host, and client by client the session its last
// exchange ended with, to be resumed by its next.
struct TlsClients
{
    struct FreeContext
    {
        void operator()(SSL_CTX* context) const { ::SSL_CTX_free(context); }
    };
    struct FreeSession
    {
        void operator()(SSL_SESSION* session) const { ::SSL_SESSION_free(session); }
    };

    // Throws std::runtime_error when `authority`, a PEM file, cannot be read. A write to a
    // connection the server has closed fails from then on; it does not stop the process.
    TlsClients(const QString& authority, const QByteArray& host);

    std::unique_ptr<SSL_CTX, FreeContext> context;
    std::string host;
    std::vector<std::unique_ptr<SSL_SESSION, FreeSession>> sessions;
};

// "step: reason", with the TLS library's last failure, or the system's when it gives none.
std::string tls_failure(const char* step);
