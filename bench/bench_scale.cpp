// SPDX-License-Identifier: MIT

// The server scaled out: fetches and sends per second, with p50/p99 latency, of one instance
// on SQLite against one, two and three instances on PostgreSQL behind HAProxy, all in the same
// run at 50 concurrent clients, beside pgbench's one-row insert on the same PostgreSQL. On a
// 2-core machine the instances share the cores: the figure to read is the cost per request of
// PostgreSQL and of each added instance, not added throughput. The medians over the rounds go
// to standard output as lines of "name<TAB>value<TAB>unit"; progress goes to standard error.
#include "bench/child_process.h"
#include "bench/free_port.h"
#include "bench/load_generator.h"
#include "bench/sample_conversation.h"
#include "common/json_line.h"
#include "server/password_hash.h"
#include "server/store.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr int CLIENTS = 50;
constexpr int ROUNDS = 3;
constexpr int CONVERSATION = 50;
constexpr int FETCH_REQUESTS = 10000;
constexpr int SEND_REQUESTS = 2000;
constexpr int WARM_UP_REQUESTS = 200;
constexpr int INSTANCES = 3;
constexpr std::chrono::milliseconds RUN_LIMIT = 30s;
constexpr std::chrono::milliseconds START_LIMIT = 30s;
constexpr int SCRIPT_LIMIT_MS = 60000;
constexpr int PGBENCH_SECONDS = 5;

const QString USERNAME = QStringLiteral("tolvane");
const QString PASSWORD = QStringLiteral("harbor-tide-9052");
const QString PEER = QStringLiteral("mosswren58");
const QString SEND_PEER = QStringLiteral("brackenfold");

void run_script(const QStringList& arguments)
{
    QProcess script;
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(QStringLiteral("bash"),
                 QStringList{QStringLiteral(MURMELO_POSTGRES_CLUSTER_SCRIPT)} + arguments);
    if (!script.waitForFinished(SCRIPT_LIMIT_MS) || script.exitCode() != 0)
        throw std::runtime_error("postgres_cluster.sh failed: " + script.readAll().toStdString());
}

