// SPDX-License-Identifier: MIT

#include "protocol/chat_client.h"
#include "protocol/chat_client_error.h"
#include "tests/support/client_checks.h"
#include "tests/support/demo_users.h"
#include "tests/support/raw_connection.h"
#include "tests/support/request_lines.h"
#include "tests/support/server_process.h"

#include <QTest>

#include <memory>
#include <vector>

using namespace Qt::StringLiterals;

class TestServerLimits : public QObject
{
    Q_OBJECT

private slots:
    void times_out_a_silent_or_stalled_client_data();
    void times_out_a_silent_or_stalled_client();
    void turns_away_connections_beyond_the_limit();
    void one_address_cannot_take_every_connection();
    void a_flood_of_wrong_guesses_keeps_no_one_else_out();
    void slows_down_a_guesser_only();
};

namespace {

const User TAVI = demo::TAVI;

} // namespace

void TestServerLimits::times_out_a_silent_or_stalled_client_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("silent") << QByteArray();
    QTest::newRow("stalled in the line") << QByteArray(R"({"action": "ping", "usern)");
}

void TestServerLimits::times_out_a_silent_or_stalled_client()
{
    QFETCH(QByteArray, sent);

    ServerProcess server({TAVI}, {u"--idle-timeout"_s, u"1"_s});
    server.use();
    RawConnection slow(server.port());
    slow.send(sent);

    // The slow client holds only its own connection.
    ping_server(TAVI.username, TAVI.password);

    QCOMPARE(slow.receive_all(),
             QByteArray("{\"ok\": false, \"error\": \"The request did not arrive in time.\"}\n"));
    QVERIFY(slow.closed_by_server());
    QVERIFY(can_log_in(TAVI.username, TAVI.password));
}

void TestServerLimits::turns_away_connections_beyond_the_limit()
{
    // Checks at interactive cost keep the two requests under way while the third comes: an
    // idle connection would make room for it instead.
    ServerProcess server({TAVI},
                         {u"--max-connections"_s, u"2"_s, u"--hash-cost"_s, u"interactive"_s});
    server.use();
    auto first = std::make_unique<RawConnection>(server.port());
    first->send(ping_line(u"guess1"_s, u"wrong"_s));
    auto second = std::make_unique<RawConnection>(server.port());
    second->send(ping_line(u"guess2"_s, u"wrong"_s));

    const QByteArray ping = ping_line(TAVI);
    QCOMPARE(
        RawConnection::exchange(server.port(), ping),
        QByteArray("{\"ok\": false, \"error\": \"The server is busy; try again shortly.\"}\n"));

    // Once the two go, there is room again.
    first.reset();
    second.reset();
    QTRY_VERIFY(can_log_in(TAVI.username, TAVI.password));
}

void TestServerLimits::one_address_cannot_take_every_connection()
{
    constexpr int HELD = 200;
    constexpr int PER_ADDRESS = 10;
    ServerProcess server({TAVI},
                         {u"--max-connections"_s, u"100"_s, u"--max-connections-per-address"_s,
                          QString::number(PER_ADDRESS)});
    server.use();

    // One client opens idle connections until it holds twice what the server allows in all.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < HELD; ++i) {
        idle.push_back(std::make_unique<RawConnection>(server.port(), std::chrono::seconds(2), 0,
                                                       "127.0.0.2"));
    }
    const QByteArray refusal =
        "{\"ok\": false, \"error\": \"Too many connections from your address; try again "
        "shortly.\"}\n";
    for (int i = PER_ADDRESS; i < HELD; ++i)
        QCOMPARE(idle[i]->receive_all(), refusal);

    // Everyone else is still served.
    for (int i = 0; i < 20; ++i)
        QVERIFY(can_log_in(TAVI.username, TAVI.password));
}

void TestServerLimits::a_flood_of_wrong_guesses_keeps_no_one_else_out()
{
    constexpr int GUESSES = 100;
    // Unknown users are checked against a decoy hash of the server's cost: at interactive
    // cost, each guess takes the time of a real check.
    ServerProcess server({TAVI}, {u"--hash-cost"_s, u"interactive"_s});
    server.use();
    const auto guess = [](int i) {
        return ping_line(u"guess%1"_s.arg(i), u"wrong"_s);
    };

    // One client sends its guesses and closes each connection at once; another keeps its
    // connections open and waits.
    for (int i = 0; i < GUESSES; ++i)
        RawConnection(server.port(), std::chrono::seconds(2), 0, "127.0.0.2").send(guess(i));
    std::vector<std::unique_ptr<RawConnection>> waiting;
    for (int i = 0; i < GUESSES; ++i) {
        waiting.push_back(std::make_unique<RawConnection>(server.port(), std::chrono::seconds(2), 0,
                                                          "127.0.0.3"));
        waiting.back()->send(guess(GUESSES + i));
    }

    // The real user still logs in, within the client's own bound of 5 seconds.
    try {
        ping_server(TAVI.username, TAVI.password);
    } catch (const ChatClientError& error) {
        QFAIL(qPrintable(error.text()));
    }
}

void TestServerLimits::slows_down_a_guesser_only()
{
    ServerProcess server({TAVI});
    server.use();
    const auto ping_from = [&](const char* source, const QString& password) {
        return RawConnection::exchange(server.port(), ping_line(TAVI.username, password), false,
                                       source);
    };
    const QByteArray wrong = "{\"ok\": false, \"error\": \"Invalid username or password.\"}\n";
    const QByteArray slowed =
        "{\"ok\": false, \"error\": \"Too many failed logins; try again later.\"}\n";
    for (int i = 0; i < 5; ++i)
        QCOMPARE(ping_from("127.0.0.2", u"guess %1"_s.arg(i)), wrong);
    // The guesser must wait now, even with the right password...
    QCOMPARE(ping_from("127.0.0.2", TAVI.password), slowed);
    // ...and the user, elsewhere, need not.
    QVERIFY(can_log_in(TAVI.username, TAVI.password));
}

QTEST_GUILESS_MAIN(TestServerLimits)
#include "test_server_limits.moc"
