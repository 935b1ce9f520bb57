// SPDX-License-Identifier: MIT

#include "tests/support/demo_users.h"
#include "tests/support/link_relay.h"
#include "tests/support/raw_connection.h"
#include "tests/support/request_lines.h"
#include "tests/support/server_process.h"

#include <QTest>

#include <poll.h>

#include <array>

using namespace std::chrono_literals;

// The tests' relay against the real server: it passes a request on, delays it behind one sent
// later directly, and in silence swallows requests and the server's close alike until the link
// is back.
class TestLinkRelay : public QObject
{
    Q_OBJECT

private slots:
    void passes_an_exchange_on();
    void delays_behind_a_direct_exchange();
    void silence_swallows_bytes_and_the_close();
};

namespace {

using demo::ADA;
const QByteArray OK = R"({"ok": true})";

} // namespace

void TestLinkRelay::passes_an_exchange_on()
{
    ServerProcess server({ADA});
    LinkRelay relay(server.port());
    QCOMPARE(RawConnection::exchange(relay.port(), ping_line(ADA)).trimmed(), OK);
    QCOMPARE(RawConnection::exchange(relay.port(), ping_line(ADA)).trimmed(), OK);
    QCOMPARE(relay.connections_made(), 2);
    QCOMPARE(relay.bytes_toward_target(), 2 * ping_line(ADA).size());
}

void TestLinkRelay::delays_behind_a_direct_exchange()
{
    ServerProcess server({ADA});
    LinkRelay relay(server.port());
    // The password is cached: both pings are answered at once when they arrive.
    QCOMPARE(RawConnection::exchange(server.port(), ping_line(ADA)).trimmed(), OK);
    relay.delay(300ms);
    RawConnection delayed(relay.port());
    delayed.send(ping_line(ADA));
    RawConnection direct(server.port());
    direct.send(ping_line(ADA));

    std::array<pollfd, 2> waiting{pollfd{delayed.descriptor(), POLLIN, 0},
                                  pollfd{direct.descriptor(), POLLIN, 0}};
    QVERIFY(::poll(waiting.data(), waiting.size(), 10000) > 0);
    QVERIFY2(waiting[1].revents & POLLIN && !(waiting[0].revents & POLLIN),
             "the ping through the delaying relay was answered first");
    QCOMPARE(direct.receive_all().trimmed(), OK);
    QCOMPARE(delayed.receive_all().trimmed(), OK);
}

void TestLinkRelay::silence_swallows_bytes_and_the_close()
{
    // The server closes a connection that sends nothing for a second.
    ServerProcess server({ADA}, {QStringLiteral("--idle-timeout"), QStringLiteral("1")});
    LinkRelay relay(server.port());
    RawConnection held(relay.port(), 3s);
    // The relay has connected it to the server before the silence.
    QTRY_COMPARE_WITH_TIMEOUT(relay.connections_made(), 1, 5000);
    relay.silence();
    held.send(ping_line(ADA));
    RawConnection waiting(relay.port());
    waiting.send(ping_line(ADA));

    // The ping is swallowed: the server, which saw nothing, closes the connection after its
    // idle second, and in silence the client is not told.
    QCOMPARE(held.receive_all(), QByteArray());
    QVERIFY2(!held.closed_by_server(), "the server's close went through the silence");

    relay.pass();
    // The close comes through once the link is back.
    QCOMPARE(held.receive_all(), QByteArray());
    QVERIFY(held.closed_by_server());
    // A connection made in silence waited for the link, with its bytes.
    QCOMPARE(waiting.receive_all().trimmed(), OK);
    QCOMPARE(relay.connections_made(), 2);
}

QTEST_GUILESS_MAIN(TestLinkRelay)
#include "test_link_relay.moc"
