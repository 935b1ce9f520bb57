// SPDX-License-Identifier: MIT

// The chat server under load: fetches per second of a short and a long conversation, each on
// a fresh connection, beside two references started on loopback ports in the same run:
// redis-benchmark's PING without keep-alive, the rate of connection-per-request exchanges on
// this machine, and nginx serving the very same response bytes as a file with sendfile, the
// rate at which a server can move replies of that size. The runs alternate over a few rounds,
// because the machine is shared, and the medians go to standard output as lines of
// "name<TAB>value<TAB>unit"; progress goes to standard error. The same rounds measure the
// fetch that sends back the cursor of its last reply and gets only what is new (nothing, here),
// and one client alone times the unchanged poll of a 100,000-message conversation that way
// against a ping, exchange by exchange.
//
// With --tls, the same fetches over TLS with session resumption instead: murmelo-server with
// --tls-cert and --tls-key beside nginx serving the same reply bytes over TLS with session
// tickets on, both with the same certificate, under the same load generator, each of whose
// clients offers the session of its last exchange.
#include "bench/child_process.h"
#include "bench/load_generator.h"
#include "bench/load_series.h"
#include "bench/open_windows.h"
#include "bench/sample_conversation.h"
#include "bench/unchanged_poll.h"
#include "tests/support/haproxy_process.h"
#include "tests/support/server_process.h"
#include "tests/support/test_certificates.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr int CLIENTS = 50;
constexpr int ROUNDS = 5;
constexpr int SHORT_CONVERSATION = 50;
constexpr int LONG_CONVERSATION = 10000;
constexpr int HUGE_CONVERSATION = 100000;
// Exchanges of each kind, alternating, for the unchanged poll against a ping.
constexpr int TIMED_EXCHANGES = 2000;
// Enough requests for a run of a second or two on a two-core machine.
constexpr int SHORT_REQUESTS = 20000;
constexpr int LONG_REQUESTS = 2000;
// The same over TLS, where each exchange costs a resumed handshake on both ends.
constexpr int TLS_SHORT_REQUESTS = 5000;
constexpr int TLS_LONG_REQUESTS = 1000;
// Fills the server's caches before anything is measured.
constexpr int WARM_UP_REQUESTS = 200;
constexpr std::chrono::milliseconds RUN_LIMIT = 20s;
constexpr std::chrono::milliseconds START_LIMIT = 15s;
constexpr int REDIS_BENCHMARK_LIMIT_MS = 60000;

const QString SHORT_PEER = QStringLiteral("mosswren58");
const QString LONG_PEER = QStringLiteral("brackenfold");
const QString HUGE_PEER = QStringLiteral("fernhollow");

QByteArray fetch_request(const QString& peer)
{
    return sample_request(SAMPLE_USERNAME, QStringLiteral("fetch"), QStringLiteral("peer"), peer);
}

// The port of a redis-server started in `server`, or nothing when Redis is not installed.
std::optional<quint16> start_redis(std::optional<ChildProcess>& server, const QTemporaryDir& folder)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("redis-server"));
    if (program.isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("redis-benchmark")).isEmpty()) {
        std::fprintf(stderr, "redis-server or redis-benchmark is not installed (Debian package "
                             "redis-server): the Redis reference is left out.\n");
        return std::nullopt;
    }
    const quint16 port = free_loopback_port();
    server.emplace(program,
                   QStringList{QStringLiteral("--port"), QString::number(port),
                               QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
                               QStringLiteral("--save"), QString(), QStringLiteral("--appendonly"),
                               QStringLiteral("no")},
                   folder.filePath(QStringLiteral("redis-server.log")), folder.path());
    static const QRegularExpression ready(QStringLiteral("Ready to accept connections"));
    server->wait_for_log(ready, START_LIMIT);
    return port;
}

bool accepts_connections(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return connected;
}

// The certificate (with its chain) and the key of a TLS listener; empty for plain TCP.
struct TlsFiles
{
    QString certificate;
    QString key;
};

