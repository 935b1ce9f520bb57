// SPDX-License-Identifier: MIT

#pragma once

#include "protocol/channel.h"
#include "protocol/server_endpoint.h"

#include <chrono>

// The bytes as they are, over a socket that stays the caller's and may still be connecting: the
// request goes out as soon as the connection is under way, and the first send tells whether it
// was made. Until the server has taken the first byte, a failure is the connection's
// (connected() is false), and the caller may try another address.
class PlainChannel final : public Channel
{
public:
    PlainChannel(int fd, const ServerEndpoint& server, std::chrono::milliseconds timeout);

    void send(QByteArrayView data) override;
    qsizetype receive(char* buffer, qsizetype size, bool wait_first) override;
    void finish() override {}

    bool connected() const { return taken; }

private:
    int fd;
    const ServerEndpoint& server;
    std::chrono::milliseconds timeout;
    bool taken = false;
};
