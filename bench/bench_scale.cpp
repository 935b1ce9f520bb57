// SPDX-License-Identifier: MIT

// The server scaled out: fetches and sends per second, with p50/p99 latency, of one instance
// on SQLite against one, two and three instances on PostgreSQL behind HAProxy, all in the same
// run at 50 concurrent clients, beside pgbench's one-row insert on the same PostgreSQL. On a
// 2-core machine the instances share the cores: the figure to read is the cost per request of
// PostgreSQL and of each added instance, not added throughput.
//
// Then whether a request that waits on the database holds up the others: the latency of a few
// clients' fetches on one instance alone, and again while 50 other clients send.
//
// The medians over the rounds go to standard output as lines of "name<TAB>value<TAB>unit";
// progress goes to standard error.
#include "bench/load_generator.h"
#include "bench/load_series.h"
#include "bench/postgres_cluster.h"
#include "bench/sample_conversation.h"
#include "tests/support/haproxy_process.h"
#include "tests/support/server_process.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr int CLIENTS = 50;
constexpr int ROUNDS = 3;
constexpr int CONVERSATION = 50;
// About a second of fetches and two of sends per row on a two-core machine.
constexpr int FETCH_REQUESTS = 5000;
constexpr int SEND_REQUESTS = 600;
constexpr int WARM_UP_REQUESTS = 200;
// One client first, so that every instance has checked each password once before 50 clients
// ask at once (the server checks only a few passwords of one address at a time): every
// sender on each of up to three instances in turn.
constexpr int FIRST_WARM_UP_REQUESTS = 30;
constexpr int INSTANCES = 3;
// The clients whose fetches are timed while the others send.
constexpr int OTHER_CLIENTS = 5;
// Few enough to end in seconds even when each waits a fifth of a second.
constexpr int OTHER_FETCHES = 200;
// Sends to run in the background for as long as the other clients' fetches take.
constexpr int BACKGROUND_SENDS = 1'000'000;
constexpr std::chrono::milliseconds RUN_LIMIT = 30s;
constexpr int PGBENCH_SECONDS = 3;
constexpr double FETCH_COST_GOAL = 1.5;

const QString PEER = QStringLiteral("mosswren58");
// The sends come from this many accounts in turn, each in a conversation of its own, as many
// users' would: the messages of one conversation, and of one sender, are stored one at a time
// (to keep one order for every reader, and to count the sender's stored bytes exactly).
constexpr int SENDERS = 10;
const QByteArray OK_START = R"({"ok": true)";

// pgbench's transactions per second for a one-row insert, each its own transaction, from
// `clients` connections at once.
double pgbench_insert_tps(const QString& url, const QString& script, int clients)
{
    const QString output =
        run_program(QStringLiteral(MURMELO_POSTGRES_BIN "/pgbench"),
                    {QStringLiteral("-n"), QStringLiteral("-c"), QString::number(clients),
                     QStringLiteral("-j"), QStringLiteral("2"), QStringLiteral("-T"),
                     QString::number(PGBENCH_SECONDS), QStringLiteral("-f"), script, url});
    static const QRegularExpression tps(QStringLiteral("tps = ([0-9.]+)"));
    const QRegularExpressionMatch match = tps.match(output);
    if (!match.hasMatch())
        throw std::runtime_error("pgbench gave no tps: " + output.toStdString());
    return match.captured(1).toDouble();
}

// The pgbench figures: from 50 connections, which PostgreSQL commits in groups, and from one,
// which commits one at a time as one server instance does.
struct PgbenchFigures
{
    double many_tps = 0;
    double one_tps = 0;
};

PgbenchFigures measure_pgbench(const QString& url, const QTemporaryDir& folder)
{
    const QString script = folder.filePath(QStringLiteral("insert.sql"));
    QFile file(script);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write("INSERT INTO bench_insert (text) VALUES ('a message of some length');\n") < 0)
        throw std::runtime_error("cannot write the pgbench script");
    file.close();
    run_program(
        QStringLiteral(MURMELO_POSTGRES_BIN "/psql"),
        {url, QStringLiteral("-qc"),
         QStringLiteral("CREATE TABLE bench_insert (id bigserial PRIMARY KEY, text text)")});
    PgbenchFigures figures;
    std::fprintf(stderr, "pgbench, one-row insert, %d s each:\n", PGBENCH_SECONDS);
    figures.many_tps = pgbench_insert_tps(url, script, CLIENTS);
    std::fprintf(stderr, "  %d connections %8.0f transactions/s\n", CLIENTS, figures.many_tps);
    figures.one_tps = pgbench_insert_tps(url, script, 1);
    std::fprintf(stderr, "  1 connection   %8.0f transactions/s\n", figures.one_tps);
    return figures;
}

QString sender(int i)
{
    return QStringLiteral("brackenfold%1").arg(i);
}

