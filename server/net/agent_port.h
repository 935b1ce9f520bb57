// SPDX-License-Identifier: MIT

#pragma once

#include "server/net/listener.h"

#include <QString>

// The port that a load balancer's agent check asks: each connection gets "up" or "down" and a
// line feed, whether this instance's database answers, and is closed.
class AgentPort
{
public:
    // Listens at once; throws StartupError when it cannot.
    AgentPort(const QString& address, quint16 port);

    int fd() const { return listener.fd(); }
    // Answers every agent check waiting, a turn's worth.
    void answer(bool database_answers);
    void close() { listener.close(); }

private:
    Listener listener;
};
