// SPDX-License-Identifier: MIT

#pragma once

#include <QString>

// Where the chat server is, and how an exchange reaches it.
struct ServerEndpoint
{
    QString host;
    quint16 port = 0;
    // Whether every exchange runs over TLS, and the PEM file of certificate authorities trusted
    // for the server (empty: the system's trust store).
    bool tls = false;
    QString tls_authorities;
};
