// SPDX-License-Identifier: MIT

// What TLS costs one exchange: the client's resumed TLS exchange against a bare OpenSSL client
// making the same resumed exchange, in alternating turns against the same TLS server, beside a
// full handshake of the bare client and the client's plain exchange. With --unchanged-poll
// instead: the client's fetch of an unchanged conversation of 10,000 messages over a resumed
// session, against the bare OpenSSL client receiving the same bytes in the same pieces, and that
// client comparing each piece with the last reply as recognising an unchanged reply must, in
// turns. Prints the medians as lines of "name<TAB>value<TAB>unit".
#include "app/settings.h"
#include "bench/minimal_server.h"
#include "bench/sample_conversation.h"
#include "protocol/chat_client.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_test_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int EXCHANGE_PAIRS = 2001;
constexpr int WARM_UP_EXCHANGES = 200;
constexpr int POLL_MESSAGES = 10000;
// Rounds of one turn each of the client, the bare client and the bare client comparing.
constexpr int POLL_ROUNDS = 300;
constexpr int POLL_WARM_UP_ROUNDS = 20;

const QByteArray PING_REPLY = "{\"ok\": true}\n";

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename Exchange> double microseconds_for(Exchange exchange)
{
    const auto start = std::chrono::steady_clock::now();
    exchange();
    const std::chrono::duration<double, std::micro> spent =
        std::chrono::steady_clock::now() - start;
    return spent.count();
}

// The reference: OpenSSL and system calls only, verifying the certificate as the client does,
// and keeping its last session for the next exchange (or not, for a full handshake).
class BareTlsClient
{
public:
    BareTlsClient(quint16 port, const QString& authority)
        : context(::SSL_CTX_new(::TLS_client_method()), &::SSL_CTX_free)
    {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        ::SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
        ::SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
        ::SSL_CTX_load_verify_locations(context.get(), authority.toLocal8Bit().constData(),
                                        nullptr);
    }
    ~BareTlsClient() { ::SSL_SESSION_free(session); }
    BareTlsClient(const BareTlsClient&) = delete;
    BareTlsClient& operator=(const BareTlsClient&) = delete;

    // One exchange, receiving in pieces of 4096 bytes up to the line feed, as the client does.
    // With `known`, compares each piece with the bytes at its place there and returns whether
    // the reply was the same.
    bool exchange(const QByteArray& request, bool resume, const QByteArray* known = nullptr)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        SSL* ssl = ::SSL_new(context.get());
        ::SSL_set1_host(ssl, "localhost");
        ::SSL_set_tlsext_host_name(ssl, "localhost");
        if (resume && session)
            ::SSL_set_session(ssl, session);
        char piece[4096];
        qsizetype matched = 0;
        bool same = true;
        bool done =
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::SSL_set_fd(ssl, fd) == 1 && ::SSL_connect(ssl) == 1 &&
            ::SSL_write(ssl, request.constData(), static_cast<int>(request.size())) > 0;
        for (bool ended = false; done && !ended;) {
            const int n = ::SSL_read(ssl, piece, sizeof piece);
            done = n > 0;
            if (!done)
                break;
            if (known) {
                same = same && matched + n <= known->size() &&
                       std::memcmp(piece, known->constData() + matched, size_t(n)) == 0;
                matched += n;
            }
            ended = std::memchr(piece, '\n', size_t(n)) != nullptr;
        }
        if (done) {
            ::SSL_SESSION_free(session);
            session = ::SSL_get1_session(ssl);
            ::SSL_shutdown(ssl);
        }
        ::SSL_free(ssl);
        ::close(fd);
        if (!done)
            throw std::runtime_error("the bare TLS client failed");
        return !known || (same && matched == known->size());
    }

private:
    std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)> context;
    SSL_SESSION* session = nullptr;
    sockaddr_in address{};
};