// Sends of SENDERS accounts, each to SAMPLE_USERNAME.
std::vector<QByteArray> send_requests()
{
    std::vector<QByteArray> requests;
    for (int i = 0; i < SENDERS; ++i) {
        requests.push_back(sample_request(sender(i), QStringLiteral("send"),
                                          QStringLiteral("recipient"), SAMPLE_USERNAME,
                                          QStringLiteral("a message of some length")));
    }
    return requests;
}

// One way of serving the clients: a server instance, or HAProxy in front of some.
struct Setup
{
    const char* name;
    quint16 port;
    LoadSeries fetches;
    LoadSeries sends;
};

// The fetches of a few clients on one instance, alone and while 50 others send.
struct Crowding
{
    const char* name;
    quint16 port;
    LoadSeries alone;
    LoadSeries beside_sends;
    LoadSeries sends;
};

class ScaleBenchmark
{
public:
    int run();

private:
    LoadResult load(const char* name, const char* what, const LoadGenerator& generator, int clients,
                    int count, const std::atomic<bool>* stop = nullptr);
    void measure_crowding(Crowding& crowding);
    void report_fetch_cost_goal(const Setup& sqlite, const Setup& postgres) const;

    const QByteArray fetch =
        sample_request(SAMPLE_USERNAME, QStringLiteral("fetch"), QStringLiteral("peer"), PEER);
    const std::vector<QByteArray> sends = send_requests();
    int failed_requests = 0;
};

LoadResult ScaleBenchmark::load(const char* name, const char* what, const LoadGenerator& generator,
                                int clients, int count, const std::atomic<bool>* stop)
{
    LoadResult result = generator.run(clients, count, RUN_LIMIT, stop);
    failed_requests += result.failed;
    for (const auto& [why, times] : result.failures)
        std::fprintf(stderr, "  %s %s: %d failed: %s\n", name, what, times, why.c_str());
    std::fprintf(stderr, "  %-18s %-18s %7.0f requests/s  p50 %7.3f ms  p99 %7.3f ms\n", name, what,
                 result.requests_per_second(), result.latency_ms(0.50), result.latency_ms(0.99));
    return result;
}

void ScaleBenchmark::measure_crowding(Crowding& crowding)
{
    const LoadGenerator fetches(crowding.port, fetch, OK_START);
    const LoadGenerator senders(crowding.port, sends, OK_START);
    crowding.alone.add(load(crowding.name, "fetch alone", fetches, OTHER_CLIENTS, OTHER_FETCHES));

    std::atomic<bool> enough = false;
    std::future<LoadResult> background = std::async(std::launch::async, [&] {
        return senders.run(CLIENTS, BACKGROUND_SENDS, RUN_LIMIT, &enough);
    });
    // Let the senders fill the server first.
    QThread::msleep(100);
    LoadResult beside;
    try {
        beside = load(crowding.name, "fetch beside sends", fetches, OTHER_CLIENTS, OTHER_FETCHES);
    } catch (...) {
        enough = true;
        background.wait();
        throw;
    }
    enough = true;
    crowding.beside_sends.add(beside);
    const LoadResult sent = background.get();
    failed_requests += sent.failed;
    crowding.sends.add(sent);
    std::fprintf(stderr, "  %-18s %-18s %7.0f requests/s  p50 %7.3f ms  p99 %7.3f ms\n",
                 crowding.name, "  the sends", sent.requests_per_second(), sent.latency_ms(0.50),
                 sent.latency_ms(0.99));
}

void ScaleBenchmark::report_fetch_cost_goal(const Setup& sqlite, const Setup& postgres) const
{
    // At full load the cores are the limit, so a request's cost is the time it takes of them.
    const double sqlite_us = 1e6 / sqlite.fetches.rps();
    const double postgres_us = 1e6 / postgres.fetches.rps();
    const double ratio = postgres_us / sqlite_us;
    std::printf("scale_sqlite_1_fetch_cost_ms\t%.6f\tms\n", sqlite_us / 1000);
    std::printf("scale_postgres_1_fetch_cost_ms\t%.6f\tms\n", postgres_us / 1000);
    std::fprintf(stderr,
                 "Goal: PostgreSQL single instance within %.1fx of SQLite's per-request cost for a "
                 "cached fetch: %.0f against %.0f us, %.2fx: ",
                 FETCH_COST_GOAL, postgres_us, sqlite_us, ratio);
    if (ratio <= FETCH_COST_GOAL) {
        std::fprintf(stderr, "met.\n");
        return;
    }
    std::fprintf(stderr,
                 "no. Every fetch asks the store for messages newer than the cached ones; "
                 "SQLite answers within the server's process, PostgreSQL over a socket from a "
                 "backend process that shares this machine's cores with the server and the "
                 "load, %.0f us more per fetch.\n",
                 postgres_us - sqlite_us);
}

