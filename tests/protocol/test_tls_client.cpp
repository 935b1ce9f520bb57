// SPDX-License-Identifier: MIT

#include "app/settings.h"
#include "protocol/chat_client.h"
#include "protocol/chat_client_error.h"
#include "tests/support/client_checks.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_test_server.h"

#include <QElapsedTimer>
#include <QTest>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

enum class Peer
{
    Tls,
    OldTls,
    Plain,
    Stalled,
};

// A loopback listener that is no TLS server: it either never accepts (a server that stops in
// the middle of the handshake, with the client's hello unanswered), or answers every
// connection at once with a plain-text refusal line, as a chat server without TLS would.
class PlainListener
{
public:
    explicit PlainListener(bool answer)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0)
            throw std::runtime_error("cannot listen on a loopback port");
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        listening_port = ntohs(address.sin_port);
        if (answer) {
            answering = std::thread([this] {
                const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0)
                    return;
                const char line[] = "{\"ok\": false, \"error\": \"Not a request.\"}\n";
                ::send(connection, line, sizeof line - 1, MSG_NOSIGNAL);
                ::close(connection);
            });
        }
    }
    ~PlainListener()
    {
        // Wakes a thread still waiting in accept().
        ::shutdown(fd, SHUT_RDWR);
        if (answering.joinable())
            answering.join();
        ::close(fd);
    }
    PlainListener(const PlainListener&) = delete;
    PlainListener& operator=(const PlainListener&) = delete;

    quint16 port() const { return listening_port; }

private:
    int fd = -1;
    quint16 listening_port = 0;
    std::thread answering;
};

void ping()
{
    ping_server(server_endpoint(), QStringLiteral("tolvane"), QStringLiteral("pw"));
}

} // namespace

class TestTlsClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void reports_each_outcome_data();
    void reports_each_outcome();
    void refuses_a_server_with_only_weak_suites_data();
    void refuses_a_server_with_only_weak_suites();
    void carries_the_plain_request_line_and_resumes();
    void forgets_the_session_of_another_server();
    void tries_each_address_of_a_name();

private:
    std::unique_ptr<TestCertificates> certificates;
};

void TestTlsClient::initTestCase()
{
    certificates = std::make_unique<TestCertificates>();
}

void TestTlsClient::init()
{
    SERVER_TLS = true;
    SERVER_TLS_CA = certificates->path(QStringLiteral("ca.pem"));
}

void TestTlsClient::cleanupTestCase()
{
    SERVER_TLS = false;
    SERVER_TLS_CA.clear();
}

void TestTlsClient::reports_each_outcome_data()
{
    QTest::addColumn<Peer>("peer");
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("own_authority");
    QTest::addColumn<QString>("failure"); // after "Could not connect to {host}:{port}: "

    const QString localhost = QStringLiteral("localhost");
    const QString loopback = QStringLiteral("127.0.0.1");
    QTest::newRow("good chain, authority from CHAT_SERVER_TLS_CA")
        << Peer::Tls << QStringLiteral("server") << localhost << true << QString();
    QTest::newRow("address literal checked as an address")
        << Peer::Tls << QStringLiteral("server") << loopback << true << QString();
    QTest::newRow("IPv6 literal") << Peer::Tls << QStringLiteral("server") << QStringLiteral("::1")
                                  << true << QString();
    QTest::newRow("wrong host name")
        << Peer::Tls << QStringLiteral("other-host") << localhost << true
        << QStringLiteral("the server's certificate is not for this host name");
    QTest::newRow("wrong address") << Peer::Tls << QStringLiteral("other-host") << loopback << true
                                   << QStringLiteral("the server's certificate is not for this "
                                                     "address");
    QTest::newRow("expired") << Peer::Tls << QStringLiteral("expired") << localhost << true
                             << QStringLiteral(
                                    "certificate verify failed: certificate has expired");
    QTest::newRow("authority unknown to the system's trust store")
        << Peer::Tls << QStringLiteral("server") << localhost << false
        << QStringLiteral("certificate verify failed: unable to get local issuer certificate");
    QTest::newRow("untrusted authority")
        << Peer::Tls << QStringLiteral("rogue") << localhost << true
        << QStringLiteral("certificate verify failed: self-signed certificate in certificate "
                          "chain");
    QTest::newRow("TLS 1.1 only") << Peer::OldTls << QStringLiteral("server") << localhost << true
                                  << QStringLiteral("the server does not offer TLS 1.2 or newer");
    QTest::newRow("plain-text server") << Peer::Plain << QString() << localhost << true
                                       << QStringLiteral("the server does not speak TLS");
    QTest::newRow("server stops mid-handshake")
        << Peer::Stalled << QString() << localhost << true << QStringLiteral("timed out");
}

