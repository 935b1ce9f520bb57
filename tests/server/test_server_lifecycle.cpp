// SPDX-License-Identifier: MIT

#include "app/settings.h"
#include "protocol/chat_client.h"
#include "tests/support/client_checks.h"
#include "tests/support/demo_users.h"
#include "tests/support/haproxy_process.h"
#include "tests/support/raw_connection.h"
#include "tests/support/request_lines.h"
#include "tests/support/server_process.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

// Runs the server as a separate process and checks how it starts, reports, logs, stops and
// recovers, from its exit code, log, database file and sockets. Some tests start it through
// ServerProcess, with users already set up; two drive a bare QProcess where the command line or an
// absent database is itself under test. Helpers that take server_endpoint() name no server, so
// use() comes before them, and again after a restart. A failed check returns from the test at
// once, so cleanup rests on destructors and scope guards.
class TestServerLifecycle : public QObject
{
    Q_OBJECT

private slots:
    void keeps_acknowledged_messages_after_a_kill();
    // Qt Test runs a slot whose name ends in _data first, then the slot without the suffix once
    // per row, so the two names must stay paired.
    void stops_cleanly_data();
    void stops_cleanly();
    void creates_its_database_on_first_start();
    void logs_at_the_level_asked_for_data();
    void logs_at_the_level_asked_for();
    void tells_the_service_manager_once_it_listens();
    void the_agent_port_listens_on_loopback_unless_told_data();
    void the_agent_port_listens_on_loopback_unless_told();
};

namespace {

const User BROM = demo::BROM;
const User TAVI = demo::TAVI;

} // namespace

void TestServerLifecycle::keeps_acknowledged_messages_after_a_kill()
{
    ServerProcess server({BROM, TAVI});
    server.use();
    QStringList sent;
    for (int i = 0; i < 20; ++i) {
        sent << u"message %1"_s.arg(i);
        // Even numbers go from BROM to TAVI and odd ones back: message 0 is BROM's, message 1
        // TAVI's. Both directions belong to the one conversation fetched at the end.
        post_message(server_endpoint(), i % 2 ? TAVI.username : BROM.username,
                     i % 2 ? TAVI.password : BROM.password, i % 2 ? BROM.username : TAVI.username,
                     sent.last());
    }

    // SIGKILL right after the last acknowledgement: no chance to flush or checkpoint.
    server.kill();
    QVERIFY(!server.running());
    // SQLite removes this file when the last connection closes cleanly, so its presence shows that
    // the restart below has a log to recover from.
    QVERIFY(QFile::exists(server.database_path() + u"-wal"_s));

    server.start();
    server.use();
    // Comparing whole lists catches a reordered or doubled message as well as a lost one.
    QCOMPARE(
        texts_of(fetch_messages(server_endpoint(), BROM.username, BROM.password, TAVI.username)),
        sent);
}

void TestServerLifecycle::stops_cleanly_data()
{
    QTest::addColumn<int>("signal_number");
    QTest::addColumn<QString>("name");
    QTest::newRow("SIGTERM") << int(SIGTERM) << u"SIGTERM"_s;
    QTest::newRow("SIGINT") << int(SIGINT) << u"SIGINT"_s;
}

void TestServerLifecycle::stops_cleanly()
{
    QFETCH(int, signal_number);
    QFETCH(QString, name);

    ServerProcess server({BROM, TAVI});
    server.use();
    ping_server(server_endpoint(), TAVI.username, TAVI.password);
    QCOMPARE(server.stop(signal_number), 0);
    // Trimming drops the final newline; otherwise the split would end in an empty string and
    // last() would not be the "stopped" line.
    const QStringList lines = server.log().trimmed().split(u'\n');
    // Guards the index size() - 2 on the next line.
    QVERIFY(lines.size() >= 2);
    QVERIFY2(lines[lines.size() - 2].endsWith(u" stopping on "_s + name), qPrintable(server.log()));
    QVERIFY(lines.last().endsWith(u" stopped"_s));
    // Closing the database cleanly folds the write-ahead log back into the file.
    QVERIFY(!QFile::exists(server.database_path() + u"-wal"_s));
}

