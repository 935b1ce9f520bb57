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
// Then the database farther away: one and three instances on PostgreSQL behind HAProxy, each
// instance's link to PostgreSQL through a relay that delays every chunk 0.25 ms and then 25 ms
// each way (round trips of 0.5 ms and 50 ms), 50 clients fetching, and 400; and 10 clients
// sending, each in a conversation of its own.
//
// Last, replies too big for the server's cache: one client fetching three conversations of
// about 96 MB each in turn (288 MB, beyond the 256 MiB that the replies cached may take, so
// that every fetch builds its reply again), beside another client's pings, on SQLite; and on
// PostgreSQL with `--big-replies-postgres`, whose set-up takes about a minute.
//
// `--scaled-out`, `--delayed-database`, `--big-replies` and `--big-replies-postgres` run only
// those parts; without arguments all but the last run.
//
// The medians over the rounds go to standard output as lines of "name<TAB>value<TAB>unit";
// progress goes to standard error.
#include "bench/load_generator.h"
#include "bench/load_series.h"
#include "bench/postgres_cluster.h"
#include "bench/sample_conversation.h"
#include "common/json_line.h"
#include "server/store/store.h"
#include "tests/support/haproxy_process.h"
#include "tests/support/link_relay.h"
#include "tests/support/server_process.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <array>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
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

// The database link's delay each way, named by the round trip it makes.
struct LinkDelay
{
    const char* name;
    std::chrono::microseconds one_way;
};
constexpr std::array<LinkDelay, 2> LINK_DELAYS{{{"rtt0_5ms", 250us}, {"rtt50ms", 25ms}}};
// A delayed row ends after FETCH_REQUESTS or this long, whichever comes first: at one round
// trip per fetch and instance, 50 ms would take minutes for all of them.
constexpr std::chrono::milliseconds DELAYED_RUN = 2s;
// The delayed rows run with the scaled-out rows' clients, and with enough that a 50 ms round
// trip per fetch does not bound what they can ask below what the server serves at 0.5 ms:
// each client waits for its answer, so 50 of them ask at most 1,000 fetches a second.
struct ClientCount
{
    const char* name;
    int clients;
};
constexpr std::array<ClientCount, 2> DELAYED_CLIENTS{{{"", 50}, {"c400_", 400}}};
constexpr double DELAYED_THROUGHPUT_GOAL = 0.5;

// Three conversations of 24,000 messages of 4,000 characters: replies of about 98 MB each.
constexpr int BIG_CONVERSATIONS = 3;
constexpr int BIG_MESSAGES = 24'000;
constexpr int BIG_TEXT_BYTES = 4000;
// Two rounds through the three conversations beside the pings.
constexpr int BIG_FETCHES = 2 * BIG_CONVERSATIONS;
constexpr int PINGS_ALONE = 2000;
// Pings beside the reader: as many as come until it is done.
constexpr int PINGS_BESIDE = 10'000'000;
constexpr std::chrono::milliseconds BIG_RUN_LIMIT = 120s;
constexpr double BIG_PING_P99_GOAL_MS = 20;
const QString PINGER = QStringLiteral("pingfen");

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

// One setup with its database link delayed: its fetches at each client count and delay, and
// its sends at each delay.
struct DelayedSetup
{
    const char* name;
    quint16 port;
    std::array<std::array<LoadSeries, LINK_DELAYS.size()>, DELAYED_CLIENTS.size()> fetches;
    std::array<LoadSeries, LINK_DELAYS.size()> sends;
};

// Which parts of the benchmark run.
struct Parts
{
    bool scaled_out = true;
    bool delayed_database = true;
    bool big_replies = true;
    // Storing the conversations in PostgreSQL takes about a minute: only when asked for.
    bool big_replies_postgres = false;
};

