// SPDX-License-Identifier: MIT

// How many open chat windows one murmelo-server on SQLite serves: N windows, each polling its
// 1,000-message conversation once a second with the cursor of its last reply (a new connection
// per poll, from an address of its own), one poll in 200 a send to the conversation first. N
// grows until the 99th percentile of the exchanges reaches 100 ms or one fails; the largest N
// within both goes to standard output as "name<TAB>value<TAB>unit", with each step's figures
// and the CPU time the server and the load generator took; progress goes to standard error.
#include "bench/open_windows.h"
#include "bench/sample_conversation.h"
#include "tests/support/server_process.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr int CONVERSATIONS = 20;
constexpr int MESSAGES = 1000;
constexpr int SEND_EVERY = 200;
constexpr std::chrono::milliseconds STEP_LENGTH = 5s;
constexpr double P99_GOAL_MS = 100;
constexpr int WINDOW_COUNTS[] = {1000, 2500, 5000, 7500, 10000, 12500, 15000, 17500, 20000, 25000};

QByteArray exchange(quint16 port, const QByteArray& request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    QByteArray response;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size()) {
        char piece[64 * 1024];
        ssize_t n;
        while (!response.endsWith('\n') && (n = ::recv(fd, piece, sizeof piece, 0)) > 0)
            response.append(piece, n);
    }
    if (fd >= 0)
        ::close(fd);
    return response;
}

QByteArray cursor_of(const QByteArray& reply)
{
    static constexpr QByteArrayView MEMBER = "\"cursor\": \"";
    const qsizetype at = reply.indexOf(MEMBER);
    const qsizetype end = at < 0 ? -1 : reply.indexOf('"', at + MEMBER.size());
    if (end < 0)
        throw std::runtime_error("a fetch reply without a cursor");
    return reply.mid(at + MEMBER.size(), end - at - MEMBER.size());
}

// User and system CPU seconds of a process so far.
double cpu_seconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // utime and stime are the 14th and 15th fields, the 12th and 13th after the name.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) /
           double(::sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int run()
{
    QTemporaryDir folder;
    if (!folder.isValid())
        throw std::runtime_error("cannot make a temporary folder");
    std::fprintf(stderr, "Seeding %d conversations of %d messages...\n", CONVERSATIONS, MESSAGES);
    const QString database = folder.filePath(QStringLiteral("murmelo-server.db"));
    QList<std::pair<QString, int>> peers;
    for (int i = 0; i < CONVERSATIONS; ++i)
        peers.append({QStringLiteral("peer%1").arg(i, 2, 10, QLatin1Char('0')), MESSAGES});
    store_sample_accounts(database, peers);
    const ServerProcess server(database, {}, {QStringLiteral("--quiet")});

    std::vector<OpenWindows::Conversation> conversations;
    for (const auto& [peer, count] : peers) {
        OpenWindows::Conversation conversation;
        conversation.fetch =
            sample_request(SAMPLE_USERNAME, QStringLiteral("fetch"), QStringLiteral("peer"), peer);
        conversation.send =
            sample_request(SAMPLE_USERNAME, QStringLiteral("send"), QStringLiteral("recipient"),
                           peer, QStringLiteral("Still there?"));
        // Each window's first fetch is a full one; from then on it polls with its cursor.
        conversation.cursor = cursor_of(exchange(server.port(), conversation.fetch));
        conversations.push_back(std::move(conversation));
    }
    const OpenWindows windows(server.port(), conversations, SEND_EVERY);
    windows.run(200, 1s);

    QFile load(QStringLiteral("/proc/loadavg"));
    if (load.open(QIODevice::ReadOnly))
        std::fprintf(stderr, "Load average before: %s", load.readAll().constData());
    int best = 0;
    for (const int count : WINDOW_COUNTS) {
        const double server_before = cpu_seconds(server.process_id());
        const double own_before = own_cpu_seconds();
        const OpenWindows::Result result = windows.run(count, STEP_LENGTH);
        const double seconds = std::chrono::duration<double>(STEP_LENGTH).count();
        const double server_cpu = (cpu_seconds(server.process_id()) - server_before) / seconds;
        const double own_cpu = (own_cpu_seconds() - own_before) / seconds;
        std::fprintf(stderr,
                     "%6d windows: %7.0f polls/s, %5.0f sends/s, p50 %7.3f ms, p99 %8.3f ms, "
                     "%d failed; CPU: server %.0f%%, load generator %.0f%%\n",
                     count, result.polls / seconds, result.sends / seconds, result.latency_ms(0.50),
                     result.latency_ms(0.99), result.failed, server_cpu * 100, own_cpu * 100);
        for (const auto& [why, times] : result.failures)
            std::fprintf(stderr, "    %d: %s\n", times, why.c_str());
        std::printf("windows%d_p99_ms\t%.3f\tms\n", count, result.latency_ms(0.99));
        std::printf("windows%d_server_cpu\t%.3f\tratio\n", count, server_cpu);
        if (result.polls + result.sends > 0) {
            std::printf("windows%d_server_cpu_per_request\t%.1f\tµs\n", count,
                        server_cpu * seconds * 1e6 / (result.polls + result.sends));
        }
        if (result.failed > 0 || result.latency_ms(0.99) >= P99_GOAL_MS)
            break;
        best = count;
    }
    std::printf("windows_served_sqlite\t%d\twindows\n", best);
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    const QCoreApplication application(argc, argv);
    try {
        return run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_windows: %s\n", error.what());
        return 1;
    }
}
