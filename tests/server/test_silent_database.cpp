// SPDX-License-Identifier: MIT

#include "tests/support/demo_users.h"
#include "tests/support/haproxy_process.h"
#include "tests/support/link_relay.h"
#include "tests/support/postgres_database.h"
#include "tests/support/raw_connection.h"
#include "tests/support/request_lines.h"
#include "tests/support/server_process.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QThread>
#include <QUrl>

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

// The server on PostgreSQL through a relay that plays the network between them: when the link
// goes silent (every packet dropped, no reset) the server says at once that it cannot reach
// its database, answers what needs no database meanwhile, tells HAProxy's agent check to take
// it out of service, and serves again once the link is back; a conversation locked by an
// instance whose link went silent is free again within two seconds; a slow link holds up only
// the requests that wait for it, which share their questions to the database; a database a
// second away is served slowly, not refused, and stays in HAProxy's service; and a send costs
// two round trips.
class TestSilentDatabase : public QObject
{
    Q_OBJECT

private slots:
    void a_silent_database_is_told_and_the_rest_answered();
    void the_agent_port_follows_the_database();
    void haproxy_serves_on_when_one_database_link_goes_silent();
    void haproxy_refuses_in_words_when_every_instance_is_cut_off();
    void a_lock_held_behind_a_silent_link_is_freed_within_two_seconds();
    void a_slow_database_holds_up_no_ping();
    void a_database_a_second_away_is_served_slowly();
    void fetches_that_arrive_together_share_questions();
    void a_send_costs_two_round_trips();
};

