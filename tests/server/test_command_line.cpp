// SPDX-License-Identifier: MIT

#include "common/startup_error.h"
#include "server/command_line.h"

#include <QTest>

using namespace Qt::StringLiterals;

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void reads_the_command_line_data();
    void reads_the_command_line();
    void finds_the_default_database_data();
    void finds_the_default_database();
};

namespace {

QString cost_name(HashCost cost)
{
    switch (cost) {
    case HashCost::Minimum:
        return u"minimum"_s;
    case HashCost::Interactive:
        return u"interactive"_s;
    case HashCost::Moderate:
        return u"moderate"_s;
    case HashCost::Sensitive:
        return u"sensitive"_s;
    }
    return {};
}

// Empty for the default level.
QString log_level_name(LogLevel level)
{
    switch (level) {
    case LogLevel::All:
        return {};
    case LogLevel::Failures:
        return u" log=failures"_s;
    case LogLevel::None:
        return u" log=none"_s;
    }
    return {};
}

// The parsed command line in one line of text, or "error: <message>".
QString outcome_of(const QStringList& arguments)
{
    QProcessEnvironment environment;
    environment.insert(u"HOME"_s, u"/home/ada"_s);
    try {
        const CommandLine line = parse_command_line(arguments, environment);
        static const char* const commands[] = {"serve",        "init-db",      "add-user",
                                               "set-password", "import-users", "user-directory",
                                               "help",         "version"};
        return u"%1 [%2] db=%3 at=%4:%5 max=%6 idle=%7 cost=%8 stored=%9%10%11"_s
                   .arg(QString::fromLatin1(commands[static_cast<int>(line.command)]),
                        line.arguments.join(u','), line.database, line.server.listen_address)
                   .arg(line.server.port)
                   .arg(u"%1/%2"_s.arg(line.server.max_connections)
                            .arg(line.server.max_connections_per_address))
                   .arg(line.server.idle_timeout.count())
                   .arg(cost_name(line.hash_cost))
                   .arg(line.max_stored_bytes)
                   .arg(log_level_name(line.log_level),
                        line.server.proxy_protocol ? u" proxy"_s : QString()) +
               (line.server.tls_certificate.isEmpty()
                    ? QString()
                    : u" tls=%1,%2,%3"_s.arg(line.server.tls_certificate, line.server.tls_key,
                                             line.server.tls_ticket_keys));
    } catch (const StartupError& error) {
        return u"error: "_s + QString::fromUtf8(error.what());
    }
}

} // namespace