int ScaleBenchmark::run()
{
    QTemporaryDir folder;
    if (!folder.isValid())
        throw std::runtime_error("cannot make a temporary folder");

    std::fprintf(stderr, "Starting PostgreSQL and seeding both stores...\n");
    const PostgresCluster cluster(folder.filePath(QStringLiteral("postgres")));
    const QString sqlite = folder.filePath(QStringLiteral("murmelo-server.db"));
    QList<std::pair<QString, int>> peers{{PEER, CONVERSATION}};
    for (int i = 0; i < SENDERS; ++i)
        peers.append({sender(i), 0});
    store_sample_accounts(sqlite, peers);
    store_sample_accounts(cluster.url(), peers);

    // Behind HAProxy, instances read each client's address from its PROXY protocol header;
    // the instances asked directly are started without.
    const QStringList quiet{QStringLiteral("--quiet")};
    const QStringList proxied{QStringLiteral("--quiet"), QStringLiteral("--proxy-protocol")};
    const ServerProcess sqlite_server(sqlite, {}, quiet);
    const ServerProcess postgres_server(cluster.url(), {}, quiet);
    const ServerProcess sqlite_proxied(sqlite, {}, proxied);
    std::vector<std::unique_ptr<ServerProcess>> postgres_proxied;
    for (int i = 0; i < INSTANCES; ++i)
        postgres_proxied.push_back(
            std::make_unique<ServerProcess>(cluster.url(), QList<User>(), proxied));
    const auto port_of = [&](int i) {
        return postgres_proxied[i]->port();
    };
    const HaproxyProcess sqlite_haproxy({sqlite_proxied.port()}, fetch);
    const HaproxyProcess postgres_haproxy_1({port_of(0)}, fetch);
    const HaproxyProcess postgres_haproxy_2({port_of(0), port_of(1)}, fetch);
    const HaproxyProcess postgres_haproxy_3({port_of(0), port_of(1), port_of(2)}, fetch);

    std::vector<Setup> setups{{"sqlite_1", sqlite_server.port(), {}, {}},
                              {"postgres_1", postgres_server.port(), {}, {}},
                              {"sqlite_haproxy_1", sqlite_haproxy.port(), {}, {}},
                              {"postgres_haproxy_1", postgres_haproxy_1.port(), {}, {}},
                              {"postgres_haproxy_2", postgres_haproxy_2.port(), {}, {}},
                              {"postgres_haproxy_3", postgres_haproxy_3.port(), {}, {}}};
    std::fprintf(stderr, "Warming up...\n");
    for (const Setup& setup : setups) {
        const LoadGenerator warm_up(setup.port, fetch, OK_START);
        load(setup.name, "warm-up", warm_up, 1, FIRST_WARM_UP_REQUESTS);
        load(setup.name, "warm-up", LoadGenerator(setup.port, sends, OK_START), 1,
             FIRST_WARM_UP_REQUESTS);
        load(setup.name, "warm-up", warm_up, CLIENTS, WARM_UP_REQUESTS);
    }
    for (int round = 1; round <= ROUNDS; ++round) {
        std::fprintf(stderr, "Round %d of %d, %d clients at once:\n", round, ROUNDS, CLIENTS);
        for (Setup& setup : setups) {
            setup.fetches.add(load(setup.name, "fetch", LoadGenerator(setup.port, fetch, OK_START),
                                   CLIENTS, FETCH_REQUESTS));
            setup.sends.add(load(setup.name, "send", LoadGenerator(setup.port, sends, OK_START),
                                 CLIENTS, SEND_REQUESTS));
        }
    }

    std::vector<Crowding> crowdings{{"sqlite_1", sqlite_server.port(), {}, {}, {}},
                                    {"postgres_1", postgres_server.port(), {}, {}, {}}};
    for (int round = 1; round <= ROUNDS; ++round) {
        std::fprintf(stderr, "Round %d of %d, %d clients fetching, alone and beside %d sending:\n",
                     round, ROUNDS, OTHER_CLIENTS, CLIENTS);
        for (Crowding& crowding : crowdings)
            measure_crowding(crowding);
    }

    const PgbenchFigures pgbench = measure_pgbench(cluster.url(), folder);

    for (const Setup& setup : setups) {
        setup.fetches.print(QByteArray("scale_") + setup.name + "_fetch");
        setup.sends.print(QByteArray("scale_") + setup.name + "_send");
    }
    for (const Crowding& crowding : crowdings) {
        crowding.alone.print(QByteArray("crowding_") + crowding.name + "_fetch_alone");
        crowding.beside_sends.print(QByteArray("crowding_") + crowding.name +
                                    "_fetch_beside_sends");
        crowding.sends.print(QByteArray("crowding_") + crowding.name + "_sends");
    }
    std::printf("pgbench_insert_tps\t%.3f\ttransactions/s\n", pgbench.many_tps);
    std::printf("pgbench_insert_1_tps\t%.3f\ttransactions/s\n", pgbench.one_tps);
    report_fetch_cost_goal(setups[0], setups[1]);
    std::printf("scale_failed_requests\t%d\trequests\n", failed_requests);
    if (failed_requests > 0)
        std::fprintf(stderr, "%d requests failed.\n", failed_requests);
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    const QCoreApplication application(argc, argv);
    try {
        return ScaleBenchmark().run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_scale: %s\n", error.what());
        return 1;
    }
}
