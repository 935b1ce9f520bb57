// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>

#include <atomic>
#include <functional>
#include <thread>

// The least a chat server can do, on a loopback port and a thread of its own: read a request
// up to its line feed, write a fixed reply, close. Exchanges against it measure the client.
class MinimalServer
{
public:
    // Gets each request line, with its line feed, on the server's thread; returns the reply.
    using Answer = std::function<QByteArray(const QByteArray& request)>;

    explicit MinimalServer(QByteArray reply);
    explicit MinimalServer(Answer answer);
    ~MinimalServer();
    MinimalServer(const MinimalServer&) = delete;
    MinimalServer& operator=(const MinimalServer&) = delete;

    quint16 port() const { return listening_port; }

private:
    void start();
    void serve();

    QByteArray reply;
    Answer answer;
    int listener = -1;
    quint16 listening_port = 0;
    std::atomic<bool> stopping = false;
    std::thread thread;
};