void TestTlsClient::reports_each_outcome()
{
    QFETCH(Peer, peer);
    QFETCH(QString, certificate);
    QFETCH(QString, host);
    QFETCH(bool, own_authority);
    QFETCH(QString, failure);

    std::unique_ptr<TlsTestServer> tls;
    std::unique_ptr<PlainListener> plain;
    if (peer == Peer::Tls || peer == Peer::OldTls) {
        TlsTestServer::Options options;
        options.certificate = certificates->path(certificate + QStringLiteral(".pem"));
        options.key = certificates->path(certificate + QStringLiteral(".key"));
        options.address = host == QStringLiteral("::1") ? host : QStringLiteral("127.0.0.1");
        options.max_version = peer == Peer::OldTls ? TLS1_1_VERSION : 0;
        tls = std::make_unique<TlsTestServer>(options);
        SERVER_PORT = tls->port();
    } else {
        plain = std::make_unique<PlainListener>(peer == Peer::Plain);
        SERVER_PORT = plain->port();
    }
    SERVER_HOST = host;
    if (!own_authority)
        SERVER_TLS_CA.clear();

    QElapsedTimer timer;
    timer.start();
    const QString text = failure_of(ping);
    const QString expected = failure.isEmpty()
                                 ? QString()
                                 : QStringLiteral("Could not connect to %1:%2: %3")
                                       .arg(host, QString::number(SERVER_PORT), failure);
    QCOMPARE(text, expected);
    // Each step of the handshake has the bound of any receive, and no more than that.
    if (peer == Peer::Stalled)
        QVERIFY2(timer.elapsed() >= 4900, qPrintable(QString::number(timer.elapsed())));
}

void TestTlsClient::refuses_a_server_with_only_weak_suites_data()
{
    QTest::addColumn<QByteArray>("suites");
    QTest::newRow("RSA key exchange, no forward secrecy") << QByteArray("AES128-GCM-SHA256");
    QTest::newRow("RSA key exchange, CBC") << QByteArray("AES256-SHA");
    QTest::newRow("finite-field Diffie-Hellman") << QByteArray("DHE-RSA-AES128-GCM-SHA256");
    QTest::newRow("ECDHE with CBC") << QByteArray("ECDHE-RSA-AES128-SHA");
    QTest::newRow("ECDHE with CBC and SHA-384") << QByteArray("ECDHE-RSA-AES256-SHA384");
}

void TestTlsClient::refuses_a_server_with_only_weak_suites()
{
    QFETCH(QByteArray, suites);
    TlsTestServer::Options options;
    options.certificate = certificates->path(QStringLiteral("server.pem"));
    options.key = certificates->path(QStringLiteral("server.key"));
    options.tls12_ciphers = suites;
    TlsTestServer server(options);
    SERVER_HOST = QStringLiteral("localhost");
    SERVER_PORT = server.port();

    QCOMPARE(failure_of(ping),
             QStringLiteral("Could not connect to localhost:%1: the server offers only weak TLS "
                            "cipher suites")
                 .arg(SERVER_PORT));
    // The password never left: no request reached the server.
    QCOMPARE(server.last_request(), QByteArray());
}

void TestTlsClient::carries_the_plain_request_line_and_resumes()
{
    TlsTestServer::Options options;
    options.certificate = certificates->path(QStringLiteral("server.pem"));
    options.key = certificates->path(QStringLiteral("server.key"));
    TlsTestServer server(options);
    SERVER_HOST = QStringLiteral("localhost");
    SERVER_PORT = server.port();

    for (int i = 0; i < 3; ++i)
        ping();
    QCOMPARE(server.last_request(),
             QByteArray("{\"action\": \"ping\", \"username\": \"tolvane\", \"password\": \"pw\"}"));
    // One full handshake, and the polls after it abbreviated.
    QCOMPARE(server.full_handshakes(), 1);
    QCOMPARE(server.resumed_handshakes(), 2);
}

void TestTlsClient::forgets_the_session_of_another_server()
{
    TlsTestServer::Options options;
    options.certificate = certificates->path(QStringLiteral("server.pem"));
    options.key = certificates->path(QStringLiteral("server.key"));
    TlsTestServer first(options);
    TlsTestServer second(options);
    SERVER_HOST = QStringLiteral("localhost");
    SERVER_PORT = first.port();
    ping();
    SERVER_PORT = second.port();
    ping();
    QCOMPARE(second.full_handshakes(), 1);
    QCOMPARE(second.resumed_handshakes(), 0);
}

void TestTlsClient::tries_each_address_of_a_name()
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    if (::getaddrinfo("localhost", "1", &hints, &addresses) != 0)
        QSKIP("localhost does not resolve here");
    QStringList found;
    for (const addrinfo* address = addresses; address; address = address->ai_next)
        found.append(address->ai_family == AF_INET6 ? QStringLiteral("::1")
                                                    : QStringLiteral("127.0.0.1"));
    ::freeaddrinfo(addresses);
    if (found.size() < 2)
        QSKIP("localhost resolves to one address only on this system");

    // Only the last address serves: every one before it refuses the connection.
    TlsTestServer::Options options;
    options.certificate = certificates->path(QStringLiteral("server.pem"));
    options.key = certificates->path(QStringLiteral("server.key"));
    options.address = found.last();
    TlsTestServer server(options);
    SERVER_HOST = QStringLiteral("localhost");
    SERVER_PORT = server.port();
    QCOMPARE(failure_of(ping), QString());
    QCOMPARE(server.full_handshakes() + server.resumed_handshakes(), 1);
}

QTEST_APPLESS_MAIN(TestTlsClient)
#include "test_tls_client.moc"
