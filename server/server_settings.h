// SPDX-License-Identifier: MIT

#pragma once

#include <QString>

#include <chrono>

// Where and how the server listens, as the command line set it.
struct ServerSettings
{
    QString listen_address = QStringLiteral("127.0.0.1");
    // 0 lets the system pick a free port.
    quint16 port = 5050;
    // A second port for a load balancer's agent check; 0 for none. It says whether the
    // database answers, which is nobody else's business: loopback unless told otherwise.
    quint16 agent_port = 0;
    QString agent_address = QStringLiteral("127.0.0.1");
    int max_connections = 1000;
    // Connections open at once from one client address (see ClientAddress).
    int max_connections_per_address = 64;
    // Every connection starts with a PROXY protocol header from a load balancer, whose client
    // address counts instead of the connection's own.
    bool proxy_protocol = false;
    // Password checks waiting or running at once for one client address.
    int max_logins_per_address = 8;
    // Bytes of responses not yet written, over all connections; a response that would go
    // beyond is refused as busy.
    qint64 max_queued_bytes = qint64(256) * 1024 * 1024;
    // How long a client may take to send its request line, and how long any later step may
    // go without progress.
    std::chrono::milliseconds idle_timeout{5000};
    // TLS on the port: the certificate (PEM, followed by its chain) and its key; both empty
    // for plain TCP. The ticket-key file, shared by several instances, may be empty: the
    // process then seals its tickets with a key of its own.
    QString tls_certificate;
    QString tls_key;
    QString tls_ticket_keys;
};
