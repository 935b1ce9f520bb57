// SPDX-License-Identifier: MIT

#include "server/client_address.h"
#include "server/net/proxy_header.h"
#include "tests/support/demo_users.h"
#include "tests/support/haproxy_process.h"
#include "tests/support/raw_connection.h"
#include "tests/support/request_lines.h"
#include "tests/support/server_process.h"

#include <QTest>
#include <QThread>

#include <memory>
#include <vector>

using namespace Qt::StringLiterals;

// The PROXY protocol header that a load balancer puts before each connection: read strictly,
// taken only when the server is told to expect it, and the client it names counted on its own.
class TestProxyProtocol : public QObject
{
    Q_OBJECT

private slots:
    void reads_a_header_data();
    void reads_a_header();
    void serves_only_connections_that_begin_with_a_header_data();
    void serves_only_connections_that_begin_with_a_header();
    void takes_a_header_that_arrives_in_pieces();
    void trusts_no_header_unless_told_to();
    void limits_each_client_behind_haproxy_on_its_own();
    void health_checks_leave_no_line_in_the_log();
};

// Lets QTest::addColumn and QFETCH carry the status. It has to stand outside any namespace and
// before the first use.
Q_DECLARE_METATYPE(ProxyHeader::Status)

namespace {

using Status = ProxyHeader::Status;
const User TAVI = demo::TAVI;

// The length is given because the fifth byte is zero: built from the literal alone, the array
// would end after four bytes.
const QByteArray V2_SIGNATURE("\r\n\r\n\0\r\nQUIT\n", 12);
// TCP over IPv4 from 198.51.100.7 port 40112 to 192.0.2.1 port 5050.
const QByteArray V2_TCP4_ADDRESSES("\xc6\x33\x64\x07\xc0\x00\x02\x01\x9c\xb0\x13\xba", 12);

// A version 2 header: signature, version and command, family and transport, the length of
// `rest` and `rest`.
QByteArray v2(char version_command, char family_transport, const QByteArray& rest)
{
    QByteArray header = V2_SIGNATURE;
    header.append(version_command).append(family_transport);
    // The length goes high byte first, as the protocol wants: 12 becomes 00 0c, and 5000 becomes
    // 13 88. With the signature, 16 bytes stand before `rest`.
    header.append(static_cast<char>(rest.size() >> 8)).append(static_cast<char>(rest.size()));
    return header + rest;
}

QByteArray v2_tcp6()
{
    // Two addresses of 16 bytes and two ports of 2 make 36. The source is at 0, the destination at
    // 16 and the ports at 32 and 34, high byte first: 9c b0 is 40112. Bytes left at zero are the
    // "::" of each address.
    QByteArray addresses(36, '\0');
    // 2001:db8::7 port 40112 to 2001:db8::1 port 5050.
    addresses[0] = '\x20';
    addresses[1] = '\x01';
    addresses[2] = '\x0d';
    addresses[3] = '\xb8';
    addresses[15] = '\x07';
    addresses[16] = '\x20';
    addresses[17] = '\x01';
    addresses[18] = '\x0d';
    addresses[19] = '\xb8';
    addresses[31] = '\x01';
    addresses[32] = '\x9c';
    addresses[33] = '\xb0';
    addresses[34] = '\x13';
    addresses[35] = '\xba';
    // The two equal bytes differ in meaning: the first is version 2 with the command PROXY, the
    // second IPv6 with a stream transport.
    return v2('\x21', '\x21', addresses);
}

QString source_text(const ProxyHeader& header)
{
    // An empty text stands for "no source named", so rows that expect QString() check that none
    // was set.
    if (!header.source)
        return {};
    QByteArray text;
    append_address(text, *header.source);
    return QString::fromLatin1(text);
}

// Compared with the whole response, line feed included, so extra output would fail too.
const QByteArray OK = "{\"ok\": true}\n";
const QByteArray TOO_MANY =
    "{\"ok\": false, \"error\": \"Too many connections from your address; try again shortly.\"}\n";

} // namespace