int measure()
{
    const TestCertificates certificates;
    TlsTestServer::Options options;
    options.certificate = certificates.path(QStringLiteral("server.pem"));
    options.key = certificates.path(QStringLiteral("server.key"));
    options.reply = PING_REPLY;
    TlsTestServer tls_server(options);
    MinimalServer plain_server(PING_REPLY);

    BareTlsClient bare(tls_server.port(), certificates.path(QStringLiteral("ca.pem")));
    const QByteArray line =
        request_line({{QStringLiteral("action"), QStringLiteral("ping")},
                      {QStringLiteral("username"), QStringLiteral("tolvane")},
                      {QStringLiteral("password"), QStringLiteral("harbor-tide-9052")}});
    SERVER_HOST = QStringLiteral("localhost");
    SERVER_TLS_CA = certificates.path(QStringLiteral("ca.pem"));
    const auto murmelo_tls = [&] {
        SERVER_TLS = true;
        SERVER_PORT = tls_server.port();
        ping_server(server_endpoint(), QStringLiteral("tolvane"),
                    QStringLiteral("harbor-tide-9052"));
    };
    const auto murmelo_plain = [&] {
        SERVER_TLS = false;
        SERVER_PORT = plain_server.port();
        ping_server(server_endpoint(), QStringLiteral("tolvane"),
                    QStringLiteral("harbor-tide-9052"));
    };
    const auto bare_resumed = [&] {
        bare.exchange(line, true);
    };
    const auto bare_full = [&] {
        bare.exchange(line, false);
    };

    // The plain exchanges in between would make the client forget its TLS session if it kept
    // it for anything but the server it belongs to; they run apart, after the TLS turns.
    for (int i = 0; i < WARM_UP_EXCHANGES; ++i) {
        murmelo_tls();
        bare_resumed();
    }
    std::vector<double> murmelo_us;
    std::vector<double> bare_us;
    std::vector<double> full_us;
    for (int pair = 0; pair < EXCHANGE_PAIRS; ++pair) {
        if (pair % 2 == 0) {
            murmelo_us.push_back(microseconds_for(murmelo_tls));
            bare_us.push_back(microseconds_for(bare_resumed));
        } else {
            bare_us.push_back(microseconds_for(bare_resumed));
            murmelo_us.push_back(microseconds_for(murmelo_tls));
        }
    }
    const int resumed = tls_server.resumed_handshakes();
    const int full = tls_server.full_handshakes();
    for (int i = 0; i < EXCHANGE_PAIRS / 4; ++i)
        full_us.push_back(microseconds_for(bare_full));
    // Resumes the bare client's session again before the plain turns, which leave it alone.
    bare_resumed();
    std::vector<double> plain_us;
    for (int i = 0; i < EXCHANGE_PAIRS / 4; ++i)
        plain_us.push_back(microseconds_for(murmelo_plain));

    std::printf("tls_exchange_murmelo_us\t%.3f\tµs\n", median(murmelo_us));
    std::printf("tls_exchange_bare_openssl_us\t%.3f\tµs\n", median(bare_us));
    std::printf("tls_exchange_ratio\t%.4f\tratio\n", median(murmelo_us) / median(bare_us));
    std::printf("tls_full_handshake_bare_openssl_us\t%.3f\tµs\n", median(full_us));
    std::printf("tls_plain_exchange_murmelo_us\t%.3f\tµs\n", median(plain_us));
    // Every measured TLS exchange but the very first must have resumed.
    std::printf("tls_resumed_share\t%.4f\tratio\n", double(resumed) / double(resumed + full));
    return 0;
}

int measure_unchanged_poll()
{
    const TestCertificates certificates;
    TlsTestServer::Options options;
    options.certificate = certificates.path(QStringLiteral("server.pem"));
    options.key = certificates.path(QStringLiteral("server.key"));
    options.reply = sample_fetch_response(POLL_MESSAGES);
    TlsTestServer tls_server(options);
    BareTlsClient bare(tls_server.port(), certificates.path(QStringLiteral("ca.pem")));

    const QString username = QStringLiteral("tolvane");
    const QString password = QStringLiteral("harbor-tide-9052");
    const QString peer = QStringLiteral("mosswren58");
    const QByteArray line = request_line({{QStringLiteral("action"), QStringLiteral("fetch")},
                                          {QStringLiteral("username"), username},
                                          {QStringLiteral("password"), password},
                                          {QStringLiteral("peer"), peer}});
    SERVER_HOST = QStringLiteral("localhost");
    SERVER_TLS_CA = certificates.path(QStringLiteral("ca.pem"));
    SERVER_TLS = true;
    SERVER_PORT = tls_server.port();
    const Conversation shown = fetch_conversation(server_endpoint(), username, password, peer, {});
    if (shown.count != POLL_MESSAGES)
        throw std::runtime_error("the client did not read the whole conversation");
    const auto poll = [&] {
        if (fetch_conversation(server_endpoint(), username, password, peer, shown).count !=
            shown.count)
            throw std::runtime_error("the client read another conversation");
    };
    const auto receiving = [&] {
        bare.exchange(line, true);
    };
    const auto comparing = [&] {
        if (!bare.exchange(line, true, &options.reply))
            throw std::runtime_error("the bare TLS client received another reply");
    };

    for (int round = 0; round < POLL_WARM_UP_ROUNDS; ++round) {
        poll();
        receiving();
    }
    const int full_before = tls_server.full_handshakes();
    const int resumed_before = tls_server.resumed_handshakes();
    std::vector<double> poll_us;
    std::vector<double> receiving_us;
    std::vector<double> comparing_us;
    for (int round = 0; round < POLL_ROUNDS; ++round) {
        // Each order of the three in turn.
        switch (round % 3) {
        case 0:
            poll_us.push_back(microseconds_for(poll));
            receiving_us.push_back(microseconds_for(receiving));
            comparing_us.push_back(microseconds_for(comparing));
            break;
        case 1:
            receiving_us.push_back(microseconds_for(receiving));
            comparing_us.push_back(microseconds_for(comparing));
            poll_us.push_back(microseconds_for(poll));
            break;
        default:
            comparing_us.push_back(microseconds_for(comparing));
            poll_us.push_back(microseconds_for(poll));
            receiving_us.push_back(microseconds_for(receiving));
            break;
        }
    }
    const int full = tls_server.full_handshakes() - full_before;
    const int resumed = tls_server.resumed_handshakes() - resumed_before;

    std::printf("tls_unchanged_poll10k_murmelo_ms\t%.4f\tms\n", median(poll_us) / 1000);
    std::printf("tls_unchanged_poll10k_bare_openssl_ms\t%.4f\tms\n", median(receiving_us) / 1000);
    std::printf("tls_unchanged_poll10k_comparing_ms\t%.4f\tms\n", median(comparing_us) / 1000);
    std::printf("tls_unchanged_poll10k_bytes\t%lld\tbytes\n",
                static_cast<long long>(options.reply.size()));
    std::printf("tls_unchanged_poll10k_resumed_share\t%.4f\tratio\n",
                double(resumed) / double(resumed + full));
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    try {
        if (argc > 1 && std::strcmp(argv[1], "--unchanged-poll") == 0)
            return measure_unchanged_poll();
        return measure();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_tls: %s\n", error.what());
        return 1;
    }
}