// The nginx configuration of the reference: one process with one thread and an epoll loop, like
// the chat server; files sent with sendfile, their descriptors kept open between requests as
// the chat server keeps its replies; no logging of requests (the chat server runs --quiet);
// and the connection closed after each response. With `tls`, TLS 1.2 or 1.3 with session
// tickets, as the chat server speaks it, and OpenSSL's default ciphers on both.
QByteArray nginx_configuration(const QString& folder, quint16 port, const TlsFiles& tls)
{
    QByteArray listen = "127.0.0.1:" + QByteArray::number(port);
    QByteArray tls_lines;
    if (!tls.certificate.isEmpty()) {
        listen += " ssl";
        tls_lines = "        ssl_certificate " + tls.certificate.toUtf8() + ";\n" +
                    "        ssl_certificate_key " + tls.key.toUtf8() + ";\n" +
                    "        ssl_protocols TLSv1.2 TLSv1.3;\n"
                    "        ssl_session_tickets on;\n";
    }
    const QByteArray path = folder.toUtf8();
    return "daemon off;\n"
           "master_process off;\n"
           "worker_processes 1;\n"
           "pid " +
           path +
           "/nginx.pid;\n"
           "error_log " +
           path +
           "/nginx-error.log;\n"
           "events { worker_connections 1024; }\n"
           "http {\n"
           "    access_log off;\n"
           "    client_body_temp_path " +
           path +
           "/nginx-body;\n"
           "    proxy_temp_path " +
           path +
           "/nginx-proxy;\n"
           "    fastcgi_temp_path " +
           path +
           "/nginx-fastcgi;\n"
           "    uwsgi_temp_path " +
           path +
           "/nginx-uwsgi;\n"
           "    scgi_temp_path " +
           path +
           "/nginx-scgi;\n"
           "    sendfile on;\n"
           "    open_file_cache max=16;\n"
           "    keepalive_timeout 0;\n"
           "    server {\n"
           "        listen " +
           listen + ";\n" + tls_lines + "        root " + path +
           "/files;\n"
           "    }\n"
           "}\n";
}