void TestProxyProtocol::reads_a_header_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Status>("status");
    // The bytes that the header itself takes, without what follows it; compared only for complete
    // headers.
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("source");

    const QByteArray tcp4 = "PROXY TCP4 198.51.100.7 192.0.2.1 40112 5050\r\n";
    // The line feed is a literal of its own, since a raw string would keep \n as two characters.
    const QByteArray request = R"({"action": "ping"})"
                               "\n";
    // The length must stop at the header's 46 bytes, so that the request behind it is left for the
    // server to read.
    QTest::newRow("v1 TCP4, then the request")
        << tcp4 + request << Status::Complete << int(tcp4.size()) << u"198.51.100.7:40112"_s;
    const QByteArray tcp6 = "PROXY TCP6 2001:db8::7 2001:db8::1 40112 5050\r\n";
    QTest::newRow("v1 TCP6") << tcp6 << Status::Complete << int(tcp6.size())
                             << u"[2001:db8::7]:40112"_s;
    // A valid header that names no client: 15 bytes with its line end, and no source.
    QTest::newRow("v1 UNKNOWN") << QByteArray("PROXY UNKNOWN\r\n") << Status::Complete << 15
                                << QString();
    // The 20 bytes end inside the source address. They may still grow into a valid header, so the
    // answer is Incomplete, not Invalid.
    QTest::newRow("v1 cut short") << tcp4.first(20) << Status::Incomplete << 0 << QString();
    QTest::newRow("the first letters") << QByteArray("PRO") << Status::Incomplete << 0 << QString();
    QTest::newRow("v1 ended by a line feed alone")
        << QByteArray("PROXY TCP4 198.51.100.7 192.0.2.1 40112 5050\n") << Status::Invalid << 0
        << QString();
    // Numbers have a single accepted spelling: a leading zero makes an address or a port invalid,
    // even where its value would be in range.
    QTest::newRow("v1 address with a leading zero")
        << QByteArray("PROXY TCP4 198.51.100.07 192.0.2.1 40112 5050\r\n") << Status::Invalid << 0
        << QString();
    QTest::newRow("v1 port with a leading zero")
        << QByteArray("PROXY TCP4 198.51.100.7 192.0.2.1 040112 5050\r\n") << Status::Invalid << 0
        << QString();
    // One more than 65535, the highest port.
    QTest::newRow("v1 port out of range")
        << QByteArray("PROXY TCP4 198.51.100.7 192.0.2.1 65536 5050\r\n") << Status::Invalid << 0
        << QString();
    QTest::newRow("v1 IPv6 address under TCP4")
        << QByteArray("PROXY TCP4 2001:db8::7 192.0.2.1 40112 5050\r\n") << Status::Invalid << 0
        << QString();
    QTest::newRow("v1 two spaces")
        << QByteArray("PROXY TCP4  198.51.100.7 192.0.2.1 40112 5050\r\n") << Status::Invalid << 0
        << QString();
    // These 131 bytes hold no line end. A version 1 header fits in 107, so more input could not
    // complete it, and waiting would be pointless.
    QTest::newRow("v1 no line end in 107 bytes")
        << QByteArray("PROXY TCP6 ") + QByteArray(120, '1') << Status::Invalid << 0 << QString();

    // 16 fixed bytes and 12 of addresses make 28; the request behind them is not counted.
    QTest::newRow("v2 TCP4, then the request") << v2('\x21', '\x11', V2_TCP4_ADDRESSES) + request
                                               << Status::Complete << 28 << u"198.51.100.7:40112"_s;
    // 16 fixed bytes and 36 of addresses make 52.
    QTest::newRow("v2 TCP6") << v2_tcp6() << Status::Complete << 52 << u"[2001:db8::7]:40112"_s;
    // The extra field is a type byte, a length of 00 04 and four bytes of value. It does not
    // change the source but counts in the length: 16 + 12 + 7 = 35.
    QTest::newRow("v2 with optional fields")
        << v2('\x21', '\x11', V2_TCP4_ADDRESSES + QByteArray("\x04\x00\x04wxyz", 7))
        << Status::Complete << 35 << u"198.51.100.7:40112"_s;
    // The low half of the first byte is 0, the command LOCAL. Nothing follows the 16 fixed bytes,
    // and there is no source.
    QTest::newRow("v2 LOCAL, a health check")
        << v2('\x20', '\x00', {}) << Status::Complete << 16 << QString();
    // The command is PROXY but the family is unspecified: the header is complete and still names
    // no client.
    QTest::newRow("v2 of no known family")
        << v2('\x21', '\x00', {}) << Status::Complete << 16 << QString();
    QTest::newRow("v2 signature cut short")
        << V2_SIGNATURE.first(7) << Status::Incomplete << 0 << QString();
    // The fixed part is whole and announces 12 bytes of addresses, of which only 4 are there.
    QTest::newRow("v2 addresses cut short")
        << v2('\x21', '\x11', V2_TCP4_ADDRESSES).first(20) << Status::Incomplete << 0 << QString();
    // The high half of this byte is the version, which must be 2; the next two rows break the
    // command and then the family in the same way.
    QTest::newRow("v2 of version 1")
        << v2('\x11', '\x11', V2_TCP4_ADDRESSES) << Status::Invalid << 0 << QString();
    QTest::newRow("v2 unknown command")
        << v2('\x22', '\x11', V2_TCP4_ADDRESSES) << Status::Invalid << 0 << QString();
    QTest::newRow("v2 unknown family")
        << v2('\x21', '\x41', V2_TCP4_ADDRESSES) << Status::Invalid << 0 << QString();
    // The header is all there by its own length of 8, but TCP over IPv4 needs 12. More input
    // cannot mend that, so it is Invalid rather than Incomplete.
    QTest::newRow("v2 addresses too short for TCP4")
        << v2('\x21', '\x11', V2_TCP4_ADDRESSES.first(8)) << Status::Invalid << 0 << QString();
    // The length field could announce up to 65535 bytes; this row pins that the parser refuses
    // 5000 instead of collecting them.
    QTest::newRow("v2 longer than taken")
        << v2('\x21', '\x11', QByteArray(5000, '\0')) << Status::Invalid << 0 << QString();

    // The first byte already fits neither version, so the answer comes without waiting for more.
    QTest::newRow("a request without a header") << request << Status::Invalid << 0 << QString();
    QTest::newRow("HTTP") << QByteArray("GET / HTTP/1.1\r\n") << Status::Invalid << 0 << QString();
    // No bytes rule nothing out, so an empty buffer asks for more instead of failing.
    QTest::newRow("nothing yet") << QByteArray() << Status::Incomplete << 0 << QString();
}

