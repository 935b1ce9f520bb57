// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QList>

#include <functional>
#include <mutex>
#include <thread>

// A scripted chat server on a loopback port, for tests. The client blocks while it talks to
// the server, so the server runs on a thread of its own and serves one connection at a time.
class FakeChatServer
{
public:
    struct Reply
    {
        QByteArray bytes;
        // After writing, close at once, or keep the connection open until the client closes.
        bool keep_open = false;
    };
    // Gets each request line (without its line feed) and says what to answer.
    using Handler = std::function<Reply(const QByteArray& request)>;

    explicit FakeChatServer(Handler handler = {});
    ~FakeChatServer();
    FakeChatServer(const FakeChatServer&) = delete;
    FakeChatServer& operator=(const FakeChatServer&) = delete;

    quint16 port() const { return listening_port; }
    // Points SERVER_HOST and SERVER_PORT at this server.
    void use();

    void set_handler(Handler handler);
    // Every request line received so far, without line feeds, oldest first.
    QList<QByteArray> requests() const;
    void clear_requests();

    // A loopback port on which nothing listens.
    static quint16 unused_port();

private:
    void serve();
    void serve_connection(int connection);

    int listener = -1;
    int wake_pipe[2] = {-1, -1};
    quint16 listening_port = 0;
    mutable std::mutex mutex;
    Handler handler;
    QList<QByteArray> received;
    std::thread thread;
};
