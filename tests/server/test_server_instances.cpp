// SPDX-License-Identifier: MIT

#include "tests/support/demo_users.h"
#include "tests/support/haproxy_process.h"
#include "tests/support/json_replies.h"
#include "tests/support/postgres_database.h"
#include "tests/support/raw_connection.h"
#include "tests/support/request_lines.h"
#include "tests/support/server_process.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace Qt::StringLiterals;

// Several server processes on one store: two on one SQLite file, and three on PostgreSQL
// behind HAProxy, one of them killed under load, or all restarted one after another as an
// upgrade of the package does; and a PostgreSQL restart under load.
class TestServerInstances : public QObject
{
    Q_OBJECT

private slots:
    void servers_on_one_sqlite_file_see_each_others_writes();
    void servers_on_one_sqlite_file_take_in_account_changes();
    void servers_behind_haproxy_lose_nothing_when_one_is_killed();
    void a_rolling_restart_fails_no_polling_request();
    void a_database_restart_loses_nothing_acknowledged();
};

namespace {

using demo::ADA;
using demo::BO;
using demo::CY;
using demo::DI;
const QList<User> USERS{ADA, BO, CY, DI};

// The PROXY protocol header of a connection that HAProxy makes for itself, with which a test
// asks an instance behind it directly.
const QByteArray LOCAL_HEADER("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16);

constexpr auto UNREACHABLE = "The server cannot reach its database; try again shortly.";

// What one client saw while it sent and fetched.
struct ClientRun
{
    QStringList acknowledged;
    // Every conversation it fetched, in the order fetched.
    QList<QStringList> fetched;
    QStringList refusals;
    int lost_connections = 0;
    int acknowledged_after_mark = 0;
    QStringList faults;
};

// Sends `rounds` messages from `user` to `peer`, fetching the conversation after each one
// that was acknowledged, and checks that the fetch holds it. Stops early after `limit_ms`.
void run_client(quint16 port, const User& user, const User& peer, int rounds, int limit_ms,
                const std::atomic<bool>& mark, std::atomic<int>& acknowledged_total, ClientRun& run)
{
    QElapsedTimer elapsed;
    elapsed.start();
    for (int k = 0; k < rounds && elapsed.elapsed() < limit_ms; ++k) {
        const QString text = u"%1-%2"_s.arg(user.username).arg(k);
        const QJsonObject sent = exchange_object(port, send_line(user, peer.username, text));
        if (sent.isEmpty()) {
            ++run.lost_connections;
            continue;
        }
        if (!sent.value(u"ok"_s).toBool()) {
            run.refusals << sent.value(u"error"_s).toString();
            QThread::msleep(50);
            continue;
        }
        run.acknowledged << text;
        ++acknowledged_total;
        if (mark)
            ++run.acknowledged_after_mark;

        const QJsonObject fetched = exchange_object(port, fetch_line(user, peer.username));
        if (fetched.isEmpty()) {
            ++run.lost_connections;
            continue;
        }
        if (!fetched.value(u"ok"_s).toBool()) {
            run.refusals << fetched.value(u"error"_s).toString();
            continue;
        }
        const QStringList texts = message_texts(fetched);
        run.fetched << texts;
        if (!texts.contains(text))
            run.faults << u"a fetch after the send of %1 missed it"_s.arg(text);
    }
}

// Checks what the clients saw against the conversation as it stands at the end.
void check_runs(const QList<ClientRun>& runs, const QStringList& final_conversation)
{
    for (const ClientRun& run : runs) {
        QVERIFY2(run.faults.isEmpty(), qPrintable(run.faults.join(u"; "_s)));
        for (const QString& text : run.acknowledged)
            QVERIFY2(final_conversation.contains(text), qPrintable(text + u" was lost"_s));
        // One order for every reader: whatever a client saw is the start of the final order.
        for (const QStringList& seen : run.fetched) {
            QVERIFY2(final_conversation.mid(0, seen.size()) == seen,
                     qPrintable(u"saw [%1], the conversation is [%2]"_s.arg(
                         seen.join(u", "_s), final_conversation.join(u", "_s))));
        }
        // A client's own messages keep the order in which they were acknowledged.
        QStringList own;
        for (const QString& text : final_conversation) {
            if (run.acknowledged.contains(text))
                own << text;
        }
        QCOMPARE(own, run.acknowledged);
    }
}

} // namespace

void TestServerInstances::servers_on_one_sqlite_file_see_each_others_writes()
{
    ServerProcess one(USERS);
    ServerProcess other(one.database_path(), {});
    // Each send is answered by one server and the fetch right after it by the other.
    for (int i = 0; i < 100; ++i) {
        ServerProcess& sender = i % 2 == 0 ? one : other;
        ServerProcess& reader = i % 2 == 0 ? other : one;
        const QString text = u"message %1"_s.arg(i);
        QVERIFY(exchange_object(sender.port(), send_line(ADA, BO.username, text))
                    .value(u"ok"_s)
                    .toBool());
        const QStringList texts =
            message_texts(exchange_object(reader.port(), fetch_line(BO, ADA.username)));
        QCOMPARE(texts.size(), i + 1);
        QCOMPARE(texts.last(), text);
    }
    QCOMPARE(exchange_object(one.port(), fetch_line(ADA, BO.username)),
             exchange_object(other.port(), fetch_line(ADA, BO.username)));
}

void TestServerInstances::servers_on_one_sqlite_file_take_in_account_changes()
{
    ServerProcess one(USERS);
    ServerProcess other(one.database_path(), {});
    for (ServerProcess* server : {&one, &other})
        QVERIFY(exchange_object(server->port(), ping_line(CY)).value(u"ok"_s).toBool());

    QCOMPARE(one.manage({u"set-password"_s, CY.username}, "changed-secret\n").exit_code, 0);
    const User changed{CY.username, u"changed-secret"_s, CY.nickname};
    // Within the documented bound of a few tenths of a second, on every server.
    for (ServerProcess* server : {&one, &other}) {
        QTRY_VERIFY_WITH_TIMEOUT(
            !exchange_object(server->port(), ping_line(CY)).value(u"ok"_s).toBool(), 2000);
        QVERIFY(exchange_object(server->port(), ping_line(changed)).value(u"ok"_s).toBool());
    }

    const User eve{u"eve"_s, u"eve-secret-5"_s, u"Eve"_s};
    QCOMPARE(one.manage({u"add-user"_s, eve.username, eve.nickname}, "eve-secret-5\n").exit_code,
             0);
    for (ServerProcess* server : {&one, &other})
        QVERIFY(exchange_object(server->port(), ping_line(eve)).value(u"ok"_s).toBool());
}

void TestServerInstances::servers_behind_haproxy_lose_nothing_when_one_is_killed()
{
    PostgresDatabase database;
    std::vector<std::unique_ptr<ServerProcess>> servers;
    // HAProxy says who each client is in a PROXY protocol header.
    const QStringList behind_haproxy{u"--proxy-protocol"_s};
    servers.push_back(std::make_unique<ServerProcess>(database.url(), USERS, behind_haproxy));
    servers.push_back(
        std::make_unique<ServerProcess>(database.url(), QList<User>(), behind_haproxy));
    servers.push_back(
        std::make_unique<ServerProcess>(database.url(), QList<User>(), behind_haproxy));
    HaproxyProcess haproxy({servers[0]->port(), servers[1]->port(), servers[2]->port()},
                           ping_line(ADA));

    // Two conversations, each written from both sides at once.
    const QList<std::pair<User, User>> clients{{ADA, BO}, {BO, ADA}, {CY, DI}, {DI, CY}};
    constexpr int rounds = 40;
    QList<ClientRun> runs(clients.size());
    std::atomic<bool> killed = false;
    std::atomic<int> acknowledged = 0;
    std::vector<std::thread> threads;
    for (qsizetype i = 0; i < clients.size(); ++i) {
        threads.emplace_back([&, i] {
            run_client(haproxy.port(), clients[i].first, clients[i].second, rounds, 30000, killed,
                       acknowledged, runs[i]);
        });
    }
    QElapsedTimer waited;
    waited.start();
    while (acknowledged < rounds && waited.elapsed() < 20000)
        QThread::msleep(5);
    servers[1]->kill();
    killed = true;
    for (std::thread& thread : threads)
        thread.join();

    // Every instance took part before the kill.
    for (const auto& server : servers)
        QVERIFY2(server->log().contains(u"action=send"_s), qPrintable(server->log()));
    for (qsizetype i = 0; i < clients.size(); ++i) {
        const ClientRun& run = runs[i];
        QVERIFY2(run.refusals.isEmpty(), qPrintable(run.refusals.join(u"; "_s)));
        // The clients go on through the others.
        QVERIFY2(run.acknowledged_after_mark > 0, qPrintable(clients[i].first.username));
        QVERIFY2(run.acknowledged.size() >= rounds - 3,
                 qPrintable(u"%1 of %2 acknowledged"_s.arg(run.acknowledged.size()).arg(rounds)));
    }

    for (const auto& [one, other] : {std::pair{ADA, BO}, std::pair{CY, DI}}) {
        // The two instances left answer with the same bytes.
        const QByteArray first = RawConnection::exchange(
            servers[0]->port(), LOCAL_HEADER + fetch_line(one, other.username));
        QCOMPARE(RawConnection::exchange(servers[2]->port(),
                                         LOCAL_HEADER + fetch_line(other, one.username)),
                 first);
        const QStringList conversation = message_texts(QJsonDocument::fromJson(first).object());
        QList<ClientRun> involved;
        for (qsizetype i = 0; i < clients.size(); ++i) {
            if (clients[i].first.username == one.username ||
                clients[i].first.username == other.username) {
                involved << runs[i];
            }
        }
        check_runs(involved, conversation);
        if (QTest::currentTestFailed())
            return;
    }
}

void TestServerInstances::a_rolling_restart_fails_no_polling_request()
{
    // Three instances of one host behind HAProxy, with fixed ports and agent ports as the
    // template unit gives them, so that each comes back where HAProxy looks for it.
    PostgresDatabase database;
    std::vector<std::unique_ptr<ServerProcess>> servers;
    QList<quint16> ports;
    QList<quint16> agent_ports;
    for (int i = 0; i < 3; ++i) {
        ports << free_loopback_port();
        agent_ports << free_loopback_port();
        servers.push_back(std::make_unique<ServerProcess>(
            database.url(), i == 0 ? USERS : QList<User>(),
            QStringList{u"--proxy-protocol"_s, u"--port"_s, QString::number(ports.last()),
                        u"--agent-port"_s, QString::number(agent_ports.last())}));
    }
    HaproxyProcess haproxy(ports, ping_line(ADA), {}, agent_ports);

    // Eight windows polling through HAProxy, five times a second each.
    std::atomic<bool> done = false;
    std::atomic<int> answered = 0;
    std::atomic<int> failed = 0;
    std::vector<std::thread> windows;
    for (int i = 0; i < 8; ++i) {
        windows.emplace_back([&, i] {
            const User& user = USERS[i % USERS.size()];
            const User& peer = USERS[(i + 1) % USERS.size()];
            while (!done) {
                const QJsonObject reply =
                    exchange_object(haproxy.port(), fetch_line(user, peer.username));
                ++(reply.value(u"ok"_s).toBool() ? answered : failed);
                QThread::msleep(200);
            }
        });
    }
    QThread::msleep(1000);
    // What the package's upgrade does: one instance after another, each ready again before
    // the pause that lets HAProxy's checks take it back, and only then the next.
    for (const auto& server : servers) {
        QCOMPARE(server->stop(), 0);
        server->start();
        QThread::msleep(3000);
    }
    done = true;
    for (std::thread& window : windows)
        window.join();

    QCOMPARE(failed.load(), 0);
    QVERIFY2(answered > 8 * 4 * 9, qPrintable(u"%1 answered"_s.arg(answered.load())));
    for (const auto& server : servers)
        QVERIFY2(server->log().count(u"action=fetch"_s) > 0, qPrintable(server->log()));
}

void TestServerInstances::a_database_restart_loses_nothing_acknowledged()
{
    PostgresDatabase database;
    ServerProcess server(database.url(), USERS);
    const QList<std::pair<User, User>> clients{{ADA, BO}, {BO, ADA}};
    QList<ClientRun> runs(clients.size());
    std::atomic<bool> resumed = false;
    std::atomic<int> acknowledged = 0;
    std::vector<std::thread> threads;
    // Enough rounds to outlast the restart; the time limit ends them.
    for (qsizetype i = 0; i < clients.size(); ++i) {
        threads.emplace_back([&, i] {
            run_client(server.port(), clients[i].first, clients[i].second, 100000, 6000, resumed,
                       acknowledged, runs[i]);
        });
    }
    const auto cluster = [](const QString& command) {
        QProcess script;
        script.setProcessChannelMode(QProcess::MergedChannels);
        script.start(u"bash"_s, {PostgresDatabase::cluster_script(), command,
                                 PostgresDatabase::cluster_folder()});
        return script.waitForFinished(60000) && script.exitCode() == 0;
    };
    QThread::msleep(1000);
    const bool halted = cluster(u"halt"_s);
    QThread::msleep(1000);
    const bool started = cluster(u"resume"_s);
    resumed = true;
    for (std::thread& thread : threads)
        thread.join();
    QVERIFY(halted);
    QVERIFY(started);

    for (qsizetype i = 0; i < clients.size(); ++i) {
        const ClientRun& run = runs[i];
        QVERIFY2(!run.refusals.isEmpty(), "no request was refused while the database was down");
        for (const QString& refusal : run.refusals)
            QCOMPARE(refusal, QString::fromLatin1(UNREACHABLE));
        QCOMPARE(run.lost_connections, 0);
        // Service resumed by itself.
        QVERIFY(run.acknowledged_after_mark > 0);
    }
    const QStringList conversation =
        message_texts(exchange_object(server.port(), fetch_line(ADA, BO.username)));
    check_runs(runs, conversation);
    QVERIFY(server.log().contains(u"the connection is lost"_s) ||
            server.log().contains(u"Cannot connect to PostgreSQL"_s));
}

QTEST_GUILESS_MAIN(TestServerInstances)
#include "test_server_instances.moc"
