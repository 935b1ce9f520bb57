// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>

#include <atomic>
#include <thread>

// The least a chat server can do, on a loopback port and a thread of its own: read a request
// up to its line feed, write a fixed reply, close. Exchanges against it measure the client.
class MinimalServer
{
public:
    explicit MinimalServer(QByteArray reply);
    ~MinimalServer();
    MinimalServer(const MinimalServer&) = delete;
    MinimalServer& operator=(const MinimalServer&) = delete;

    quint16 port() const { return listening_port; }

private:
    void serve();

    QByteArray reply;
    int listener = -1;
    quint16 listening_port = 0;
    std::atomic<bool> stopping = false;
    std::thread thread;
};