// The port of an nginx started in `server` that serves the files of `folder`/files, over TLS
// with `tls`, or nothing when nginx is not installed.
std::optional<quint16> start_nginx(std::optional<ChildProcess>& server, const QTemporaryDir& folder,
                                   const TlsFiles& tls = {})
{
    const QString program = QStandardPaths::findExecutable(
        QStringLiteral("nginx"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")});
    if (program.isEmpty()) {
        std::fprintf(stderr, "nginx is not installed (Debian package nginx-light): the "
                             "static-file reference is left out.\n");
        return std::nullopt;
    }
    const quint16 port = free_loopback_port();
    QFile configuration(folder.filePath(QStringLiteral("nginx.conf")));
    if (!configuration.open(QIODevice::WriteOnly) ||
        configuration.write(nginx_configuration(folder.path(), port, tls)) < 0)
        throw std::runtime_error("cannot write the nginx configuration");
    configuration.close();
    server.emplace(program,
                   QStringList{QStringLiteral("-p"), folder.path(), QStringLiteral("-c"),
                               configuration.fileName()},
                   folder.filePath(QStringLiteral("nginx.log")), folder.path());
    for (int attempt = 0; !accepts_connections(port); ++attempt) {
        if (attempt * 10ms > START_LIMIT)
            throw std::runtime_error("nginx did not come up; see its log in " +
                                     folder.path().toStdString());
        QThread::msleep(10);
    }
    return port;
}

QByteArray http_get(const QString& file)
{
    return "GET /" + file.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// redis-benchmark's requests per second for PING without keep-alive, or nothing (with the
// reason on standard error) when it fails.
std::optional<double> redis_ping_rps(quint16 port, int count)
{
    QProcess benchmark;
    benchmark.start(QStringLiteral("redis-benchmark"),
                    {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                     QString::number(port), QStringLiteral("-t"), QStringLiteral("ping_inline"),
                     QStringLiteral("-k"), QStringLiteral("0"), QStringLiteral("-c"),
                     QString::number(CLIENTS), QStringLiteral("-n"), QString::number(count),
                     QStringLiteral("-q")});
    if (!benchmark.waitForFinished(REDIS_BENCHMARK_LIMIT_MS)) {
        benchmark.kill();
        benchmark.waitForFinished();
        std::fprintf(stderr, "redis-benchmark did not finish in time.\n");
        return std::nullopt;
    }
    const QString output = QString::fromUtf8(benchmark.readAllStandardOutput());
    // The progress lines before it ("PING_INLINE: rps=...") end in carriage returns.
    static const QRegularExpression summary(
        QStringLiteral("PING_INLINE: ([0-9.]+) requests per second"));
    const QRegularExpressionMatch match = summary.match(output);
    if (benchmark.exitStatus() != QProcess::NormalExit || benchmark.exitCode() != 0 ||
        !match.hasMatch()) {
        std::fprintf(stderr, "redis-benchmark failed:\n%s%s\n", qPrintable(output),
                     benchmark.readAllStandardError().constData());
        return std::nullopt;
    }
    return match.captured(1).toDouble();
}

// One client, one exchange at a time: the unchanged poll of the longest conversation with its
// cursor, against a ping.
void time_unchanged_poll(quint16 port, qint64 server_pid)
{
    const QByteArray ping =
        sample_request(SAMPLE_USERNAME, QStringLiteral("ping"), QStringLiteral("peer"), HUGE_PEER);
    const UnchangedPoll timed =
        UnchangedPoll::time(port, server_pid, fetch_request(HUGE_PEER), ping, TIMED_EXCHANGES);
    std::fprintf(stderr,
                 "Unchanged poll of %d messages with a cursor: %lld bytes (the full reply %lld), "
                 "%.1f µs against %.1f µs for a ping\n",
                 HUGE_CONVERSATION, static_cast<long long>(timed.poll_bytes),
                 static_cast<long long>(timed.full_bytes), timed.poll_us, timed.ping_us);
    std::printf("cursor_poll100k_bytes\t%lld\tbytes\n", static_cast<long long>(timed.poll_bytes));
    std::printf("full_fetch100k_bytes\t%lld\tbytes\n", static_cast<long long>(timed.full_bytes));
    std::printf("cursor_poll100k_us\t%.3f\tµs\n", timed.poll_us);
    std::printf("ping_exchange_us\t%.3f\tµs\n", timed.ping_us);
}

LoadResult load(const char* name, const LoadGenerator& generator, int count, int& failed_requests)
{
    LoadResult result = generator.run(CLIENTS, count, RUN_LIMIT);
    failed_requests += result.failed;
    for (const auto& [why, times] : result.failures)
        std::fprintf(stderr, "  %s: %d failed: %s\n", name, times, why.c_str());
    return result;
}

LoadResult measure(const char* name, const LoadGenerator& generator, int count, LoadSeries& series,
                   int& failed_requests)
{
    const LoadResult result = load(name, generator, count, failed_requests);
    series.add(result);
    std::fprintf(stderr,
                 "  %-22s %9.0f requests/s  p50 %7.3f ms  p99 %7.3f ms  %d answered, %d failed, "
                 "%.1f MB received\n",
                 name, result.requests_per_second(), result.latency_ms(0.50),
                 result.latency_ms(0.99), result.answered, result.failed,
                 double(result.bytes_received) / 1e6);
    return result;
}

// nginx serves the chat server's own response lines as files, fetch50.json and fetch10k.json
// in `folder`/files.
void write_replies(const QTemporaryDir& folder, quint16 port)
{
    const QDir files(folder.filePath(QStringLiteral("files")));
    files.mkpath(QStringLiteral("."));
    for (const auto& [peer, name] : {std::pair{SHORT_PEER, QStringLiteral("fetch50.json")},
                                     std::pair{LONG_PEER, QStringLiteral("fetch10k.json")}}) {
        QFile file(files.filePath(name));
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(fetch_once(port, fetch_request(peer))) < 0)
            throw std::runtime_error("cannot write " + file.fileName().toStdString());
    }
}

int run()
{
    QTemporaryDir folder;
    if (!folder.isValid())
        throw std::runtime_error("cannot make a temporary folder");

    std::fprintf(stderr, "Seeding a database with conversations of %d, %d and %d messages...\n",
                 SHORT_CONVERSATION, LONG_CONVERSATION, HUGE_CONVERSATION);
    const QString database = folder.filePath(QStringLiteral("murmelo-server.db"));
    store_sample_accounts(database, {{SHORT_PEER, SHORT_CONVERSATION},
                                     {LONG_PEER, LONG_CONVERSATION},
                                     {HUGE_PEER, HUGE_CONVERSATION}});
    const ServerProcess chat_server(database, {}, {QStringLiteral("--quiet")});
    const quint16 port = chat_server.port();
    std::optional<ChildProcess> redis_server;
    std::optional<quint16> redis_port = start_redis(redis_server, folder);

    const QByteArray ok_start = R"({"ok": true)";
    const LoadGenerator fetch_short(port, fetch_request(SHORT_PEER), ok_start);
    const LoadGenerator fetch_long(port, fetch_request(LONG_PEER), ok_start);
    std::fprintf(stderr, "Warming up murmelo-server on 127.0.0.1:%u...\n", port);
    int failed_requests = 0;
    load("warm-up", fetch_short, WARM_UP_REQUESTS, failed_requests);
    load("warm-up", fetch_long, WARM_UP_REQUESTS, failed_requests);
    // Every poll of a window after its first: nothing new since its cursor.
    const LoadGenerator poll_long(
        port,
        fetch_after(fetch_request(LONG_PEER),
                    OpenWindows::cursor_of(fetch_once(port, fetch_request(LONG_PEER)))),
        R"({"ok": true, "after": )");
    load("warm-up", poll_long, WARM_UP_REQUESTS, failed_requests);
    time_unchanged_poll(port, chat_server.process_id());

    write_replies(folder, port);
    std::optional<ChildProcess> nginx;
    const std::optional<quint16> nginx_port = start_nginx(nginx, folder);
    const QByteArray http_ok = "HTTP/1.1 200 OK\r\n";
    std::optional<LoadGenerator> nginx_short;
    std::optional<LoadGenerator> nginx_long;
    if (nginx_port) {
        nginx_short.emplace(*nginx_port, http_get(QStringLiteral("fetch50.json")), http_ok,
                            LoadGenerator::Framing::HttpBody);
        nginx_long.emplace(*nginx_port, http_get(QStringLiteral("fetch10k.json")), http_ok,
                           LoadGenerator::Framing::HttpBody);
        std::fprintf(stderr, "Warming up nginx on 127.0.0.1:%u...\n", *nginx_port);
        int nginx_failed = 0;
        load("warm-up", *nginx_short, WARM_UP_REQUESTS, nginx_failed);
        load("warm-up", *nginx_long, WARM_UP_REQUESTS, nginx_failed);
    }

    LoadSeries short_series;
    LoadSeries long_series;
    LoadSeries poll_long_series;
    LoadSeries nginx_short_series;
    LoadSeries nginx_long_series;
    int nginx_failed = 0;
    std::vector<double> redis_rps;
    for (int round = 1; round <= ROUNDS; ++round) {
        std::fprintf(stderr, "Round %d of %d, %d clients at once:\n", round, ROUNDS, CLIENTS);
        measure("fetch 50 messages", fetch_short, SHORT_REQUESTS, short_series, failed_requests);
        if (redis_port) {
            const std::optional<double> rps = redis_ping_rps(*redis_port, SHORT_REQUESTS);
            if (rps) {
                redis_rps.push_back(*rps);
                std::fprintf(stderr, "  %-22s %9.0f requests/s\n", "redis PING -k 0", *rps);
            } else {
                redis_port.reset();
                redis_rps.clear();
                std::fprintf(stderr, "  The Redis reference is left out.\n");
            }
        }
        measure("fetch 10,000 messages", fetch_long, LONG_REQUESTS, long_series, failed_requests);
        measure("poll 10,000, cursor", poll_long, SHORT_REQUESTS, poll_long_series,
                failed_requests);
        if (nginx_long) {
            measure("nginx, 10,000 messages", *nginx_long, LONG_REQUESTS, nginx_long_series,
                    nginx_failed);
            measure("nginx, 50 messages", *nginx_short, SHORT_REQUESTS, nginx_short_series,
                    nginx_failed);
        }
    }

    short_series.print("server_fetch50");
    if (!redis_rps.empty()) {
        std::printf("redis_ping_k0_rps\t%.3f\trequests/s\n", median(redis_rps));
        std::fprintf(stderr, "murmelo-server fetch of 50 messages against Redis PING: %.2f\n",
                     short_series.rps() / median(redis_rps));
    }
    long_series.print("server_fetch10k");
    poll_long_series.print("server_cursor_poll10k");
    if (!redis_rps.empty()) {
        std::fprintf(stderr,
                     "murmelo-server poll of 10,000 messages with a cursor against Redis PING: "
                     "%.2f\n",
                     poll_long_series.rps() / median(redis_rps));
    }
    if (nginx_long) {
        nginx_short_series.print("nginx_file50");
        nginx_long_series.print("nginx_file10k");
        std::printf("nginx_failed_requests\t%d\trequests\n", nginx_failed);
        std::fprintf(stderr, "murmelo-server fetch of 10,000 messages against nginx: %.2f\n",
                     long_series.rps() / nginx_long_series.rps());
    }
    std::printf("server_failed_requests\t%d\trequests\n", failed_requests);
    if (failed_requests > 0)
        std::fprintf(stderr, "%d requests to murmelo-server failed.\n", failed_requests);
    return 0;
}

// Full and resumed handshakes over the measured runs of one side.
struct Handshakes
{
    int full = 0;
    int resumed = 0;

    void add(const LoadResult& result)
    {
        full += result.full_handshakes;
        resumed += result.resumed_handshakes;
    }
    double resumed_share() const
    {
        return full + resumed > 0 ? double(resumed) / double(full + resumed) : 0;
    }
};

int run_tls()
{
    QTemporaryDir folder;
    if (!folder.isValid())
        throw std::runtime_error("cannot make a temporary folder");
    std::fprintf(stderr, "Seeding a database with conversations of %d and %d messages...\n",
                 SHORT_CONVERSATION, LONG_CONVERSATION);
    const QString database = folder.filePath(QStringLiteral("murmelo-server.db"));
    store_sample_accounts(database,
                          {{SHORT_PEER, SHORT_CONVERSATION}, {LONG_PEER, LONG_CONVERSATION}});
    // The cursors' key lives in the database, so that a plain instance on it answers with the
    // very bytes the TLS instance sends.
    {
        const ServerProcess plain_server(database, {}, {QStringLiteral("--quiet")});
        write_replies(folder, plain_server.port());
    }

    const TestCertificates certificates;
    const TlsFiles tls{certificates.path(QStringLiteral("server.pem")),
                       certificates.path(QStringLiteral("server.key"))};
    const QString authority = certificates.path(QStringLiteral("ca.pem"));
    const QByteArray host = "localhost";
    const ServerProcess chat_server(database, {},
                                    {QStringLiteral("--quiet"), QStringLiteral("--tls-cert"),
                                     tls.certificate, QStringLiteral("--tls-key"), tls.key});
    const quint16 port = chat_server.port();
    const QByteArray ok_start = R"({"ok": true)";
    LoadGenerator fetch_short(port, fetch_request(SHORT_PEER), ok_start);
    LoadGenerator fetch_long(port, fetch_request(LONG_PEER), ok_start);
    fetch_short.use_tls(authority, host);
    fetch_long.use_tls(authority, host);
    std::fprintf(stderr, "Warming up murmelo-server with TLS on 127.0.0.1:%u...\n", port);
    int failed_requests = 0;
    load("warm-up", fetch_short, WARM_UP_REQUESTS, failed_requests);
    load("warm-up", fetch_long, WARM_UP_REQUESTS, failed_requests);

    std::optional<ChildProcess> nginx;
    const std::optional<quint16> nginx_port = start_nginx(nginx, folder, tls);
    const QByteArray http_ok = "HTTP/1.1 200 OK\r\n";
    std::optional<LoadGenerator> nginx_short;
    std::optional<LoadGenerator> nginx_long;
    int nginx_failed = 0;
    if (nginx_port) {
        nginx_short.emplace(*nginx_port, http_get(QStringLiteral("fetch50.json")), http_ok,
                            LoadGenerator::Framing::HttpBody);
        nginx_long.emplace(*nginx_port, http_get(QStringLiteral("fetch10k.json")), http_ok,
                           LoadGenerator::Framing::HttpBody);
        nginx_short->use_tls(authority, host);
        nginx_long->use_tls(authority, host);
        std::fprintf(stderr, "Warming up nginx with TLS on 127.0.0.1:%u...\n", *nginx_port);
        int warm_up_failed = 0;
        load("warm-up", *nginx_short, WARM_UP_REQUESTS, warm_up_failed);
        load("warm-up", *nginx_long, WARM_UP_REQUESTS, warm_up_failed);
    }

    LoadSeries short_series;
    LoadSeries long_series;
    LoadSeries nginx_short_series;
    LoadSeries nginx_long_series;
    Handshakes server_handshakes;
    Handshakes nginx_handshakes;
    for (int round = 1; round <= ROUNDS; ++round) {
        std::fprintf(stderr, "Round %d of %d over TLS, %d clients at once:\n", round, ROUNDS,
                     CLIENTS);
        server_handshakes.add(measure("fetch 50 messages", fetch_short, TLS_SHORT_REQUESTS,
                                      short_series, failed_requests));
        if (nginx_short) {
            nginx_handshakes.add(measure("nginx, 50 messages", *nginx_short, TLS_SHORT_REQUESTS,
                                         nginx_short_series, nginx_failed));
        }
        server_handshakes.add(measure("fetch 10,000 messages", fetch_long, TLS_LONG_REQUESTS,
                                      long_series, failed_requests));
        if (nginx_long) {
            nginx_handshakes.add(measure("nginx, 10,000 messages", *nginx_long, TLS_LONG_REQUESTS,
                                         nginx_long_series, nginx_failed));
        }
    }

    short_series.print("server_tls_fetch50");
    long_series.print("server_tls_fetch10k");
    std::printf("server_tls_resumed_share\t%.4f\tratio\n", server_handshakes.resumed_share());
    std::printf("server_tls_failed_requests\t%d\trequests\n", failed_requests);
    if (nginx_short) {
        nginx_short_series.print("nginx_tls_file50");
        nginx_long_series.print("nginx_tls_file10k");
        std::printf("nginx_tls_resumed_share\t%.4f\tratio\n", nginx_handshakes.resumed_share());
        std::printf("nginx_tls_failed_requests\t%d\trequests\n", nginx_failed);
        std::fprintf(stderr,
                     "murmelo-server over TLS against nginx over TLS: %.2f at 50 messages, %.2f "
                     "at 10,000\n",
                     short_series.rps() / nginx_short_series.rps(),
                     long_series.rps() / nginx_long_series.rps());
    }
    if (failed_requests > 0)
        std::fprintf(stderr, "%d requests to murmelo-server failed.\n", failed_requests);
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    const QCoreApplication application(argc, argv);
    try {
        if (QCoreApplication::arguments().contains(QStringLiteral("--tls")))
            return run_tls();
        return run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_server: %s\n", error.what());
        return 1;
    }
}