class ScaleBenchmark
{
public:
    int run(const Parts& parts);

private:
    LoadResult load(const char* name, const char* what, const LoadGenerator& generator, int clients,
                    int count, const std::atomic<bool>* stop = nullptr);
    // load(), ended after `duration` at the latest.
    LoadResult timed_load(const char* name, const char* what, const LoadGenerator& generator,
                          int clients, int count, std::chrono::milliseconds duration);
    void measure_scaled_out(const PostgresCluster& cluster, const QTemporaryDir& folder);
    void measure_crowding(Crowding& crowding);
    void measure_delayed_database(const PostgresCluster& cluster);
    // On `database` (a file path or a PostgreSQL URL), its rows named by `store`.
    void measure_big_replies(const QString& database, const char* store);
    void report_fetch_cost_goal(const Setup& sqlite, const Setup& postgres) const;
    static void report_delayed_goal(const DelayedSetup& setup);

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

LoadResult ScaleBenchmark::timed_load(const char* name, const char* what,
                                      const LoadGenerator& generator, int clients, int count,
                                      std::chrono::milliseconds duration)
{
    std::atomic<bool> enough = false;
    std::promise<void> finished;
    std::thread timer([&enough, waited = finished.get_future(), duration] {
        waited.wait_for(duration);
        enough = true;
    });
    LoadResult result;
    try {
        result = load(name, what, generator, clients, count, &enough);
    } catch (...) {
        finished.set_value();
        timer.join();
        throw;
    }
    finished.set_value();
    timer.join();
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

// The accounts of the scaled-out and delayed parts, with the conversation they fetch.
QList<std::pair<QString, int>> sample_peers()
{
    QList<std::pair<QString, int>> peers{{PEER, CONVERSATION}};
    for (int i = 0; i < SENDERS; ++i)
        peers.append({sender(i), 0});
    return peers;
}

void ScaleBenchmark::measure_scaled_out(const PostgresCluster& cluster, const QTemporaryDir& folder)
{
    const QString sqlite = folder.filePath(QStringLiteral("murmelo-server.db"));
    store_sample_accounts(sqlite, sample_peers());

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
}

void ScaleBenchmark::measure_delayed_database(const PostgresCluster& cluster)
{
    std::fprintf(stderr, "Instances on PostgreSQL through delaying relays...\n");
    // Every client comes through HAProxy from one address.
    const QStringList proxied{QStringLiteral("--quiet"), QStringLiteral("--proxy-protocol"),
                              QStringLiteral("--max-connections-per-address"),
                              QStringLiteral("1000")};
    const auto postgres_port = static_cast<quint16>(QUrl(cluster.url()).port());
    std::vector<std::unique_ptr<LinkRelay>> relays;
    std::vector<std::unique_ptr<ServerProcess>> instances;
    for (int i = 0; i < INSTANCES; ++i) {
        relays.push_back(std::make_unique<LinkRelay>(postgres_port));
        QUrl url(cluster.url());
        url.setPort(relays.back()->port());
        instances.push_back(std::make_unique<ServerProcess>(url.toString(QUrl::FullyEncoded),
                                                            QList<User>(), proxied));
    }
    const HaproxyProcess haproxy_1({instances[0]->port()}, fetch);
    const HaproxyProcess haproxy_3(
        {instances[0]->port(), instances[1]->port(), instances[2]->port()}, fetch);
    std::vector<DelayedSetup> setups{{"postgres_haproxy_1", haproxy_1.port(), {}, {}},
                                     {"postgres_haproxy_3", haproxy_3.port(), {}, {}}};
    // With the link undelayed, every instance checks each password once.
    for (const DelayedSetup& setup : setups) {
        const LoadGenerator warm_up(setup.port, fetch, OK_START);
        load(setup.name, "warm-up", warm_up, 1, FIRST_WARM_UP_REQUESTS);
        load(setup.name, "warm-up", warm_up, CLIENTS, WARM_UP_REQUESTS);
        load(setup.name, "warm-up", LoadGenerator(setup.port, sends, OK_START), SENDERS,
             SENDERS * 2);
    }
    for (std::size_t d = 0; d < LINK_DELAYS.size(); ++d) {
        for (const auto& relay : relays)
            relay->delay(LINK_DELAYS[d].one_way);
        for (int round = 1; round <= ROUNDS; ++round) {
            for (std::size_t c = 0; c < DELAYED_CLIENTS.size(); ++c) {
                const int clients = DELAYED_CLIENTS[c].clients;
                std::fprintf(
                    stderr, "Round %d of %d, %lld us to PostgreSQL each way, %d clients:\n", round,
                    ROUNDS, static_cast<long long>(LINK_DELAYS[d].one_way.count()), clients);
                for (DelayedSetup& setup : setups) {
                    setup.fetches[c][d].add(timed_load(setup.name, LINK_DELAYS[d].name,
                                                       LoadGenerator(setup.port, fetch, OK_START),
                                                       clients, FETCH_REQUESTS, DELAYED_RUN));
                }
            }
            // One client a sender, each in a conversation of its own.
            for (DelayedSetup& setup : setups) {
                setup.sends[d].add(timed_load(setup.name, LINK_DELAYS[d].name,
                                              LoadGenerator(setup.port, sends, OK_START), SENDERS,
                                              SEND_REQUESTS, DELAYED_RUN));
            }
        }
    }
    for (const DelayedSetup& setup : setups) {
        for (std::size_t c = 0; c < DELAYED_CLIENTS.size(); ++c) {
            for (std::size_t d = 0; d < LINK_DELAYS.size(); ++d) {
                setup.fetches[c][d].print(QByteArray("scale_") + setup.name + "_" +
                                          DELAYED_CLIENTS[c].name + LINK_DELAYS[d].name + "_fetch");
            }
        }
        for (std::size_t d = 0; d < LINK_DELAYS.size(); ++d) {
            setup.sends[d].print(QByteArray("scale_") + setup.name + "_" + LINK_DELAYS[d].name +
                                 "_send");
        }
    }
    // Each client waits for its answer before it asks again: at one round trip per fetch, the
    // clients can ask no faster than this, whatever the server does.
    for (const ClientCount& count : DELAYED_CLIENTS) {
        for (const LinkDelay& delay : LINK_DELAYS) {
            std::printf("scale_%s%s_client_bound_rps\t%.3f\trequests/s\n", count.name, delay.name,
                        count.clients * 1e6 / (2.0 * double(delay.one_way.count())));
        }
    }
    for (const DelayedSetup& setup : setups)
        report_delayed_goal(setup);
}

void ScaleBenchmark::report_delayed_goal(const DelayedSetup& setup)
{
    const double round_trip_ms = 2.0 * double(LINK_DELAYS.back().one_way.count()) / 1000;
    for (std::size_t c = 0; c < DELAYED_CLIENTS.size(); ++c) {
        const int clients = DELAYED_CLIENTS[c].clients;
        const double near = setup.fetches[c].front().rps();
        const double far = setup.fetches[c].back().rps();
        const double ratio = near > 0 ? far / near : 0;
        const double bound = clients * 1000 / round_trip_ms;
        std::fprintf(stderr,
                     "%s %s, %d clients, fetches/s with a 50 ms round trip to PostgreSQL at least "
                     "%.1fx those with 0.5 ms: %.0f against %.0f, %.2fx: %s\n",
                     c + 1 == DELAYED_CLIENTS.size() ? "Goal:" : "Context:", setup.name, clients,
                     DELAYED_THROUGHPUT_GOAL, far, near, ratio,
                     ratio >= DELAYED_THROUGHPUT_GOAL ? "met." : "no.");
        std::fprintf(stderr,
                     "  %d clients that each wait for their answer ask at most %.0f fetches/s at "
                     "one round trip each (%.2fx of the 0.5 ms rate); the fetches took %.1f round "
                     "trips at the median.\n",
                     clients, bound, near > 0 ? bound / near : 0,
                     setup.fetches[c].back().p50_ms() / round_trip_ms);
    }
    // A send's transaction is two round trips; the accounts' freshness may add one more.
    std::fprintf(stderr,
                 "Context: %s, %d senders with a 50 ms round trip to PostgreSQL: %.1f sends/s, "
                 "%.1f ms at the median, %.1f round trips.\n",
                 setup.name, SENDERS, setup.sends.back().rps(), setup.sends.back().p50_ms(),
                 setup.sends.back().p50_ms() / round_trip_ms);
}

void ScaleBenchmark::measure_big_replies(const QString& database, const char* store_name)
{
    std::fprintf(stderr, "Storing %d conversations of %d messages of %d characters on %s...\n",
                 BIG_CONVERSATIONS, BIG_MESSAGES, BIG_TEXT_BYTES, store_name);
    QList<std::pair<QString, int>> peers{{PINGER, 0}};
    for (int i = 0; i < BIG_CONVERSATIONS; ++i)
        peers.append({QStringLiteral("bigfen%1").arg(i), 0});
    store_sample_accounts(database, peers);
    std::vector<QByteArray> fetches;
    {
        const std::unique_ptr<Store> store = open_store(database);
        const qint64 reader = store->find_account(SAMPLE_USERNAME)->id;
        for (int i = 0; i < BIG_CONVERSATIONS; ++i) {
            const QString peer = peers[i + 1].first;
            const qint64 id = store->find_account(peer)->id;
            store->in_transaction([&] {
                QByteArray text(BIG_TEXT_BYTES, 'w');
                for (int k = 0; k < BIG_MESSAGES; ++k) {
                    text.replace(0, 8, QByteArray::number(k).rightJustified(8, '0'));
                    store->add_message(k % 2 == 0 ? id : reader, k % 2 == 0 ? reader : id, text,
                                       1'797'000'000'000 + qint64(k) * 1000);
                }
            });
            fetches.push_back(sample_request(SAMPLE_USERNAME, QStringLiteral("fetch"),
                                             QStringLiteral("peer"), peer));
        }
    }
    const ServerProcess server(database, {}, {QStringLiteral("--quiet")});
    const QByteArray ping = request_line({{QStringLiteral("action"), QStringLiteral("ping")},
                                          {QStringLiteral("username"), PINGER},
                                          {QStringLiteral("password"), sample_password(PINGER)}});
    const LoadGenerator pinger(server.port(), ping, OK_START);
    const LoadGenerator reader(server.port(), fetches, OK_START);
    load(store_name, "warm-up", pinger, 1, FIRST_WARM_UP_REQUESTS);
    load(store_name, "warm-up", LoadGenerator(server.port(), fetches.front(), OK_START), 1, 1);

    const LoadResult alone = load(store_name, "ping alone", pinger, 1, PINGS_ALONE);
    std::atomic<bool> read = false;
    std::future<LoadResult> reading = std::async(std::launch::async, [&] {
        LoadResult result;
        try {
            result = reader.run(1, BIG_FETCHES, BIG_RUN_LIMIT);
        } catch (...) {
            read = true;
            throw;
        }
        read = true;
        return result;
    });
    const LoadResult beside = pinger.run(1, PINGS_BESIDE, BIG_RUN_LIMIT, &read);
    const LoadResult fetched = reading.get();
    failed_requests += beside.failed + fetched.failed;
    std::fprintf(
        stderr, "  %-18s ping beside        %7.0f requests/s  p50 %7.3f ms  p99 %7.3f ms\n",
        store_name, beside.requests_per_second(), beside.latency_ms(0.50), beside.latency_ms(0.99));
    const double reply_mb =
        fetched.answered > 0 ? double(fetched.bytes_received) / fetched.answered / 1e6 : 0;
    std::fprintf(stderr, "  %-18s fetches            %7.2f requests/s  %.1f MB each\n", store_name,
                 fetched.requests_per_second(), reply_mb);

    const auto print = [&](const char* name, const LoadResult& result) {
        std::printf("big_reply_%s_%s_p50_ms\t%.3f\tms\n", store_name, name,
                    result.latency_ms(0.50));
        std::printf("big_reply_%s_%s_p99_ms\t%.3f\tms\n", store_name, name,
                    result.latency_ms(0.99));
        std::printf("big_reply_%s_%s_max_ms\t%.3f\tms\n", store_name, name, result.latency_ms(1.0));
    };
    print("ping_alone", alone);
    print("ping_beside", beside);
    std::printf("big_reply_%s_fetch_rps\t%.3f\trequests/s\n", store_name,
                fetched.requests_per_second());
    std::printf("big_reply_%s_size_mb\t%.3f\tMB\n", store_name, reply_mb);
    const double p99 = beside.latency_ms(0.99);
    const double p99_alone = alone.latency_ms(0.99);
    std::fprintf(stderr,
                 "Goal: on %s, another client's ping p99 at most %.0f ms beside a reader of three "
                 "%.0f MB conversations: %.1f ms (alone %.1f ms, %.1fx): %s\n",
                 store_name, BIG_PING_P99_GOAL_MS, reply_mb, p99, p99_alone,
                 p99_alone > 0 ? p99 / p99_alone : 0, p99 <= BIG_PING_P99_GOAL_MS ? "met." : "no.");
}

int ScaleBenchmark::run(const Parts& parts)
{
    QTemporaryDir folder;
    if (!folder.isValid())
        throw std::runtime_error("cannot make a temporary folder");
    std::fprintf(stderr, "Starting PostgreSQL and seeding it...\n");
    const PostgresCluster cluster(folder.filePath(QStringLiteral("postgres")));
    store_sample_accounts(cluster.url(), sample_peers());
    if (parts.scaled_out)
        measure_scaled_out(cluster, folder);
    if (parts.delayed_database)
        measure_delayed_database(cluster);
    if (parts.big_replies)
        measure_big_replies(folder.filePath(QStringLiteral("big.db")), "sqlite");
    if (parts.big_replies_postgres) {
        // A database of their own in the cluster, beside the sample accounts.
        run_program(QStringLiteral(MURMELO_POSTGRES_BIN "/psql"),
                    {cluster.url(), QStringLiteral("-qc"), QStringLiteral("CREATE DATABASE big")});
        QUrl big(cluster.url());
        big.setPath(QStringLiteral("/big"));
        measure_big_replies(big.toString(QUrl::FullyEncoded), "postgres");
    }
    std::printf("scale_failed_requests\t%d\trequests\n", failed_requests);
    if (failed_requests > 0)
        std::fprintf(stderr, "%d requests failed.\n", failed_requests);
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    const QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    Parts parts;
    if (!arguments.isEmpty()) {
        parts.scaled_out = arguments.contains(QStringLiteral("--scaled-out"));
        parts.delayed_database = arguments.contains(QStringLiteral("--delayed-database"));
        parts.big_replies = arguments.contains(QStringLiteral("--big-replies"));
        parts.big_replies_postgres = arguments.contains(QStringLiteral("--big-replies-postgres"));
    }
    try {
        return ScaleBenchmark().run(parts);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_scale: %s\n", error.what());
        return 1;
    }
}