namespace {

using demo::ADA;
using demo::BO;
using demo::CY;
const QList<User> USERS{ADA, BO, CY};

// The PROXY protocol header of a connection that HAProxy makes for itself, with which a test
// asks an instance behind it directly.
const QByteArray LOCAL_HEADER("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16);

constexpr auto UNREACHABLE = "The server cannot reach its database; try again shortly.";
// How long a client waits for an answer: a bound on the test's loops, well beyond the second
// within which the server must answer.
constexpr auto PATIENCE = 5s;
// Attempts, a quarter of a second apart, for the server to come back after the link does.
constexpr int RECOVERY_TRIES = 60;

// The URL of `database` through a relay listening on `port`.
QString through(const PostgresDatabase& database, quint16 port)
{
    QUrl url(database.url());
    url.setPort(port);
    return url.toString();
}

quint16 port_of(const PostgresDatabase& database)
{
    return static_cast<quint16>(QUrl(database.url()).port());
}

// The response to `line` within PATIENCE; empty when none came or the connection failed.
QByteArray answer(quint16 port, const QByteArray& line)
{
    try {
        RawConnection connection(port, PATIENCE);
        connection.send(line);
        return connection.receive_all().trimmed();
    } catch (const std::runtime_error&) {
        return {};
    }
}

bool is_ok(const QByteArray& response)
{
    return QJsonDocument::fromJson(response).object().value(u"ok"_s).toBool();
}

QString error_of(const QByteArray& response)
{
    return QJsonDocument::fromJson(response).object().value(u"error"_s).toString();
}

// What the server's agent port says: its one line, or empty when it says nothing.
QByteArray agent_says(quint16 agent_port)
{
    try {
        RawConnection connection(agent_port, PATIENCE);
        return connection.receive_all();
    } catch (const std::runtime_error&) {
        return {};
    }
}

// Asks the agent port until it says `expected`, a tenth of a second apart; returns the last
// thing it said.
QByteArray agent_until(quint16 agent_port, const QByteArray& expected)
{
    QByteArray said;
    for (int i = 0; i < 100; ++i) {
        said = agent_says(agent_port);
        if (said == expected)
            break;
        QThread::msleep(100);
    }
    return said;
}

// Sends `line` until it is answered ok, RECOVERY_TRIES times at most; returns the last
// response.
QByteArray until_ok(quint16 port, const QByteArray& line)
{
    QByteArray response;
    for (int i = 0; i < RECOVERY_TRIES; ++i) {
        response = answer(port, line);
        if (is_ok(response))
            break;
        QThread::msleep(250);
    }
    return response;
}

// A server on `database`, or null with the reason in `failure`.
std::unique_ptr<ServerProcess> start_server(const QString& database, const QList<User>& users,
                                            const QStringList& arguments, QString& failure)
{
    try {
        return std::make_unique<ServerProcess>(database, users, arguments);
    } catch (const std::runtime_error& error) {
        failure = QString::fromUtf8(error.what());
        return nullptr;
    }
}

// A server whose questions and sends cross `relay` to `database`, while its change feed goes
// straight there; or null with the reason in `failure`.
std::unique_ptr<ServerProcess> start_asking_through(const PostgresDatabase& database,
                                                    const LinkRelay& relay, QString& failure)
{
    return start_server(through(database, relay.port()), USERS,
                        {u"--changes-database"_s, database.url()}, failure);
}

// A server on `database` through `relay`, with its agent port `agent`, that has served a
// fetch and whose agent says "up"; or null with the reason in `failure`.
std::unique_ptr<ServerProcess> start_watched_server(const PostgresDatabase& database,
                                                    const LinkRelay& relay, quint16 agent,
                                                    QString& failure)
{
    auto server = start_server(through(database, relay.port()), USERS,
                               {u"--agent-port"_s, QString::number(agent)}, failure);
    if (!server)
        return nullptr;
    if (!is_ok(answer(server->port(), fetch_line(ADA, BO.username)))) {
        failure = u"the first fetch was refused\n"_s + server->log();
        return nullptr;
    }
    if (agent_until(agent, "up\n") != "up\n") {
        failure = u"the agent never said \"up\""_s;
        return nullptr;
    }
    return server;
}

// `what`, and the server's log, for a failure's message.
QString with_log(const QString& what, const ServerProcess& server)
{
    return what + u"\nThe server's log:\n"_s + server.log();
}

} // namespace

void TestSilentDatabase::a_silent_database_is_told_and_the_rest_answered()
{
    PostgresDatabase database;
    LinkRelay relay(port_of(database));
    ServerProcess server(through(database, relay.port()), USERS);
    // The passwords are checked now, while the database answers, and cached.
    QVERIFY(is_ok(answer(server.port(), fetch_line(ADA, BO.username))));
    QVERIFY(is_ok(answer(server.port(), ping_line(CY))));

    relay.silence();
    RawConnection fetch(server.port(), PATIENCE);
    fetch.send(fetch_line(ADA, BO.username));
    // A ping needs no database once its password is cached: answered while the fetch waits.
    const QByteArray pinged = answer(server.port(), ping_line(CY));
    QVERIFY2(is_ok(pinged),
             qPrintable(with_log(u"a ping got \"%1\""_s.arg(QString::fromUtf8(pinged)), server)));

    const QByteArray fetched = fetch.receive_all().trimmed();
    QVERIFY2(!fetched.isEmpty(),
             qPrintable(with_log(u"a fetch was not answered within %1 s"_s.arg(PATIENCE.count()),
                                 server)));
    QCOMPARE(QJsonDocument::fromJson(fetched).object(),
             QJsonObject({{u"ok"_s, false}, {u"error"_s, QString::fromLatin1(UNREACHABLE)}}));

    // Once the database is known to be out of reach, a send is told so too, not left to wait.
    const QByteArray sent = answer(server.port(), send_line(ADA, BO.username, u"into silence"_s));
    QVERIFY2(!sent.isEmpty(), qPrintable(with_log(u"a send was not answered"_s, server)));
    QCOMPARE(error_of(sent), QString::fromLatin1(UNREACHABLE));

    relay.pass();
    const QByteArray recovered = until_ok(server.port(), fetch_line(ADA, BO.username));
    QVERIFY2(is_ok(recovered),
             qPrintable(with_log(
                 u"after the link came back a fetch got \"%1\""_s.arg(QString::fromUtf8(recovered)),
                 server)));
    QVERIFY(is_ok(until_ok(server.port(), send_line(ADA, BO.username, u"after"_s))));
    QVERIFY(!QJsonDocument::fromJson(answer(server.port(), fetch_line(BO, ADA.username)))
                 .object()
                 .value(u"messages"_s)
                 .toArray()
                 .isEmpty());
}

void TestSilentDatabase::the_agent_port_follows_the_database()
{
    PostgresDatabase database;
    LinkRelay relay(port_of(database));
    const quint16 agent = free_loopback_port();
    QString failure;
    const auto started = start_watched_server(database, relay, agent, failure);
    QVERIFY2(started, qPrintable(failure));
    const ServerProcess& server = *started;

    relay.silence();
    // A request that needs the database finds out; the agent says so from then on.
    answer(server.port(), fetch_line(ADA, BO.username));
    QCOMPARE(agent_until(agent, "down\n"), QByteArray("down\n"));

    relay.pass();
    QVERIFY2(is_ok(until_ok(server.port(), fetch_line(ADA, BO.username))),
             qPrintable(with_log(u"no fetch succeeded after the link came back"_s, server)));
    QCOMPARE(agent_until(agent, "up\n"), QByteArray("up\n"));
}

void TestSilentDatabase::haproxy_serves_on_when_one_database_link_goes_silent()
{
    PostgresDatabase database;
    LinkRelay relay(port_of(database));
    const QList<quint16> agents{free_loopback_port(), free_loopback_port()};
    const auto arguments = [&](int i) {
        return QStringList{u"--proxy-protocol"_s, u"--agent-port"_s, QString::number(agents[i])};
    };
    QString failure;
    const auto direct = start_server(database.url(), USERS, arguments(0), failure);
    QVERIFY2(direct, qPrintable(failure));
    const auto cut_server =
        start_server(through(database, relay.port()), {}, arguments(1), failure);
    QVERIFY2(cut_server, qPrintable(failure));
    const ServerProcess& cut = *cut_server;
    HaproxyProcess haproxy({direct->port(), cut.port()}, ping_line(ADA), {}, agents);
    // Round robin: each instance checks each password once and caches it.
    for (int i = 0; i < 4; ++i)
        QVERIFY(is_ok(answer(haproxy.port(), fetch_line(i % 2 == 0 ? ADA : BO, CY.username))));

    relay.silence();
    // Until HAProxy takes the instance out, its fetches are refused as they should be; after,
    // every request reaches the other. A refusal comes at once, so the loop is bounded in time
    // as well as in count: HAProxy's agent check asks every half second.
    constexpr int IN_A_ROW = 20;
    int in_a_row = 0;
    QStringList refusals;
    const QDeadlineTimer patience(3 * PATIENCE);
    for (int i = 0; i < 3000 && in_a_row < IN_A_ROW && !patience.hasExpired(); ++i) {
        const QByteArray response = answer(haproxy.port(), fetch_line(ADA, CY.username));
        if (is_ok(response)) {
            ++in_a_row;
            continue;
        }
        in_a_row = 0;
        QThread::msleep(5);
        refusals << (response.isEmpty() ? u"(no answer)"_s : error_of(response));
        QVERIFY2(
            error_of(response) == QString::fromLatin1(UNREACHABLE),
            qPrintable(with_log(
                u"through HAProxy a fetch got \"%1\""_s.arg(QString::fromUtf8(response)), cut)));
    }
    QVERIFY2(in_a_row == IN_A_ROW,
             qPrintable(u"%1 fetches in a row answered after %2 refusals; the cut instance's "
                        u"agent says \"%3\""_s.arg(in_a_row)
                            .arg(refusals.size())
                            .arg(QString::fromUtf8(agent_says(agents[1]).trimmed()))));
    QCOMPARE(agent_says(agents[1]), QByteArray("down\n"));
    QCOMPARE(agent_says(agents[0]), QByteArray("up\n"));

    relay.pass();
    QVERIFY(is_ok(until_ok(cut.port(), LOCAL_HEADER + fetch_line(ADA, CY.username))));
    QCOMPARE(agent_until(agents[1], "up\n"), QByteArray("up\n"));
}

void TestSilentDatabase::haproxy_refuses_in_words_when_every_instance_is_cut_off()
{
    PostgresDatabase database;
    LinkRelay relay(port_of(database));
    const QList<quint16> agents{free_loopback_port(), free_loopback_port()};
    const auto arguments = [&](int i) {
        return QStringList{u"--proxy-protocol"_s, u"--agent-port"_s, QString::number(agents[i])};
    };
    QString failure;
    const auto one = start_server(through(database, relay.port()), USERS, arguments(0), failure);
    QVERIFY2(one, qPrintable(failure));
    const auto two = start_server(through(database, relay.port()), {}, arguments(1), failure);
    QVERIFY2(two, qPrintable(failure));
    HaproxyProcess haproxy({one->port(), two->port()}, ping_line(ADA), {}, agents);
    for (int i = 0; i < 4; ++i)
        QVERIFY(is_ok(answer(haproxy.port(), fetch_line(ADA, CY.username))));

    // The database is out for both, as in its restart or a failover: both agents say "down",
    // and every request still gets the instances' own words.
    relay.silence();
    int empty = 0;
    int refused_with_both_down = 0;
    const QDeadlineTimer patience(3 * PATIENCE);
    for (int i = 0; i < 3000 && refused_with_both_down < 20 && !patience.hasExpired(); ++i) {
        const QByteArray response = answer(haproxy.port(), fetch_line(ADA, CY.username));
        if (response.isEmpty()) {
            ++empty;
        } else if (!is_ok(response)) {
            QCOMPARE(error_of(response), QString::fromLatin1(UNREACHABLE));
            if (agent_says(agents[0]) == "down\n" && agent_says(agents[1]) == "down\n")
                ++refused_with_both_down;
        }
        QThread::msleep(20);
    }
    QCOMPARE(empty, 0);
    QVERIFY2(refused_with_both_down == 20,
             qPrintable(u"the agents say \"%1\" and \"%2\""_s.arg(
                 QString::fromUtf8(agent_says(agents[0]).trimmed()),
                 QString::fromUtf8(agent_says(agents[1]).trimmed()))));
}

void TestSilentDatabase::a_lock_held_behind_a_silent_link_is_freed_within_two_seconds()
{
    PostgresDatabase database;
    LinkRelay relay(port_of(database));
    QString failure;
    const auto cut_server = start_asking_through(database, relay, failure);
    QVERIFY2(cut_server, qPrintable(failure));
    const ServerProcess& cut = *cut_server;
    ServerProcess healthy(database.url(), {});
    QVERIFY(is_ok(answer(cut.port(), ping_line(ADA))));
    QVERIFY(is_ok(answer(healthy.port(), ping_line(BO))));

    // A slow link, so that the send's statement reaches the database, which locks the
    // conversation, well before its answer comes back; the link goes silent meanwhile.
    relay.delay(300ms);
    RawConnection held(cut.port(), PATIENCE);
    held.send(send_line(ADA, BO.username, u"held"_s));
    const QByteArray advisory_locks =
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted "
        "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())";
    bool locked = false;
    for (int i = 0; i < 500 && !locked; ++i) {
        locked = database.first_value(advisory_locks) != "0";
        if (!locked)
            QThread::msleep(10);
    }
    QVERIFY2(locked, "the send never locked its conversation");
    relay.silence();

    // The other instance's send to the same conversation waits for the lock only until the
    // database ends the silent session.
    QElapsedTimer clock;
    clock.start();
    const QByteArray sent = answer(healthy.port(), send_line(BO, ADA.username, u"around"_s));
    const qint64 took = clock.elapsed();
    QVERIFY2(is_ok(sent),
             qPrintable(with_log(
                 u"the send through the other instance got \"%1\""_s.arg(QString::fromUtf8(sent)),
                 healthy)));
    qInfo("the other instance's send was answered %lld ms after the link went silent", took);
    QVERIFY2(took < 2000, qPrintable(u"the conversation was held for %1 ms"_s.arg(took)));
    QCOMPARE(database.first_value("SELECT count(*) FROM messages WHERE text = 'held'"),
             QByteArray("0"));
}

void TestSilentDatabase::a_slow_database_holds_up_no_ping()
{
    PostgresDatabase database;
    LinkRelay relay(port_of(database));
    ServerProcess server(through(database, relay.port()), USERS);
    QVERIFY(is_ok(answer(server.port(), fetch_line(ADA, BO.username))));
    QVERIFY(is_ok(answer(server.port(), ping_line(CY))));

    // A round trip of 0.4 s: slow, and well within the second the server waits for an answer.
    relay.delay(200ms);
    RawConnection fetch(server.port(), PATIENCE);
    const qint64 before = relay.bytes_toward_target();
    fetch.send(fetch_line(ADA, BO.username));
    // The fetch's question is on its way to the database before the ping is sent.
    for (int i = 0; i < 500 && relay.bytes_toward_target() == before; ++i)
        QThread::msleep(10);
    QVERIFY2(relay.bytes_toward_target() > before, "the fetch asked the database nothing");
    RawConnection ping(server.port(), PATIENCE);
    ping.send(ping_line(CY));

    // Whichever answer comes first; both at once would say nothing about the order.
    std::array<pollfd, 2> waiting{pollfd{fetch.descriptor(), POLLIN, 0},
                                  pollfd{ping.descriptor(), POLLIN, 0}};
    const int ready = ::poll(waiting.data(), waiting.size(), 10000);
    QVERIFY2(ready > 0, "neither the fetch nor the ping was answered");
    QVERIFY2(waiting[1].revents & POLLIN && !(waiting[0].revents & POLLIN),
             "the fetch, waiting on the database, was answered before the ping or with it");
    QVERIFY(is_ok(ping.receive_all().trimmed()));
    const QByteArray fetched = fetch.receive_all().trimmed();
    QVERIFY2(is_ok(fetched),
             qPrintable(u"the slow fetch got \"%1\""_s.arg(QString::fromUtf8(fetched))));
}

void TestSilentDatabase::a_database_a_second_away_is_served_slowly()
{
    PostgresDatabase database;
    LinkRelay relay(port_of(database));
    const quint16 agent = free_loopback_port();
    QString failure;
    const auto started = start_watched_server(database, relay, agent, failure);
    QVERIFY2(started, qPrintable(failure));
    const ServerProcess& server = *started;

    // Round trips of a second, on every connection to the database. Fetches go on one after
    // another while the agent is asked every tenth of a second, as HAProxy would.
    relay.delay(500ms);
    std::atomic<bool> stop = false;
    QList<QByteArray> fetched;
    // A client's pace: a fetch a quarter of a second after the last one's answer.
    std::thread fetcher([&] {
        for (int i = 0; i < 40 && !stop; ++i) {
            fetched << answer(server.port(), fetch_line(ADA, BO.username));
            QThread::msleep(250);
        }
    });
    QList<QByteArray> agent_words{"up\n"};
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10000) {
        const QByteArray said = agent_says(agent);
        if (said != agent_words.last())
            agent_words << said;
        QThread::msleep(100);
    }
    stop = true;
    fetcher.join();

