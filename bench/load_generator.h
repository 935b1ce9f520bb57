// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

// What one run of the load generator saw.
struct LoadResult
{
    // Requests whose response line began as expected.
    int answered = 0;
    int failed = 0;
    std::chrono::nanoseconds elapsed{};
    qint64 bytes_received = 0;
    // Of the answered requests, from the start of the connection to the line feed; sorted.
    std::vector<double> latencies_ms;
    // How often each kind of failure happened.
    std::map<std::string, int> failures;
    // With TLS: the handshakes that resumed a kept session, and the full ones.
    int resumed_handshakes = 0;
    int full_handshakes = 0;

    double requests_per_second() const;
    // The nearest-rank percentile for a `fraction` in (0, 1]; 0 when nothing was answered.
    double latency_ms(double fraction) const;
};

// A bounded load on a server at a loopback port, from one thread with an epoll loop: up to
// `clients` requests are under way at once, each on a fresh connection that sends a request,
// reads the response up to the line feed that ends it and closes; over TLS once use_tls() is
// called.
struct TlsClients;

class LoadGenerator
{
public:
    // Where the line feed that ends a response is.
    enum class Framing
    {
        // The first line feed of the response: a chat server's response line.
        Line,
        // The first line feed after the header of an HTTP response: a file of one line.
        HttpBody,
    };

    LoadGenerator(quint16 port, QByteArray request, QByteArray expected_start,
                  Framing framing = Framing::Line);
    // Sends the requests in turn, one per connection.
    LoadGenerator(quint16 port, std::vector<QByteArray> requests, QByteArray expected_start);

    // Speaks TLS (1.2 or newer) on each connection, verifying the server's certificate against
    // the PEM file `authority` and the name `host`, which also goes out as SNI. Each of the
    // load's clients keeps the session its last exchange ended with, from run to run, and
    // offers it on its next connection, as a polling client does. Throws std::runtime_error
    // when the authority cannot be read.
    void use_tls(const QString& authority, const QByteArray& host);

    // Stops after `count` requests, or when `limit` has passed; requests still under way then
    // count as failed. Once `stop` (when given) is set, begins no more requests and returns
    // when those under way are done: a background load for as long as another run takes.
    LoadResult run(int clients, int count, std::chrono::milliseconds limit,
                   const std::atomic<bool>* stop = nullptr) const;

    // The TLS context and each client's kept session.

private:
    quint16 port;
    std::vector<QByteArray> requests;
    QByteArray expected_start;
    Framing framing;
    std::shared_ptr<TlsClients> tls;
};