// A PostgreSQL cluster with the default durability (fsync on), removed on destruction.
class Cluster
{
public:
    explicit Cluster(const QString& folder)
        : folder(folder)
    {
        run_script({QStringLiteral("start"), folder, QStringLiteral("durable")});
        QFile file(folder + QStringLiteral("/url"));
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("the cluster has no URL");
        cluster_url = QString::fromUtf8(file.readAll()).trimmed();
    }
    ~Cluster()
    {
        try {
            run_script({QStringLiteral("stop"), folder});
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
    }
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    const QString& url() const { return cluster_url; }

private:
    QString folder;
    QString cluster_url;
};

void seed(const QString& database)
{
    const std::unique_ptr<Store> store = open_store(database);
    for (const QString& username : {USERNAME, PEER, SEND_PEER}) {
        const QString password =
            username == USERNAME ? PASSWORD : username + QStringLiteral("-secret");
        store->add_account(username, username, hash_password(password.toUtf8(), HashCost::Minimum));
    }
    store_sample_conversation(*store, store->find_account(PEER)->id,
                              store->find_account(USERNAME)->id, CONVERSATION);
}

QByteArray request(const QString& action, const QString& other_key, const QString& other,
                   const QString& text = {})
{
    QList<std::pair<QString, QString>> members{{QStringLiteral("action"), action},
                                               {QStringLiteral("username"), USERNAME},
                                               {QStringLiteral("password"), PASSWORD},
                                               {other_key, other}};
    if (!text.isEmpty())
        members.append({QStringLiteral("text"), text});
    return request_line(members);
}

quint16 start_server(std::optional<ChildProcess>& server, const QString& database,
                     const QTemporaryDir& folder, const QString& name)
{
    server.emplace(QStringLiteral(MURMELO_SERVER_EXECUTABLE),
                   QStringList{QStringLiteral("serve"), QStringLiteral("--database"), database,
                               QStringLiteral("--listen"), QStringLiteral("127.0.0.1"),
                               QStringLiteral("--port"), QStringLiteral("0"),
                               QStringLiteral("--hash-cost"), QStringLiteral("minimum"),
                               QStringLiteral("--quiet")},
                   folder.filePath(name + QStringLiteral(".log")), folder.path());
    static const QRegularExpression listening(
        QStringLiteral(" listening on 127\\.0\\.0\\.1:(\\d+) "));
    return server->wait_for_log(listening, START_LIMIT).captured(1).toUShort();
}

// HAProxy with one frontend per group of servers; returns the frontends' ports.
std::vector<quint16> start_haproxy(std::optional<ChildProcess>& haproxy,
                                   const std::vector<std::vector<quint16>>& groups,
                                   const QTemporaryDir& folder)
{
    QString program = QStandardPaths::findExecutable(QStringLiteral("haproxy"));
    if (program.isEmpty())
        program = QStandardPaths::findExecutable(QStringLiteral("haproxy"),
                                                 {QStringLiteral("/usr/sbin")});
    if (program.isEmpty())
        throw std::runtime_error("haproxy is not installed (Debian package haproxy)");
    QString config = QStringLiteral("global\n    maxconn 20000\n"
                                    "defaults\n    mode tcp\n    timeout connect 2s\n"
                                    "    timeout client 30s\n    timeout server 30s\n");
    std::vector<quint16> ports;
    for (size_t group = 0; group < groups.size(); ++group) {
        ports.push_back(free_port());
        config += QStringLiteral("listen group%1\n    bind 127.0.0.1:%2\n    balance roundrobin\n")
                      .arg(group)
                      .arg(ports.back());
        for (size_t i = 0; i < groups[group].size(); ++i) {
            config += QStringLiteral("    server s%1 127.0.0.1:%2\n").arg(i).arg(groups[group][i]);
        }
    }
    const QString path = folder.filePath(QStringLiteral("haproxy.cfg"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) < 0)
        throw std::runtime_error("cannot write haproxy.cfg");
    file.close();
    haproxy.emplace(program, QStringList{QStringLiteral("-db"), QStringLiteral("-f"), path},
                    folder.filePath(QStringLiteral("haproxy.log")), folder.path());
    return ports;
}

// pgbench's transactions per second for a one-row insert at CLIENTS connections.
double pgbench_insert_tps(const QString& url, const QTemporaryDir& folder)
{
    const QString script = folder.filePath(QStringLiteral("insert.sql"));
    QFile file(script);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write("INSERT INTO bench_insert (text) VALUES ('a message of some length');\n") < 0)
        throw std::runtime_error("cannot write the pgbench script");
    file.close();
    const auto run = [&](const QString& program, const QStringList& arguments) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        if (!process.waitForFinished(SCRIPT_LIMIT_MS) || process.exitCode() != 0)
            throw std::runtime_error(program.toStdString() +
                                     " failed: " + process.readAll().toStdString());
        return QString::fromUtf8(process.readAll());
    };
    const QString bin = QStringLiteral(MURMELO_POSTGRES_BIN);
    run(bin + QStringLiteral("/psql"),
        {url, QStringLiteral("-qc"),
         QStringLiteral("CREATE TABLE bench_insert (id bigserial PRIMARY KEY, text text)")});
    const QString output =
        run(bin + QStringLiteral("/pgbench"),
            {QStringLiteral("-n"), QStringLiteral("-c"), QString::number(CLIENTS),
             QStringLiteral("-j"), QStringLiteral("2"), QStringLiteral("-T"),
             QString::number(PGBENCH_SECONDS), QStringLiteral("-f"), script, url});
    static const QRegularExpression tps(QStringLiteral("tps = ([0-9.]+)"));
    const QRegularExpressionMatch match = tps.match(output);
    if (!match.hasMatch())
        throw std::runtime_error("pgbench gave no tps: " + output.toStdString());
    return match.captured(1).toDouble();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Series
{
    std::vector<double> rps;
    std::vector<double> p50_ms;
    std::vector<double> p99_ms;
};

struct Setup
{
    const char* name;
    quint16 port;
    Series fetches;
    Series sends;
};

void measure(const char* name, const char* what, const LoadGenerator& generator, int count,
             Series& series, int& failed_requests)
{
    const LoadResult result = generator.run(CLIENTS, count, RUN_LIMIT);
    failed_requests += result.failed;
    for (const auto& [why, times] : result.failures)
        std::fprintf(stderr, "  %s %s: %d failed: %s\n", name, what, times, why.c_str());
    series.rps.push_back(result.requests_per_second());
    series.p50_ms.push_back(result.latency_ms(0.50));
    series.p99_ms.push_back(result.latency_ms(0.99));
    std::fprintf(stderr, "  %-16s %-6s %8.0f requests/s  p50 %7.3f ms  p99 %7.3f ms\n", name, what,
                 series.rps.back(), series.p50_ms.back(), series.p99_ms.back());
}