    // The fetches that met the change itself, before the server had seen a slow answer, may
    // be refused; once one is answered, every one is.
    const qsizetype first_answered =
        std::find_if(fetched.cbegin(), fetched.cend(), is_ok) - fetched.cbegin();
    qInfo("%lld of %lld fetches answered, the first %lld refused",
          qlonglong(fetched.size() - first_answered), qlonglong(fetched.size()),
          qlonglong(first_answered));
    QStringList later_refusals;
    for (qsizetype i = first_answered; i < fetched.size(); ++i) {
        if (!is_ok(fetched[i]))
            later_refusals << QString::fromUtf8(fetched[i]);
    }
    QVERIFY2(later_refusals.isEmpty(),
             qPrintable(with_log(
                 u"after the first answer, fetches got: %1"_s.arg(later_refusals.join(u", "_s)),
                 server)));
    QVERIFY2(fetched.size() - first_answered >= 3,
             qPrintable(u"%1 of %2 fetches were answered"_s.arg(fetched.size() - first_answered)
                            .arg(fetched.size())));
    QCOMPARE(agent_words, QList<QByteArray>{"up\n"});
}

void TestSilentDatabase::fetches_that_arrive_together_share_questions()
{
    PostgresDatabase database;
    LinkRelay relay(port_of(database));
    ServerProcess server(through(database, relay.port()), USERS);
    QVERIFY(is_ok(answer(server.port(), fetch_line(ADA, BO.username))));

    // A slow link, so that the fetches below arrive while the first one's question is out.
    relay.delay(100ms);
    // What one fetch asks costs this many bytes on the link (with whatever else the server
    // asked meanwhile).
    qint64 before = relay.bytes_toward_target();
    QVERIFY(is_ok(answer(server.port(), fetch_line(ADA, BO.username))));
    const qint64 alone = relay.bytes_toward_target() - before;
    QVERIFY2(alone > 0, "a fetch asked the database nothing");

    constexpr int TOGETHER = 16;
    before = relay.bytes_toward_target();
    std::vector<std::unique_ptr<RawConnection>> fetches;
    for (int i = 0; i < TOGETHER; ++i) {
        fetches.push_back(std::make_unique<RawConnection>(server.port(), PATIENCE));
        fetches.back()->send(fetch_line(ADA, BO.username));
    }
    for (const auto& fetch : fetches) {
        const QByteArray fetched = fetch->receive_all().trimmed();
        QVERIFY2(is_ok(fetched),
                 qPrintable(u"a fetch got \"%1\""_s.arg(QString::fromUtf8(fetched))));
    }
    // Those that arrive while a question is out wait for the next one, which answers them all:
    // two questions, not sixteen.
    const qint64 together = relay.bytes_toward_target() - before;
    QVERIFY2(together < alone * TOGETHER / 2,
             qPrintable(
                 u"%1 fetches together asked %2 bytes of the database, one alone %3"_s.arg(TOGETHER)
                     .arg(together)
                     .arg(alone)));
}

