// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>

#include <netinet/in.h>

// The reference for the client's exchanges: nothing but system calls. Connects to 127.0.0.1 at
// `port`, sends `request`, receives in pieces of 4096 bytes up to a line feed or the close,
// keeps nothing, closes. False when the connection fails.
class BareClient
{
public:
    explicit BareClient(quint16 port);

    bool exchange(const QByteArray& request) const;

private:
    sockaddr_in address{};
};