void TestProxyProtocol::reads_a_header()
{
    QFETCH(QByteArray, bytes);
    QFETCH(Status, status);
    QFETCH(int, length);
    QFETCH(QString, source);

    const ProxyHeader header = ProxyHeader::parse(bytes);
    QCOMPARE(header.status, status);
    // For the other statuses the length column is a mere filler, while the source is compared for
    // all of them.
    if (status == Status::Complete)
        QCOMPARE(header.length, length);
    QCOMPARE(source_text(header), source);
}

void TestProxyProtocol::serves_only_connections_that_begin_with_a_header_data()
{
    QTest::addColumn<QByteArray>("header");
    // Empty where the connection must end without any answer.
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<QString>("logged_client");

    QTest::newRow("v1") << QByteArray("PROXY TCP4 198.51.100.7 192.0.2.1 40112 5050\r\n") << OK
                        << u"198.51.100.7:40112"_s;
    QTest::newRow("v2") << v2('\x21', '\x11', V2_TCP4_ADDRESSES) << OK << u"198.51.100.7:40112"_s;
    QTest::newRow("v2 TCP6") << v2_tcp6() << OK << u"[2001:db8::7]:40112"_s;
    // The balancer's own connection counts as its own address.
    QTest::newRow("v2 LOCAL") << v2('\x20', '\x00', {}) << OK << u"127.0.0.1:"_s;
    // The ping is sent as the very first bytes; with --proxy-protocol even a good request gets no
    // answer that way.
    QTest::newRow("no header") << QByteArray() << QByteArray() << QString();
    QTest::newRow("a broken header")
        << QByteArray("PROXY TCP4 198.51.100.7\r\n") << QByteArray() << QString();
}

void TestProxyProtocol::serves_only_connections_that_begin_with_a_header()
{
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, response);
    QFETCH(QString, logged_client);

    ServerProcess server({TAVI}, {u"--proxy-protocol"_s});
    RawConnection connection(server.port(), std::chrono::seconds(5));
    // Header and request leave in one send, so the server has to keep the bytes behind the header
    // for the request.
    connection.send(header + ping_line(TAVI));
    QCOMPARE(connection.receive_all(), response);
    if (logged_client.isEmpty()) {
        // Retried, as the log line may arrive after the connection's end has been seen here.
        QTRY_VERIFY2(server.log().contains(u"no valid PROXY protocol header"_s),
                     qPrintable(server.log()));
    } else {
        QTRY_VERIFY2(server.log().contains(u"client=%1"_s.arg(logged_client)),
                     qPrintable(server.log()));
    }
}

void TestProxyProtocol::takes_a_header_that_arrives_in_pieces()
{
    ServerProcess server({TAVI}, {u"--proxy-protocol"_s});
    RawConnection connection(server.port(), std::chrono::seconds(5));
    const QByteArray header = v2('\x21', '\x11', V2_TCP4_ADDRESSES);
    // The 28 bytes are cut at 10, inside the 12-byte signature, and at 20, four bytes into the
    // addresses. The pauses let each piece be read alone, and the last one brings the request
    // along.
    connection.send(header.first(10));
    QThread::msleep(50);
    connection.send(header.sliced(10, 10));
    QThread::msleep(50);
    connection.send(header.sliced(20) + ping_line(TAVI));
    QCOMPARE(connection.receive_all(), OK);
}