void print_series(const QByteArray& name, const Series& series)
{
    std::printf("%s_rps\t%.3f\trequests/s\n", name.constData(), median(series.rps));
    std::printf("%s_p50_ms\t%.3f\tms\n", name.constData(), median(series.p50_ms));
    std::printf("%s_p99_ms\t%.3f\tms\n", name.constData(), median(series.p99_ms));
}

int run()
{
    QTemporaryDir folder;
    if (!folder.isValid())
        throw std::runtime_error("cannot make a temporary folder");

    std::fprintf(stderr, "Starting PostgreSQL and seeding both stores...\n");
    const Cluster cluster(folder.filePath(QStringLiteral("postgres")));
    const QString sqlite = folder.filePath(QStringLiteral("murmelo-server.db"));
    seed(sqlite);
    seed(cluster.url());

    std::optional<ChildProcess> sqlite_server;
    const quint16 sqlite_port =
        start_server(sqlite_server, sqlite, folder, QStringLiteral("sqlite"));
    std::vector<std::optional<ChildProcess>> postgres_servers(INSTANCES);
    std::vector<quint16> postgres_ports;
    for (int i = 0; i < INSTANCES; ++i) {
        postgres_ports.push_back(start_server(postgres_servers[i], cluster.url(), folder,
                                              QStringLiteral("postgres%1").arg(i)));
    }
    std::optional<ChildProcess> haproxy;
    const std::vector<quint16> frontends =
        start_haproxy(haproxy,
                      {{sqlite_port},
                       {postgres_ports[0]},
                       {postgres_ports[0], postgres_ports[1]},
                       {postgres_ports[0], postgres_ports[1], postgres_ports[2]}},
                      folder);

    std::vector<Setup> setups{{"sqlite_1", sqlite_port, {}, {}},
                              {"postgres_1", postgres_ports[0], {}, {}},
                              {"sqlite_haproxy_1", frontends[0], {}, {}},
                              {"postgres_haproxy_1", frontends[1], {}, {}},
                              {"postgres_haproxy_2", frontends[2], {}, {}},
                              {"postgres_haproxy_3", frontends[3], {}, {}}};

    const QByteArray fetch = request(QStringLiteral("fetch"), QStringLiteral("peer"), PEER);
    const QByteArray send = request(QStringLiteral("send"), QStringLiteral("recipient"), SEND_PEER,
                                    QStringLiteral("a message of some length"));
    const QByteArray ok_start = R"({"ok": true)";
    int failed_requests = 0;
    std::fprintf(stderr, "Warming up...\n");
    for (Setup& setup : setups) {
        const LoadGenerator warm_up(setup.port, fetch, ok_start);
        // HAProxy may still be starting.
        for (int attempt = 0; attempt < 50 && warm_up.run(1, 1, 1s).answered == 0; ++attempt)
            QThread::msleep(100);
        warm_up.run(CLIENTS, WARM_UP_REQUESTS, RUN_LIMIT);
    }
    for (int round = 1; round <= ROUNDS; ++round) {
        std::fprintf(stderr, "Round %d of %d, %d clients at once:\n", round, ROUNDS, CLIENTS);
        for (Setup& setup : setups) {
            measure(setup.name, "fetch", LoadGenerator(setup.port, fetch, ok_start), FETCH_REQUESTS,
                    setup.fetches, failed_requests);
            measure(setup.name, "send", LoadGenerator(setup.port, send, ok_start), SEND_REQUESTS,
                    setup.sends, failed_requests);
        }
    }
    std::fprintf(stderr, "pgbench, one-row insert, %d clients, %d s...\n", CLIENTS,
                 PGBENCH_SECONDS);
    const double insert_tps = pgbench_insert_tps(cluster.url(), folder);
    std::fprintf(stderr, "  pgbench insert %8.0f transactions/s\n", insert_tps);

    for (const Setup& setup : setups) {
        print_series(QByteArray("scale_") + setup.name + "_fetch", setup.fetches);
        print_series(QByteArray("scale_") + setup.name + "_send", setup.sends);
    }
    std::printf("pgbench_insert_tps\t%.3f\ttransactions/s\n", insert_tps);
    std::printf("scale_failed_requests\t%d\trequests\n", failed_requests);
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    const QCoreApplication application(argc, argv);
    try {
        return run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_scale: %s\n", error.what());
        return 1;
    }
}