void TestSilentDatabase::a_send_costs_two_round_trips()
{
    PostgresDatabase database;
    LinkRelay relay(port_of(database));
    QString failure;
    const auto started = start_asking_through(database, relay, failure);
    QVERIFY2(started, qPrintable(failure));
    const ServerProcess& server = *started;
    QVERIFY(is_ok(answer(server.port(), ping_line(ADA))));
    // The first login notes the address it came from, and every server then reads the
    // accounts again: that settles before the counting.
    qint64 settled = -1;
    for (int i = 0; i < 50 && relay.round_trips() != settled; ++i) {
        settled = relay.round_trips();
        QThread::msleep(200);
    }

    // One with the statement and its BEGIN, one with the COMMIT: a distant database costs a
    // send two round trips, however many checks and counts it takes.
    QList<qint64> counts;
    for (int i = 0; i < 5; ++i) {
        // The accounts just read, so that the send asks nothing but its own.
        QVERIFY(is_ok(answer(server.port(), ping_line(ADA))));
        const qint64 before = relay.round_trips();
        QVERIFY(is_ok(answer(server.port(), send_line(ADA, BO.username, u"m%1"_s.arg(i)))));
        counts << relay.round_trips() - before;
    }
    std::sort(counts.begin(), counts.end());
    QVERIFY2(counts[counts.size() / 2] <= 2,
             qPrintable(u"sends took these round trips: %1"_s.arg([&] {
                 QStringList all;
                 for (const qint64 count : counts)
                     all << QString::number(count);
                 return all.join(u", "_s);
             }())));
}

QTEST_GUILESS_MAIN(TestSilentDatabase)
#include "test_silent_database.moc"
