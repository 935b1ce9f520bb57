// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Open chat windows of murmelo against murmelo-server, as a load on a loopback port: each
// window polls its conversation once a second with the cursor of its last reply, on a new
// connection from an address of its own (127.x.y.z), at a fixed offset within the second, so
// that N windows make N polls a second whatever the server's pace. Now and then a window sends
// a message to its conversation first. One thread with an epoll loop. Over TLS once use_tls()
// is called: each window resumes the session its last exchange ended with, as the client does.
struct TlsClients;

class OpenWindows
{
public:
    struct Conversation
    {
        // The fetch request line, with its line feed, without the member for the cursor.
        QByteArray fetch;
        // A send request line to the same peer.
        QByteArray send;
        // The cursor every window of this conversation starts with.
        QByteArray cursor;
    };

    // The cursor of a fetch reply; throws std::runtime_error when it has none.
    static QByteArray cursor_of(const QByteArray& reply);

    struct Result
    {
        int polls = 0;
        int sends = 0;
        // Requests without the expected answer, by reason.
        int failed = 0;
        std::map<std::string, int> failures;
        // Of every answered request, from its connect to the line feed; sorted.
        std::vector<double> latencies_ms;
        // Polls that brought messages.
        int polls_with_messages = 0;
        // Over TLS: the handshakes that resumed a session, and those that did not.
        int resumed = 0;
        int full_handshakes = 0;

        double latency_ms(double fraction) const;
    };

    OpenWindows(quint16 port, std::vector<Conversation> conversations, int send_every);
    ~OpenWindows();
    OpenWindows(const OpenWindows&) = delete;
    OpenWindows& operator=(const OpenWindows&) = delete;

    // Speaks TLS from now on, checking the server's certificate against `authority` (a PEM
    // file) for `host`; throws std::runtime_error when the authority cannot be read.
    void use_tls(const QString& authority, const QByteArray& host);

    // Runs `windows` windows for `duration`, window i polling conversation i modulo their
    // count, and every `send_every`-th poll sending first.
    Result run(int windows, std::chrono::milliseconds duration) const;

private:
    quint16 port;
    std::vector<Conversation> conversations;
    int send_every;
    // The windows' sessions live from run to run.
    std::unique_ptr<TlsClients> tls;
};
