// SPDX-License-Identifier: MIT

#include "app/settings.h"
#include "common/json_line.h"
#include "protocol/chat_client.h"
#include "protocol/chat_client_error.h"
#include "tests/support/client_checks.h"
#include "tests/support/demo_users.h"
#include "tests/support/haproxy_process.h"
#include "tests/support/raw_connection.h"
#include "tests/support/server_process.h"
#include "tests/support/test_certificates.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Starts real server processes and checks their TLS behaviour from outside: with a Python script,
// gnutls-cli, HAProxy, raw sockets and the program's own client. One set of certificates is made
// before the first test and shared by them all, and tests add further files beside it. The
// program's client reads global settings (SERVER_TLS, SERVER_TLS_CA, SERVER_HOST, SERVER_PORT), so
// init() puts the two TLS ones back before each test, and a test points the client at its server
// before calling it. Results are judged by what the peer received, by the certificate serial it
// saw and by the server's log.
const User TAVI = demo::TAVI;
const User BROM = demo::BROM;

// The first bytes of a TLS handshake record: enough to look like a client that has begun.
const QByteArray HANDSHAKE_START("\x16\x03\x01\x00\xc8\x01\x00\x00", 8);

QByteArray ping_line(const User& user)
{
    return request_line(
        {{u"action"_s, u"ping"_s}, {u"username"_s, user.username}, {u"password"_s, user.password}});
}

// Replaces `target` with a copy of `source` in one step, as a renewal tool does.
bool install(const QString& source, const QString& target)
{
    // The temporary file lies beside the target, so the rename stays within one file system; there
    // it is atomic, and a reader opening the target finds the old file or the new one, never half
    // of either.
    const QString temporary = target + u".new"_s;
    // QFile::copy does not overwrite, so a leftover from an interrupted run would make the copy
    // fail. That there is usually nothing to remove is no error.
    QFile::remove(temporary);
    // The POSIX rename replaces an existing target, which QFile::rename refuses to do. If the copy
    // fails the target is left as it was.
    return QFile::copy(source, temporary) && ::rename(QFile::encodeName(temporary).constData(),
                                                      QFile::encodeName(target).constData()) == 0;
}

// The serial number of a certificate file as Python's ssl module writes it.
QString serial_of(const QString& certificate)
{
    QProcess openssl;
    openssl.start(u"openssl"_s, {u"x509"_s, u"-noout"_s, u"-serial"_s, u"-in"_s, certificate});
    openssl.waitForFinished(10000);
    // openssl prints a line such as "serial=0A1B"; what follows the equals sign, "0A1B", is
    // returned. If openssl did not run, the result is empty.
    return QString::fromLatin1(openssl.readAllStandardOutput()).trimmed().section(u'=', 1);
}

} // namespace

class TestServerTls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void a_third_party_client_exchanges_the_three_requests();
    void a_gnutls_client_gets_the_answer_and_a_close_notify_data();
    void a_gnutls_client_gets_the_answer_and_a_close_notify();
    void the_client_speaks_to_it();
    void closes_and_logs_what_is_not_tls_data();
    void closes_and_logs_what_is_not_tls();
    void a_tls_client_on_a_plain_port_is_refused();
    void a_handshake_flood_from_one_address_keeps_no_one_else_out();
    void a_slow_handshake_is_cut_at_the_idle_time_out();
    void sighup_renews_the_certificate_under_load_data();
    void sighup_renews_the_certificate_under_load();
    void sessions_resume_on_every_instance_with_shared_ticket_keys();
    void haproxy_ends_tls_in_front_of_plain_instances();

private:
    // The names belong to a pair in the certificates' directory: "server" gives server.pem and
    // server.key.
    QStringList tls_options(const QString& name = u"server"_s) const;
    // Runs tls_exchange.py: one output line per request line.
    QStringList third_party_exchange(const QList<quint16>& ports,
                                     const QList<QByteArray>& lines) const;
    QString file(const QString& name) const { return certificates->path(name); }

    // Made in initTestCase(), so file() and tls_options() may be called only after that.
    std::unique_ptr<TestCertificates> certificates;
};

void TestServerTls::initTestCase()
{
    certificates = std::make_unique<TestCertificates>();
}

