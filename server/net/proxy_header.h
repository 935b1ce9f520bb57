// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArrayView>

#include <optional>
#include <sys/socket.h>

// The PROXY protocol header that a load balancer such as HAProxy sends at the start of each
// connection it passes on, saying which client the connection is for: version 1, a line of
// text, or version 2, binary. What follows the header is the client's own bytes.
struct ProxyHeader
{
    // The longest header taken. A version 1 line has at most 107 bytes; a version 2 header
    // is 16 bytes, the addresses and whatever optional fields the balancer adds.
    static constexpr qsizetype MAX_BYTES = 4096;

    enum class Status
    {
        // What has arrived is the start of a header.
        Incomplete,
        // Not a header; the connection must be closed.
        Invalid,
        Complete,
    };

    Status status = Status::Incomplete;
    // The header's length in bytes, once complete.
    qsizetype length = 0;
    // The client's address and port. Unset when the balancer opened the connection for itself
    // (a health check) or could not tell the client's IP address: the connection's own
    // address stands then.
    std::optional<sockaddr_storage> source;

    // Reads the header at the start of `bytes`, which may hold more after it.
    static ProxyHeader parse(QByteArrayView bytes);
};
