// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <mutex>
#include <thread>

// A TLS server on a loopback port, made with OpenSSL like any third-party server, for the
// client's tests: it answers each request line with one scripted line, and counts full and
// resumed handshakes. It serves one connection at a time on a thread of its own.
class TlsTestServer
{
public:
    struct Options
    {
        // PEM files: the certificate followed by its chain, and the key.
        QString certificate;
        QString key;
        // "127.0.0.1" or "::1".
        QString address = QStringLiteral("127.0.0.1");
        // Limits the server to this protocol version or older, e.g. TLS1_1_VERSION; 0: none.
        int max_version = 0;
        // Limits the server to TLS 1.2 with these cipher suites (OpenSSL's names); empty: none.
        QByteArray tls12_ciphers;
        QByteArray reply = "{\"ok\": true}\n";
    };

    explicit TlsTestServer(const Options& options);
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    quint16 port() const { return listening_port; }
    int full_handshakes() const { return full; }
    int resumed_handshakes() const { return resumed; }
    // The last request line received, without its line feed.
    QByteArray last_request() const;

private:
    void serve();

    Options options;
    void* context = nullptr;
    int listener = -1;
    quint16 listening_port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<int> full{0};
    std::atomic<int> resumed{0};
    mutable std::mutex mutex;
    QByteArray request;
    std::thread thread;
};
