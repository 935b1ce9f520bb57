// SPDX-License-Identifier: MIT

#include "bench/unchanged_poll.h"

#include "bench/load_series.h"
#include "bench/open_windows.h"

#include <QCoreApplication>
#include <QProcess>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The bytes of one exchange, and how long it took from the connect to the line feed.
std::pair<qsizetype, double> timed_exchange(quint16 port, const QByteArray& request)
{
    const auto start = std::chrono::steady_clock::now();
    const qsizetype bytes = fetch_once(port, request).size();
    return {bytes,
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count()};
}

} // namespace

UnchangedPoll UnchangedPoll::time(quint16 port, qint64 server_pid, const QByteArray& fetch,
                                  const QByteArray& ping, int exchanges,
                                  std::chrono::milliseconds pause)
{
    UnchangedPoll timed;
    const QByteArray full = fetch_once(port, fetch);
    timed.full_bytes = full.size();
    const QByteArray poll = fetch_after(fetch, OpenWindows::cursor_of(full));
    pin_to_cores(server_pid, QStringLiteral("0"));
    pin_to_cores(QCoreApplication::applicationPid(), QStringLiteral("1"));
    std::vector<double> poll_us;
    std::vector<double> ping_us;
    for (int i = 0; i < exchanges; ++i) {
        // Each exchange after the same pause, so that both find the server equally idle.
        std::this_thread::sleep_for(pause);
        const auto [bytes, us] = timed_exchange(port, poll);
        timed.poll_bytes = bytes;
        poll_us.push_back(us);
        std::this_thread::sleep_for(pause);
        ping_us.push_back(timed_exchange(port, ping).second);
    }
    const QString all_cores = QStringLiteral("0-%1").arg(std::thread::hardware_concurrency() - 1);
    pin_to_cores(server_pid, all_cores);
    pin_to_cores(QCoreApplication::applicationPid(), all_cores);
    timed.poll_us = median(poll_us);
    timed.ping_us = median(ping_us);
    return timed;
}

QByteArray fetch_once(quint16 port, const QByteArray& request)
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
    if (!response.endsWith('\n'))
        throw std::runtime_error("no response line from murmelo-server");
    return response;
}

QByteArray fetch_after(QByteArray request, const QByteArray& cursor)
{
    request.chop(2);
    return request + ", \"after\": \"" + cursor + "\"}\n";
}

void pin_to_cores(qint64 pid, const QString& cores)
{
    if (std::thread::hardware_concurrency() < 2)
        return;
    QProcess taskset;
    taskset.start(QStringLiteral("taskset"), {QStringLiteral("-a"), QStringLiteral("-p"),
                                              QStringLiteral("-c"), cores, QString::number(pid)});
    if (!taskset.waitForFinished(5000) || taskset.exitCode() != 0)
        std::fprintf(stderr, "Could not bind process %lld to cores %s.\n",
                     static_cast<long long>(pid), qPrintable(cores));
}
