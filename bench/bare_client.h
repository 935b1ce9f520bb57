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
    // The same, comparing each piece with the bytes at its place in `known` as it arrives: the
    // least that recognising an unchanged reply exactly can cost. False also when they differ.
    bool exchange_same(const QByteArray& request, const QByteArray& known) const;

private:
    sockaddr_in address{};
};
