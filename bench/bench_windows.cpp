// SPDX-License-Identifier: MIT

// How many open chat windows murmelo-server serves: N windows, each polling its 1,000-message
// conversation once a second with the cursor of its last reply (a new connection per poll,
// from an address of its own), one poll in 200 a send to the conversation first. N grows until
// the 99th percentile of the exchanges reaches 100 ms or one fails; the largest N within both
// goes to standard output as "name<TAB>value<TAB>unit", with each step's figures and the CPU
// time each part took; progress goes to standard error.
//
// Three setups, one after the other: one instance on SQLite, asked directly, the server on one
// core and the windows on the other; and three instances on PostgreSQL (a throw-away cluster,
// fsync on) behind HAProxy, which passes each window's address on in a PROXY protocol header,
// every part on either core, with the statements the database runs a second and, before,
// one more instance's unchanged poll against a ping. Between them, one instance on SQLite
// that ends TLS itself, each window resuming its session. "--sqlite", "--tls" or "--postgres"
// runs only those named.
#include "bench/cpu_time.h"
#include "bench/open_windows.h"
#include "bench/postgres_cluster.h"
#include "bench/sample_conversation.h"
#include "bench/unchanged_poll.h"
#include "tests/support/haproxy_process.h"
#include "tests/support/raw_connection.h"
#include "tests/support/server_process.h"
#include "tests/support/test_certificates.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr int CONVERSATIONS = 20;
constexpr int INSTANCES = 3;
constexpr int MESSAGES = 1000;
constexpr int SEND_EVERY = 200;
constexpr std::chrono::milliseconds STEP_LENGTH = 5s;
constexpr double P99_GOAL_MS = 100;
// Exchanges of each kind, alternating, for the lone poll against a ping, each this long after
// the last: an instance on PostgreSQL spaces its syncs 5 ms apart while polls come faster.
constexpr int LONE_POLLS = 1000;
constexpr std::chrono::milliseconds LONE_POLL_PAUSE{6};
// Finer steps where three instances on PostgreSQL reach their edge on two shared cores.
constexpr int WINDOW_COUNTS[] = {500,  1000, 1500,  2000,  2500,  3500,  5000,
                                 6000, 7500, 10000, 12500, 15000, 20000, 25000};

// The processes whose CPU time each step reports, by their part.
struct CpuPart
{
    const char* name;
    // Asked again before each step, since PostgreSQL starts backends as they are asked for.
    std::function<QList<qint64>()> processes;
};

double cpu_seconds_of(const QList<qint64>& processes)
{
    double seconds = 0;
    for (const qint64 pid : processes)
        seconds += cpu_seconds(pid);
    return seconds;
}

QList<std::pair<QString, int>> sample_peers()
{
    QList<std::pair<QString, int>> peers;
    for (int i = 0; i < CONVERSATIONS; ++i)
        peers.append({QStringLiteral("peer%1").arg(i, 2, 10, QLatin1Char('0')), MESSAGES});
    return peers;
}

QByteArray first_fetch(const QString& peer)
{
    return sample_request(SAMPLE_USERNAME, QStringLiteral("fetch"), QStringLiteral("peer"), peer);
}

std::vector<OpenWindows::Conversation> conversations_at(quint16 port)
{
    std::vector<OpenWindows::Conversation> conversations;
    for (const auto& [peer, count] : sample_peers()) {
        OpenWindows::Conversation conversation;
        conversation.fetch = first_fetch(peer);
        conversation.send =
            sample_request(SAMPLE_USERNAME, QStringLiteral("send"), QStringLiteral("recipient"),
                           peer, QStringLiteral("Still there?"));
        // Each window's first fetch is a full one; from then on it polls with its cursor.
        conversation.cursor =
            OpenWindows::cursor_of(RawConnection::exchange(port, conversation.fetch));
        conversations.push_back(std::move(conversation));
    }
    return conversations;
}