void TestProxyProtocol::trusts_no_header_unless_told_to()
{
    ServerProcess server({TAVI});
    const QByteArray forged = "PROXY TCP4 203.0.113.9 192.0.2.1 40112 5050\r\n";
    // Without the option the header is just a first line that fails to parse as JSON.
    QCOMPARE(RawConnection::exchange(server.port(), forged + ping_line(TAVI)),
             QByteArray("{\"ok\": false, \"error\": \"The request is not valid JSON.\"}\n"));
    QTRY_VERIFY2(server.log().contains(u"client=127.0.0.1:"_s), qPrintable(server.log()));
    // The forged address must not appear anywhere in the log, not only in the client field.
    QVERIFY2(!server.log().contains(u"203.0.113.9"_s), qPrintable(server.log()));
}

void TestProxyProtocol::limits_each_client_behind_haproxy_on_its_own()
{
    constexpr int PER_ADDRESS = 4;
    ServerProcess server({TAVI}, {u"--proxy-protocol"_s, u"--max-connections-per-address"_s,
                                  QString::number(PER_ADDRESS)});
    HaproxyProcess haproxy({server.port()}, ping_line(TAVI));
    // `source` is the loopback address the connection to HAProxy comes from, and so the client
    // that HAProxy's header names to the server. The server itself sees one and the same peer.
    const auto ping_from = [&](const char* source, const QString& password) {
        return RawConnection::exchange(haproxy.port(), ping_line(TAVI.username, password), false,
                                       source);
    };

    // One client holds every connection its address may have...
    std::vector<std::unique_ptr<RawConnection>> held;
    // These connections send nothing; being open is enough to use up the address's four places.
    for (int i = 0; i < PER_ADDRESS; ++i) {
        held.push_back(std::make_unique<RawConnection>(haproxy.port(), std::chrono::seconds(5), 0,
                                                       "127.0.0.2"));
    }
    // ...so its next one is turned away once the server has seen them all,
    QTRY_COMPARE(ping_from("127.0.0.2", TAVI.password), TOO_MANY);
    // while another client, through the same balancer, is served.
    QCOMPARE(ping_from("127.0.0.3", TAVI.password), OK);
    QTRY_VERIFY2(server.log().contains(u"client=127.0.0.3:"_s), qPrintable(server.log()));
    // Closing one of the four frees a place. The next check retries, as the server needs a moment
    // to notice.
    held.pop_back();
    QTRY_COMPARE(ping_from("127.0.0.2", TAVI.password), OK);

    // Guessing is throttled for the guesser's address only.
    const QByteArray wrong = "{\"ok\": false, \"error\": \"Invalid username or password.\"}\n";
    const QByteArray slowed =
        "{\"ok\": false, \"error\": \"Too many failed logins; try again later.\"}\n";
    // Guesses 0 to 4 get the usual refusal; the sixth attempt, "guess 5", is the first to be
    // slowed.
    for (int i = 0; i < 5; ++i)
        QCOMPARE(ping_from("127.0.0.4", u"guess %1"_s.arg(i)), wrong);
    QCOMPARE(ping_from("127.0.0.4", u"guess 5"_s), slowed);
    // The same username from another address still gets the usual refusal, so the throttle did not
    // lock the account as a whole.
    QCOMPARE(ping_from("127.0.0.3", u"a typo"_s), wrong);
}

void TestProxyProtocol::health_checks_leave_no_line_in_the_log()
{
    ServerProcess server({TAVI}, {u"--proxy-protocol"_s});
    HaproxyProcess haproxy({server.port()}, ping_line(TAVI));
    // Some ten checks, at one each 200 ms.
    QThread::msleep(2000);
    // A real request through the balancer shows that it was up, and gives the log a line to find.
    QCOMPARE(RawConnection::exchange(haproxy.port(), ping_line(TAVI)), OK);
    QCOMPARE(server.stop(), 0);

    // Every connection the server logged carried a request: the checks never reached it, as
    // neither a reset ("connection lost") nor an empty connection.
    const QString log = server.log();
    // Checked first, so that the absence tested below cannot come from an empty log.
    QVERIFY2(log.contains(u"action=ping user=\"tolvane\" result=ok"_s), qPrintable(log));
    QVERIFY2(!log.contains(u" action=- "_s), qPrintable(log));
}

QTEST_GUILESS_MAIN(TestProxyProtocol)
#include "test_proxy_protocol.moc"