void TestServerTls::init()
{
    // Runs before every test function and every data row. the_client_speaks_to_it() turns
    // SERVER_TLS off halfway, and a failed check leaves a test early, so no test can be relied on
    // to restore the settings itself.
    SERVER_TLS = true;
    SERVER_TLS_CA = file(u"ca.pem"_s);
}

void TestServerTls::cleanupTestCase()
{
    SERVER_TLS = false;
    SERVER_TLS_CA.clear();
}

QStringList TestServerTls::tls_options(const QString& name) const
{
    return {u"--tls-cert"_s, file(name + u".pem"_s), u"--tls-key"_s, file(name + u".key"_s)};
}

QStringList TestServerTls::third_party_exchange(const QList<quint16>& ports,
                                                const QList<QByteArray>& lines) const
{
    // The script takes the first port, then the CA file, then any further ports: {5001, 5002}
    // becomes "5001 ca.pem 5002". The list of ports must not be empty.
    QStringList arguments{QStringLiteral(MURMELO_TLS_EXCHANGE_SCRIPT),
                          QString::number(ports.first()), file(u"ca.pem"_s)};
    for (qsizetype i = 1; i < ports.size(); ++i)
        arguments << QString::number(ports[i]);
    QProcess python;
    python.start(u"python3"_s, arguments);
    for (const QByteArray& line : lines)
        python.write(line);
    // The end of its input tells the script that no more requests follow; QProcess closes the
    // channel only after the lines written above have gone out.
    python.closeWriteChannel();
    // A time-out is returned as an ordinary line, so that it fails the caller's checks: by the
    // count where several answers are expected, and by the serial where one is, since the second
    // word would be "did".
    if (!python.waitForFinished(60000))
        return {u"python3 did not finish"_s};
    // Skipping empty parts keeps the newline at the end of the output from counting as one more
    // answer.
    return QString::fromUtf8(python.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

void TestServerTls::a_third_party_client_exchanges_the_three_requests()
{
    ServerProcess server({TAVI, BROM}, tls_options());
    // The order matters: the fetch as BROM can find the text only because TAVI's send comes before
    // it.
    const QStringList answers =
        third_party_exchange({server.port()}, {ping_line(TAVI),
                                               request_line({{u"action"_s, u"send"_s},
                                                             {u"username"_s, TAVI.username},
                                                             {u"password"_s, TAVI.password},
                                                             {u"recipient"_s, BROM.username},
                                                             {u"text"_s, u"over TLS"_s}}),
                                               request_line({{u"action"_s, u"fetch"_s},
                                                             {u"username"_s, BROM.username},
                                                             {u"password"_s, BROM.password},
                                                             {u"peer"_s, TAVI.username}})});
    const QString serial = serial_of(file(u"server.pem"_s));
    QCOMPARE(answers.size(), 3);
    // An answer line has three parts: how the handshake went, the serial of the certificate the
    // client saw, and the server's JSON.
    QCOMPARE(answers[0], u"full %1 {\"ok\": true}"_s.arg(serial));
    QCOMPARE(answers[1], u"resumed %1 {\"ok\": true}"_s.arg(serial));
    // The polls after the first handshake resume it.
    QVERIFY2(answers[2].startsWith(u"resumed %1 {\"ok\": true, "_s.arg(serial)),
             qPrintable(answers[2]));
    QVERIFY2(answers[2].contains(u"\"text\": \"over TLS\""_s), qPrintable(answers[2]));
}

void TestServerTls::a_gnutls_client_gets_the_answer_and_a_close_notify_data()
{
    QTest::addColumn<QString>("version");
    QTest::newRow("TLS 1.3") << u"TLS1.3"_s;
    QTest::newRow("TLS 1.2") << u"TLS1.2"_s;
}

void TestServerTls::a_gnutls_client_gets_the_answer_and_a_close_notify()
{
    QFETCH(QString, version);
    ServerProcess server({TAVI, BROM}, tls_options());
    // GnuTLS's client sends its close_notify as soon as its standard input ends, right after
    // the request, and then reads the answer: the server must neither reset the connection
    // for the unread close_notify nor end its own side without one.
    QProcess gnutls;
    gnutls.start(u"gnutls-cli"_s,
                 {u"--x509cafile"_s, file(u"ca.pem"_s), u"--port"_s, QString::number(server.port()),
                  u"--verify-hostname"_s, u"localhost"_s, u"--priority"_s,
                  u"NORMAL:-VERS-ALL:+VERS-"_s + version, u"127.0.0.1"_s});
    QVERIFY2(gnutls.waitForStarted(10000), "gnutls-cli (Debian's gnutls-bin) does not start");
    gnutls.write(ping_line(TAVI));
    gnutls.closeWriteChannel();
    QVERIFY(gnutls.waitForFinished(20000));
    const QString output = QString::fromUtf8(gnutls.readAllStandardOutput());
    const QString errors = QString::fromUtf8(gnutls.readAllStandardError());
    QVERIFY2(gnutls.exitCode() == 0, qPrintable(errors));
    // gnutls-cli mixes its own report of the session with the answer, hence a search and not a
    // comparison.
    QVERIFY2(output.contains(u"{\"ok\": true}\n"_s), qPrintable(output + errors));
    QVERIFY2((output + errors).contains(u"Peer has closed the GnuTLS connection"_s),
             qPrintable(output + errors));
}

void TestServerTls::the_client_speaks_to_it()
{
    ServerProcess server({TAVI, BROM}, tls_options());
    server.use();
    SERVER_HOST = u"localhost"_s;
    // The accented letter takes two bytes in UTF-8, so the text is 5 characters but 6 bytes long,
    // and a mix-up of encodings on the way would show.
    post_message(server_endpoint(), TAVI.username, TAVI.password, BROM.username, u"h\u00e9llo"_s);
    QCOMPARE(
        texts_of(fetch_messages(server_endpoint(), BROM.username, BROM.password, TAVI.username)),
        QStringList{u"h\u00e9llo"_s});

    // Plain text to the TLS port is never answered in plain text.
    SERVER_TLS = false;
    QCOMPARE(failure_of([] { ping_server(server_endpoint(), TAVI.username, TAVI.password); }),
             u"The chat server returned an empty response."_s);
    // The log belongs to another process and may lag behind the closed connection, so it is
    // polled.
    QTRY_VERIFY(server.log().contains(u"not a TLS client"_s));
}

void TestServerTls::closes_and_logs_what_is_not_tls_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("plain request line") << ping_line(TAVI);
    QTest::newRow("HTTP") << QByteArray("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    // The length is given because the data contains a zero byte, at which a plain C string would
    // end after 5 bytes: 7 bytes and the 7 letters of "garbage" make 14. It begins with the same
    // byte as HANDSHAKE_START, so the first byte alone does not give it away.
    QTest::newRow("garbage") << QByteArray("\x16\x7f\xff\xff\xff\x00\x01garbage", 14);
}

void TestServerTls::closes_and_logs_what_is_not_tls()
{
    QFETCH(QByteArray, sent);
    ServerProcess server({TAVI}, tls_options());
    RawConnection connection(server.port());
    connection.send(sent);
    QCOMPARE(connection.receive_all(), QByteArray());
    QVERIFY(connection.closed_by_server());
    QTRY_VERIFY2(server.log().contains(u"not a TLS client"_s), qPrintable(server.log()));

    // The server goes on serving.
    server.use();
    QVERIFY(can_log_in(TAVI.username, TAVI.password));
}

void TestServerTls::a_tls_client_on_a_plain_port_is_refused()
{
    // A hello without a line feed is answered when the idle time-out ends it.
    ServerProcess server({TAVI}, {u"--idle-timeout"_s, u"1"_s});
    server.use();
    QCOMPARE(
        failure_of([] { ping_server(server_endpoint(), TAVI.username, TAVI.password); }),
        u"Could not connect to 127.0.0.1:%1: the server does not speak TLS"_s.arg(server.port()));
}

void TestServerTls::a_handshake_flood_from_one_address_keeps_no_one_else_out()
{
    // The idle time-out of 30 seconds is far longer than the test needs, so the held connections
    // are not closed by it before they are counted.
    ServerProcess server({TAVI}, tls_options() + QStringList{u"--max-connections-per-address"_s,
                                                             u"4"_s, u"--idle-timeout"_s, u"30"_s});
    server.use();
    // Twelve half-finished handshakes from one address: four are held, the rest turned away.
    std::vector<std::unique_ptr<RawConnection>> flood;
    for (int i = 0; i < 12; ++i) {
        flood.push_back(std::make_unique<RawConnection>(server.port(), 1s, 0, "127.0.0.2"));
        flood.back()->send(HANDSHAKE_START);
    }
    for (int i = 0; i < 3; ++i)
        QCOMPARE(failure_of([] { ping_server(server_endpoint(), TAVI.username, TAVI.password); }),
                 QString());

    int held = 0;
    for (const auto& connection : flood) {
        QCOMPARE(connection->receive_all(), QByteArray());
        // A connection the server closed counts 0 and one still open counts 1: of the twelve,
        // eight must be closed and four held.
        held += connection->closed_by_server() ? 0 : 1;
    }
    QCOMPARE(held, 4);
}

void TestServerTls::a_slow_handshake_is_cut_at_the_idle_time_out()
{
    ServerProcess server({TAVI}, tls_options() + QStringList{u"--idle-timeout"_s, u"1"_s});
    server.use();
    RawConnection slow(server.port());
    slow.send(HANDSHAKE_START);
    // The slow client holds only its own connection.
    QCOMPARE(failure_of([] { ping_server(server_endpoint(), TAVI.username, TAVI.password); }),
             QString());
    QCOMPARE(slow.receive_all(), QByteArray());
    QVERIFY(slow.closed_by_server());
}

void TestServerTls::sighup_renews_the_certificate_under_load_data()
{
    QTest::addColumn<QString>("new_certificate");
    QTest::addColumn<QString>("new_key");
    // After a bad renewal this is still server.pem: a pair that does not load must leave the old
    // one in use.
    QTest::addColumn<QString>("served"); // the certificate served afterwards
    QTest::addColumn<QString>("logged");

    QTest::newRow("good") << u"renewed.pem"_s << u"renewed.key"_s << u"renewed.pem"_s
                          << u"re-read the TLS certificate"_s;
    QTest::newRow("certificate without its key")
        << u"renewed.pem"_s << u"server.key"_s << u"server.pem"_s << u"cannot load the key"_s;
    QTest::newRow("not PEM") << u"ca.key"_s << u"server.key"_s << u"server.pem"_s
                             << u"cannot load the certificate"_s;
}

void TestServerTls::sighup_renews_the_certificate_under_load()
{
    QFETCH(QString, new_certificate);
    QFETCH(QString, new_key);
    QFETCH(QString, served);
    QFETCH(QString, logged);

    // The server is given copies, so that the renewal never touches server.pem and server.key,
    // which other tests use, and each row starts again from a good pair.
    const QString live_certificate = file(u"live.pem"_s);
    const QString live_key = file(u"live.key"_s);
    QVERIFY(install(file(u"server.pem"_s), live_certificate));
    QVERIFY(install(file(u"server.key"_s), live_key));
    ServerProcess server({TAVI, BROM},
                         {u"--tls-cert"_s, live_certificate, u"--tls-key"_s, live_key});
    server.use();

    std::atomic<bool> renewed{false};
    std::thread renewal([&] {
        // Gives the sending loop below time to be under way before the files change.
        std::this_thread::sleep_for(300ms);
        install(file(new_certificate), live_certificate);
        install(file(new_key), live_key);
        // The signals start only after both files are in place, since between the two installs the
        // certificate and key may not match. Five signals 100 ms apart make the server re-read
        // them repeatedly under load.
        for (int i = 0; i < 5; ++i) {
            ::kill(static_cast<pid_t>(server.process_id()), SIGHUP);
            std::this_thread::sleep_for(100ms);
        }
        renewed = true;
    });
    // Sends and fetches all the while: none may fail or go missing.
    int sent = 0;
    QStringList failures;
    // Goes on until the last signal has been sent, and for at least 20 messages even if sending is
    // slow.
    while (!renewed || sent < 20) {
        const QString text = u"message %1"_s.arg(sent);
        const QString failure = failure_of([&] {
            post_message(server_endpoint(), TAVI.username, TAVI.password, BROM.username, text);
        });
        if (!failure.isEmpty())
            failures << failure;
        // Counted even when the send failed, so that the number of messages fetched at the end
        // must equal the number attempted.
        ++sent;
    }
    // Joined before the checks, because a failing QCOMPARE returns from the function, and
    // destroying a thread that is still joinable ends the whole program.
    renewal.join();
    QCOMPARE(failures, QStringList());
    QCOMPARE(fetch_messages(server_endpoint(), BROM.username, BROM.password, TAVI.username).size(),
             sent);

    QVERIFY2(server.log().contains(logged), qPrintable(server.log()));
    const QStringList answers = third_party_exchange({server.port()}, {ping_line(TAVI)});
    QCOMPARE(answers.size(), 1);
    // The second word of the answer is the serial: "full 0A1B {...}" gives "0A1B". This connection
    // is made after the renewal, so it shows which certificate is served now.
    QCOMPARE(answers[0].section(u' ', 1, 1), serial_of(file(served)));
    QVERIFY(server.running());
}

void TestServerTls::sessions_resume_on_every_instance_with_shared_ticket_keys()
{
    const QString keys = file(u"ticket-keys"_s);
    QFile key_file(keys);
    QVERIFY(key_file.open(QIODevice::WriteOnly));
    key_file.write(QByteArray(160, '7') + '\n');
    // Closing writes out the buffered bytes, which must be on disk before the servers start and
    // read them.
    key_file.close();

    ServerProcess first({TAVI}, tls_options() + QStringList{u"--tls-ticket-keys"_s, keys});
    // Shares the first instance's database, so TAVI already exists and no users are passed.
    ServerProcess second(first.database_path(), {},
                         tls_options() + QStringList{u"--tls-ticket-keys"_s, keys});
    const QStringList answers = third_party_exchange(
        {first.port(), second.port()}, {ping_line(TAVI), ping_line(TAVI), ping_line(TAVI)});
    QCOMPARE(answers.size(), 3);
    // Only the first handshake may be a full one. The later two must resume although two servers
    // are in play, which needs a ticket from one to be accepted by the other.
    QVERIFY2(answers[0].startsWith(u"full "_s), qPrintable(answers[0]));
    QVERIFY2(answers[1].startsWith(u"resumed "_s), qPrintable(answers[1]));
    QVERIFY2(answers[2].startsWith(u"resumed "_s), qPrintable(answers[2]));
}

void TestServerTls::haproxy_ends_tls_in_front_of_plain_instances()
{
    ServerProcess first({TAVI, BROM}, {u"--proxy-protocol"_s});
    ServerProcess second(first.database_path(), {}, {u"--proxy-protocol"_s});
    const QString bundle = file(u"haproxy.pem"_s);
    QFile output(bundle);
    QVERIFY(output.open(QIODevice::WriteOnly));
    // HAProxy reads the certificate and its key from a single file, so the two are joined here,
    // and the file is closed before HAProxy starts.
    for (const QString& part : {u"server.pem"_s, u"server.key"_s}) {
        QFile input(file(part));
        QVERIFY(input.open(QIODevice::ReadOnly));
        output.write(input.readAll());
    }
    output.close();
    HaproxyProcess haproxy({first.port(), second.port()}, ping_line(TAVI), bundle);

    // The client is pointed at HAProxy by hand, since server.use() would lead it past the proxy to
    // an instance.
    SERVER_HOST = u"127.0.0.1"_s;
    SERVER_PORT = haproxy.port();
    for (int i = 0; i < 4; ++i)
        post_message(server_endpoint(), TAVI.username, TAVI.password, BROM.username,
                     u"through %1"_s.arg(i));
    // Whichever instances took the four sends, one fetch must find them all, because both use the
    // same database.
    QCOMPARE(fetch_messages(server_endpoint(), BROM.username, BROM.password, TAVI.username).size(),
             4);

    const QStringList answers =
        third_party_exchange({haproxy.port()}, {ping_line(TAVI), ping_line(TAVI)});
    QCOMPARE(answers.size(), 2);
    // The instances speak no TLS here, so it is HAProxy that resumes the session.
    QVERIFY2(answers[1].startsWith(u"resumed "_s), qPrintable(answers[1]));
}

QTEST_GUILESS_MAIN(TestServerTls)
#include "test_server_tls.moc"