// Grows N of `windows`, each step after a second at its size, until a step misses the goal; each
// step's figures go to standard output as `prefix`windowsN_..., and the largest N that met the goal
// is returned. `statements`, when given, counts the statements the database has run, for their rate
// in each step.
int step_up(const char* setup, const QByteArray& prefix, const OpenWindows& windows,
            const std::vector<CpuPart>& parts, const std::function<qint64()>& statements = {})
{
    windows.run(200, 1s);

    QFile load(QStringLiteral("/proc/loadavg"));
    if (load.open(QIODevice::ReadOnly))
        std::fprintf(stderr, "%s; load average before: %s", setup, load.readAll().constData());
    const double cores = double(::sysconf(_SC_NPROCESSORS_ONLN));
    const double seconds = std::chrono::duration<double>(STEP_LENGTH).count();
    int best = 0;
    for (const int count : WINDOW_COUNTS) {
        // The new windows' first exchanges (over TLS, their full handshakes) come before the
        // step is measured.
        windows.run(count, 1s);
        std::vector<QList<qint64>> processes;
        std::vector<double> before;
        for (const CpuPart& part : parts) {
            processes.push_back(part.processes());
            before.push_back(cpu_seconds_of(processes.back()));
        }
        const qint64 statements_before = statements ? statements() : -1;
        const double own_before = own_cpu_seconds();
        const MachineCpu machine_before = machine_cpu_seconds();
        const OpenWindows::Result result = windows.run(count, STEP_LENGTH);
        const MachineCpu machine_after = machine_cpu_seconds();
        const double own_cpu = (own_cpu_seconds() - own_before) / seconds;
        const double busy = machine_after.total > machine_before.total
                                ? cores * (machine_after.busy - machine_before.busy) /
                                      (machine_after.total - machine_before.total)
                                : 0;
        const int requests = result.polls + result.sends;
        std::fprintf(stderr,
                     "%6d windows: %7.0f polls/s, %5.0f sends/s, p50 %7.3f ms, p99 %8.3f ms, "
                     "%d failed; CPU:",
                     count, result.polls / seconds, result.sends / seconds, result.latency_ms(0.50),
                     result.latency_ms(0.99), result.failed);
        std::printf("%swindows%d_p99_ms\t%.3f\tms\n", prefix.constData(), count,
                    result.latency_ms(0.99));
        for (size_t i = 0; i < parts.size(); ++i) {
            const double cpu = (cpu_seconds_of(processes[i]) - before[i]) / seconds;
            std::fprintf(stderr, " %s %.0f%%", parts[i].name, cpu * 100);
            std::printf("%swindows%d_%s_cpu\t%.3f\tratio\n", prefix.constData(), count,
                        parts[i].name, cpu);
            if (requests > 0) {
                std::printf("%swindows%d_%s_cpu_per_request\t%.1f\tµs\n", prefix.constData(), count,
                            parts[i].name, cpu * seconds * 1e6 / requests);
            }
        }
        std::fprintf(stderr, ", load generator %.0f%%; machine %.2f of %.0f cores busy",
                     own_cpu * 100, busy, cores);
        const qint64 statements_after = statements ? statements() : -1;
        if (statements_before >= 0 && statements_after >= 0) {
            // Less the two questions that count them.
            const double rate = double(statements_after - statements_before - 1) / seconds;
            std::fprintf(stderr, "; database %.0f statements/s", rate);
            std::printf("%swindows%d_database_statements_per_s\t%.1f\tstatements/s\n",
                        prefix.constData(), count, rate);
        }
        std::fprintf(stderr, "\n");
        std::printf("%swindows%d_machine_busy_cores\t%.3f\tcores\n", prefix.constData(), count,
                    busy);
        if (result.resumed + result.full_handshakes > 0) {
            std::fprintf(stderr, "    TLS: %d handshakes resumed, %d full\n", result.resumed,
                         result.full_handshakes);
            std::printf("%swindows%d_resumed_share\t%.4f\tratio\n", prefix.constData(), count,
                        double(result.resumed) / (result.resumed + result.full_handshakes));
        }
        for (const auto& [why, times] : result.failures)
            std::fprintf(stderr, "    %d: %s\n", times, why.c_str());
        if (result.failed > 0 || result.latency_ms(0.99) >= P99_GOAL_MS)
            break;
        best = count;
    }
    return best;
}