void TestServerLifecycle::creates_its_database_on_first_start()
{
    QTemporaryDir folder;
    // None of the three folders in between exists yet, so the server has to create them too.
    const QString path = folder.filePath(u"not/yet/there/chat.db"_s);
    QProcess process;
    // waitForReadyRead() watches the current read channel, and the log is read from standard
    // error.
    process.setReadChannel(QProcess::StandardError);
    process.start(ServerProcess::executable(),
                  {u"--database"_s, path, u"--port"_s, u"0"_s, u"--hash-cost"_s, u"minimum"_s});
    QVERIFY(process.waitForStarted());
    QString log;
    // Ends when the line appears, when the process exits or after ten seconds without output; in
    // the last two cases the check below fails and prints what was logged.
    while (!log.contains(u" listening on "_s) && process.waitForReadyRead(10000))
        log += QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(log.contains(u" listening on 127.0.0.1:"_s), qPrintable(log));

    QFile database(path);
    QVERIFY(database.open(QIODevice::ReadOnly));
    const QByteArray header = database.read(20);
    QVERIFY(header.startsWith("SQLite format 3"));
    // Bytes 18 and 19 of the header are 2 in write-ahead-log mode.
    QCOMPARE(header.mid(18, 2), QByteArray("\x02\x02"));
    // The file holds password hashes: only its owner may read it.
    QCOMPARE(database.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

    process.terminate();
    QVERIFY(process.waitForFinished());
    QCOMPARE(process.exitCode(), 0);
}

void TestServerLifecycle::logs_at_the_level_asked_for_data()
{
    QTest::addColumn<QStringList>("options");
    // The number of log lines expected for a successful ping; the test expects the same number for
    // the connection that sends nothing. At "failures" both are 0 while the refused ping still
    // gives 1.
    QTest::addColumn<int>("accepted");
    QTest::addColumn<int>("refused");
    QTest::newRow("all") << QStringList() << 1 << 1;
    QTest::newRow("failures") << QStringList{u"--log-level=failures"_s} << 0 << 1;
    QTest::newRow("none") << QStringList{u"--log-level"_s, u"none"_s} << 0 << 0;
    QTest::newRow("quiet") << QStringList{u"--quiet"_s} << 0 << 0;
}

void TestServerLifecycle::logs_at_the_level_asked_for()
{
    QFETCH(QStringList, options);
    QFETCH(int, accepted);
    QFETCH(int, refused);

    ServerProcess server({BROM, TAVI}, options);
    server.use();
    QVERIFY(can_log_in(TAVI.username, TAVI.password));
    QVERIFY(!can_log_in(TAVI.username, u"not the password"_s));
    {
        // Connects and leaves without a word, as a load balancer's check may.
        RawConnection silent(server.port());
        silent.close_sending();
        QVERIFY(silent.receive_all().isEmpty());
    }
    // Stopping comes before the log is read, since the last check looks for the "stopped" line.
    QCOMPARE(server.stop(), 0);

    const QString log = server.log();
    // The literal name has to equal TAVI.username, and a can_log_in() call has to show up as
    // exactly one ping.
    QCOMPARE(log.count(u"action=ping user=\"tolvane\" result=ok "_s), accepted);
    QCOMPARE(log.count(u"action=ping user=\"tolvane\" result=\"Invalid username or password.\""_s),
             refused);
    // Leaving without a request is nothing the server failed at.
    QCOMPARE(log.count(u"result=\"closed without a request\""_s), accepted);
    // Start and stop are logged at every level.
    QVERIFY2(log.contains(u" listening on "_s) && log.contains(u" stopped\n"_s), qPrintable(log));
}

void TestServerLifecycle::tells_the_service_manager_once_it_listens()
{
    // The socket that systemd hands a Type=notify service in NOTIFY_SOCKET.
    QTemporaryDir folder;
    const QByteArray path = QFile::encodeName(folder.filePath(u"notify"_s));
    // A datagram socket keeps message boundaries, so one recv() returns one whole notification.
    // SOCK_CLOEXEC keeps the server process from inheriting this end.
    const int manager = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    QVERIFY(manager >= 0);
    const auto close_manager = qScopeGuard([manager] { ::close(manager); });
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    QCOMPARE(::bind(manager, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    // Must be set before the server is constructed, because a child process receives its
    // environment when it starts. The guard below keeps the variable from reaching servers of
    // later tests.
    qputenv("NOTIFY_SOCKET", path);
    const auto unset = qScopeGuard([] { qunsetenv("NOTIFY_SOCKET"); });
    ServerProcess server({demo::TAVI});
    // The server has said in its log that it listens; the word comes with it.
    pollfd ready{manager, POLLIN, 0};
    // poll() returns 0 on timeout, so a missing notification fails here after five seconds instead
    // of blocking.
    QCOMPARE(::poll(&ready, 1, 5000), 1);
    char state[64] = {};
    const ssize_t received = ::recv(manager, state, sizeof state - 1, MSG_DONTWAIT);
    // recv() returns -1 on error; clamped to 0 it gives an empty array and a plain mismatch,
    // whereas QByteArray takes a negative size to mean a null-terminated string. The expected
    // message gives 7.
    QCOMPARE(QByteArray(state, int(std::max<ssize_t>(received, 0))), QByteArray("READY=1"));
    QVERIFY(
        RawConnection::exchange(server.port(), ping_line(demo::TAVI)).startsWith(R"({"ok": true)"));
}

namespace {

// What a TCP server at `address`:`port` says before it closes; "(refused)" when nothing
// listens there.
QByteArray said_at(const QString& address, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto close_fd = qScopeGuard([fd] { ::close(fd); });
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    ::inet_pton(AF_INET, address.toLatin1().constData(), &peer.sin_addr);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0)
        return "(refused)";
    QByteArray received;
    char piece[64];
    // Sends nothing and reads until the peer closes (0) or an error occurs (-1), so it suits a
    // server that speaks first and then hangs up.
    for (ssize_t n = 0; (n = ::recv(fd, piece, sizeof piece, 0)) > 0;)
        received.append(piece, int(n));
    return received;
}

} // namespace

void TestServerLifecycle::the_agent_port_listens_on_loopback_unless_told_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("answering");
    QTest::addColumn<QString>("silent");
    // The chat port on another address: the agent stays on loopback.
    QTest::newRow("by default") << QStringList() << u"127.0.0.1"_s << u"127.0.0.2"_s;
    QTest::newRow("where told") << QStringList{u"--agent-listen"_s, u"127.0.0.3"_s}
                                << u"127.0.0.3"_s << u"127.0.0.1"_s;
}

void TestServerLifecycle::the_agent_port_listens_on_loopback_unless_told()
{
    QFETCH(QStringList, options);
    QFETCH(QString, answering);
    QFETCH(QString, silent);
    QTemporaryDir folder;
    // Chosen beforehand because said_at() needs the number; the chat port can stay 0, as nothing
    // here connects to it.
    const QString agent_port = QString::number(free_loopback_port());
    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start(ServerProcess::executable(),
                 QStringList{u"--database"_s, folder.filePath(u"chat.db"_s), u"--listen"_s,
                             u"127.0.0.2"_s, u"--port"_s, u"0"_s, u"--agent-port"_s, agent_port} +
                     options);
    // Declared after the folder and the process, so it runs before their destructors: the server
    // has time to end before its database folder is removed.
    const auto stop = qScopeGuard([&server] {
        server.terminate();
        server.waitForFinished(10000);
    });
    QByteArray log;
    // The macro evaluates this expression repeatedly, and readAll() consumes what it returns,
    // hence the appending to log. The second condition ends the wait early if the server exits,
    // which the next check then reports.
    QTRY_VERIFY_WITH_TIMEOUT((log += server.readAll()).contains("listening on 127.0.0.2:") ||
                                 server.state() == QProcess::NotRunning,
                             10000);
    QVERIFY2(server.state() == QProcess::Running, log.constData());
    QCOMPARE(said_at(answering, agent_port.toUShort()), QByteArray("up\n"));
    QCOMPARE(said_at(silent, agent_port.toUShort()), QByteArray("(refused)"));
}

// Supplies main() with a QCoreApplication, so no display is needed. The .moc include follows
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestServerLifecycle)
#include "test_server_lifecycle.moc"