void TestCommandLine::reads_the_command_line_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("outcome");

    const QString database = u"/home/ada/.local/share/murmelo/murmelo-server.db"_s;
    const QString defaults =
        u"db=%1 at=127.0.0.1:5050 max=1000/64 idle=5000 cost=interactive stored=67108864"_s.arg(
            database);

    QTest::newRow("nothing") << QStringList() << u"serve [] "_s + defaults;
    QTest::newRow("serve") << QStringList{u"serve"_s} << u"serve [] "_s + defaults;
    QTest::newRow("every option")
        << QStringList{u"serve"_s,
                       u"-d"_s,
                       u"/srv/chat.db"_s,
                       u"--listen=::"_s,
                       u"-p"_s,
                       u"6000"_s,
                       u"--max-connections"_s,
                       u"20"_s,
                       u"--max-connections-per-address=5"_s,
                       u"--idle-timeout=2"_s,
                       u"--hash-cost"_s,
                       u"minimum"_s,
                       u"-q"_s,
                       u"--proxy-protocol"_s,
                       u"--max-stored-mib=2"_s}
        << u"serve [] db=/srv/chat.db at=:::6000 max=20/5 idle=2000 cost=minimum stored=2097152 "
           u"log=none proxy"_s;
    QTest::newRow("tls") << QStringList{u"--tls-cert"_s, u"chain.pem"_s, u"--tls-key=key.pem"_s}
                         << u"serve [] "_s + defaults + u" tls=chain.pem,key.pem,"_s;
    QTest::newRow("tls with shared ticket keys")
        << QStringList{u"--tls-cert=c"_s, u"--tls-key=k"_s, u"--tls-ticket-keys"_s, u"t"_s}
        << u"serve [] "_s + defaults + u" tls=c,k,t"_s;
    QTest::newRow("certificate without key")
        << QStringList{u"--tls-cert=c"_s} << u"error: --tls-cert and --tls-key go together."_s;
    QTest::newRow("key without certificate")
        << QStringList{u"--tls-key=k"_s} << u"error: --tls-cert and --tls-key go together."_s;
    QTest::newRow("ticket keys without TLS")
        << QStringList{u"--tls-ticket-keys=t"_s}
        << u"error: --tls-ticket-keys needs --tls-cert and --tls-key."_s;
    QTest::newRow("empty certificate")
        << QStringList{u"--tls-cert="_s, u"--tls-key=k"_s} << u"error: --tls-cert needs a file."_s;
    QTest::newRow("options first")
        << QStringList{u"--database"_s, u"db"_s, u"add-user"_s, u"ash"_s, u"Ash Vale"_s}
        << u"add-user [ash,Ash Vale] db=db at=127.0.0.1:5050 max=1000/64 idle=5000 "
           u"cost=interactive stored=67108864"_s;
    QTest::newRow("import") << QStringList{u"import-users"_s, u"users.json"_s}
                            << u"import-users [users.json] "_s + defaults;
    QTest::newRow("a directory of two") << QStringList{u"user-directory"_s, u"ash"_s, u"bo"_s}
                                        << u"user-directory [ash,bo] "_s + defaults;
    QTest::newRow("a directory of nobody")
        << QStringList{u"user-directory"_s}
        << u"error: Usage: murmelo-server user-directory USERNAME... [OPTION]..."_s;
    QTest::newRow("a name that looks like an option")
        << QStringList{u"set-password"_s, u"--"_s, u"-ash-"_s}
        << u"set-password [-ash-] "_s + defaults;
    QTest::newRow("any free port")
        << QStringList{u"--port=0"_s}
        << u"serve [] "_s + QString(defaults).replace(u":5050"_s, u":0"_s);
    QTest::newRow("failures only")
        << QStringList{u"--log-level=failures"_s} << u"serve [] "_s + defaults + u" log=failures"_s;
    QTest::newRow("no request lines")
        << QStringList{u"--log-level"_s, u"none"_s} << u"serve [] "_s + defaults + u" log=none"_s;
    QTest::newRow("the last level counts")
        << QStringList{u"--quiet"_s, u"--log-level=all"_s} << u"serve [] "_s + defaults;
    QTest::newRow("help wins") << QStringList{u"frobnicate"_s, u"--help"_s}
                               << u"help [] "_s + defaults;
    QTest::newRow("version") << QStringList{u"--version"_s} << u"version [] "_s + defaults;

    QTest::newRow("unknown command")
        << QStringList{u"frobnicate"_s} << u"error: Unknown command \"frobnicate\"."_s;
    QTest::newRow("unknown option")
        << QStringList{u"--verbose"_s} << u"error: Unknown option --verbose."_s;
    QTest::newRow("missing argument")
        << QStringList{u"add-user"_s, u"ash"_s}
        << u"error: Usage: murmelo-server add-user USERNAME NICKNAME [OPTION]..."_s;
    QTest::newRow("extra argument") << QStringList{u"init-db"_s, u"now"_s}
                                    << u"error: Usage: murmelo-server init-db [OPTION]..."_s;
    QTest::newRow("password on the command line")
        << QStringList{u"set-password"_s, u"ash"_s, u"secret"_s}
        << u"error: Usage: murmelo-server set-password USERNAME [OPTION]..."_s;
    QTest::newRow("port too high")
        << QStringList{u"--port"_s, u"65536"_s}
        << u"error: --port takes a whole number from 0 to 65535, not \"65536\"."_s;
    QTest::newRow("port not a number")
        << QStringList{u"-p"_s, u"http"_s}
        << u"error: -p takes a whole number from 0 to 65535, not \"http\"."_s;
    QTest::newRow("no value") << QStringList{u"--port"_s} << u"error: --port needs a value."_s;
    QTest::newRow("value for a flag")
        << QStringList{u"--quiet=yes"_s} << u"error: --quiet takes no value."_s;
    QTest::newRow("unknown log level")
        << QStringList{u"--log-level=debug"_s}
        << u"error: --log-level takes all, failures or none, not \"debug\"."_s;
    QTest::newRow("no connections")
        << QStringList{u"--max-connections"_s, u"0"_s}
        << u"error: --max-connections takes a whole number from 1 to 100000, not \"0\"."_s;
    QTest::newRow("no room to store")
        << QStringList{u"--max-stored-mib"_s, u"0"_s}
        << u"error: --max-stored-mib takes a whole number from 1 to 1048576, not \"0\"."_s;
    QTest::newRow("no connections per address")
        << QStringList{u"--max-connections-per-address"_s, u"0"_s}
        << u"error: --max-connections-per-address takes a whole number from 1 to 100000, not "
           u"\"0\"."_s;
    QTest::newRow("no logins per address")
        << QStringList{u"--max-logins-per-address"_s, u"0"_s}
        << u"error: --max-logins-per-address takes a whole number from 1 to 1000, not \"0\"."_s;
    QTest::newRow("no time")
        << QStringList{u"--idle-timeout"_s, u"0"_s}
        << u"error: --idle-timeout takes a whole number from 1 to 3600, not \"0\"."_s;
    QTest::newRow("unknown cost") << QStringList{u"--hash-cost"_s, u"cheap"_s}
                                  << u"error: --hash-cost takes interactive, moderate, sensitive "
                                     u"or minimum, not \"cheap\"."_s;
    QTest::newRow("empty database")
        << QStringList{u"--database="_s} << u"error: --database needs a path or URL."_s;
}

void TestCommandLine::reads_the_command_line()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, outcome);
    QCOMPARE(outcome_of(arguments), outcome);
}

void TestCommandLine::finds_the_default_database_data()
{
    QTest::addColumn<QString>("data_home");
    QTest::addColumn<QString>("path");
    QTest::newRow("set") << u"/var/lib/chat"_s << u"/var/lib/chat/murmelo/murmelo-server.db"_s;
    QTest::newRow("unset") << QString() << u"/home/ada/.local/share/murmelo/murmelo-server.db"_s;
    QTest::newRow("relative") << u"data"_s << u"/home/ada/.local/share/murmelo/murmelo-server.db"_s;
}

void TestCommandLine::finds_the_default_database()
{
    QFETCH(QString, data_home);
    QFETCH(QString, path);
    QProcessEnvironment environment;
    environment.insert(u"HOME"_s, u"/home/ada"_s);
    if (!data_home.isNull())
        environment.insert(u"XDG_DATA_HOME"_s, data_home);
    QCOMPARE(default_database_path(environment), path);
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "test_command_line.moc"