int run(const QStringList& arguments)
{
    // With none of --sqlite, --tls and --postgres, every setup runs.
    const bool all = !arguments.contains(QStringLiteral("--sqlite")) &&
                     !arguments.contains(QStringLiteral("--tls")) &&
                     !arguments.contains(QStringLiteral("--postgres"));
    const bool sqlite = all || arguments.contains(QStringLiteral("--sqlite"));
    const bool tls = all || arguments.contains(QStringLiteral("--tls"));
    const bool postgres = all || arguments.contains(QStringLiteral("--postgres"));
    QTemporaryDir folder;
    if (!folder.isValid())
        throw std::runtime_error("cannot make a temporary folder");
    const QStringList quiet{QStringLiteral("--quiet")};

    if (sqlite) {
        std::fprintf(stderr, "Seeding %d conversations of %d messages in SQLite...\n",
                     CONVERSATIONS, MESSAGES);
        const QString database = folder.filePath(QStringLiteral("murmelo-server.db"));
        store_sample_accounts(database, sample_peers());
        const ServerProcess server(database, {}, quiet);
        const qint64 pid = server.process_id();
        // The server on one core and the windows on the other.
        pin_to_cores(pid, QStringLiteral("0"));
        pin_to_cores(QCoreApplication::applicationPid(), QStringLiteral("1"));
        const OpenWindows windows(server.port(), conversations_at(server.port()), SEND_EVERY);
        const int best =
            step_up("One instance on SQLite", {}, windows, {{"server", [pid] {
                                                                 return QList<qint64>{pid};
                                                             }}});
        std::printf("windows_served_sqlite\t%d\twindows\n", best);
        pin_to_cores(QCoreApplication::applicationPid(),
                     QStringLiteral("0-%1").arg(::sysconf(_SC_NPROCESSORS_ONLN) - 1));
    }

    if (tls) {
        std::fprintf(stderr, "Seeding %d conversations of %d messages in SQLite...\n",
                     CONVERSATIONS, MESSAGES);
        const QString database = folder.filePath(QStringLiteral("murmelo-server-tls.db"));
        store_sample_accounts(database, sample_peers());
        // The windows' first fetches go to a plain instance on the same database, whose cursors
        // the TLS instance reads as its own.
        std::vector<OpenWindows::Conversation> conversations;
        {
            const ServerProcess plain(database, {}, quiet);
            conversations = conversations_at(plain.port());
        }
        const TestCertificates certificates;
        const ServerProcess server(
            database, {},
            quiet + QStringList{QStringLiteral("--tls-cert"),
                                certificates.path(QStringLiteral("server.pem")),
                                QStringLiteral("--tls-key"),
                                certificates.path(QStringLiteral("server.key"))});
        const qint64 pid = server.process_id();
        pin_to_cores(pid, QStringLiteral("0"));
        pin_to_cores(QCoreApplication::applicationPid(), QStringLiteral("1"));
        OpenWindows windows(server.port(), std::move(conversations), SEND_EVERY);
        windows.use_tls(certificates.path(QStringLiteral("ca.pem")), "localhost");
        const int best = step_up("One instance on SQLite, TLS ended by the server", "tls_", windows,
                                 {{"server", [pid] {
                                       return QList<qint64>{pid};
                                   }}});
        std::printf("windows_served_tls_sqlite\t%d\twindows\n", best);
        pin_to_cores(QCoreApplication::applicationPid(),
                     QStringLiteral("0-%1").arg(::sysconf(_SC_NPROCESSORS_ONLN) - 1));
    }

    if (postgres) {
        std::fprintf(stderr, "Starting PostgreSQL, seeding %d conversations of %d messages...\n",
                     CONVERSATIONS, MESSAGES);
        const PostgresCluster cluster(folder.filePath(QStringLiteral("postgres")));
        store_sample_accounts(cluster.url(), sample_peers());
        // Each instance reads the window's address from HAProxy's PROXY protocol header.
        const QStringList proxied{QStringLiteral("--quiet"), QStringLiteral("--proxy-protocol")};
        std::vector<std::unique_ptr<ServerProcess>> instances;
        QList<quint16> ports;
        QList<qint64> instance_pids;
        for (int i = 0; i < INSTANCES; ++i) {
            instances.push_back(
                std::make_unique<ServerProcess>(cluster.url(), QList<User>(), proxied));
            ports.append(instances.back()->port());
            instance_pids.append(instances.back()->process_id());
        }
        {
            // One more instance, asked directly, for a lone poll against a ping.
            const ServerProcess direct(cluster.url(), {}, quiet);
            const UnchangedPoll timed = UnchangedPoll::time(
                direct.port(), direct.process_id(), first_fetch(sample_peers().front().first),
                sample_request(SAMPLE_USERNAME, QStringLiteral("ping"), QStringLiteral("peer"),
                               sample_peers().front().first),
                LONE_POLLS, LONE_POLL_PAUSE);
            std::fprintf(stderr,
                         "One instance on PostgreSQL: an unchanged poll with a cursor %.1f µs "
                         "against %.1f µs for a ping\n",
                         timed.poll_us, timed.ping_us);
            std::printf("postgres_cursor_poll1k_us\t%.3f\tµs\n", timed.poll_us);
            std::printf("postgres_ping_exchange_us\t%.3f\tµs\n", timed.ping_us);
        }
        const HaproxyProcess haproxy(ports, first_fetch(sample_peers().front().first));
        const qint64 postmaster = cluster.server_process_id();
        const OpenWindows windows(haproxy.port(), conversations_at(haproxy.port()), SEND_EVERY);
        const int best =
            step_up("Three instances on PostgreSQL behind HAProxy", "postgres_haproxy_3_", windows,
                    {{"server",
                      [instance_pids] {
                          return instance_pids;
                      }},
                     {"haproxy",
                      [] {
                          return child_processes(::getpid(), "haproxy");
                      }},
                     {"postgres",
                      [postmaster] {
                          return child_processes(postmaster, "postgres") << postmaster;
                      }}},
                    [&cluster] { return cluster.statements_run(); });
        std::printf("windows_served_postgres_haproxy_3\t%d\twindows\n", best);
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    const QCoreApplication application(argc, argv);
    try {
        return run(application.arguments());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_windows: %s\n", error.what());
        return 1;
    }
}
