// SPDX-License-Identifier: MIT

// The road of docs/deployment.md to PostgreSQL, followed on a fresh cluster that asks for
// passwords (scram-sha-256), as Debian's does for connections over TCP: a role with a
// password, its pg_hba.conf line, the password in ~/.pgpass or in a file that PGPASSFILE
// names, init-db, and a server that serves a ping.

#include "app/settings.h"
#include "protocol/chat_client.h"
#include "protocol/chat_client_error.h"
#include "tests/support/client_checks.h"
#include "tests/support/demo_users.h"
#include "tests/support/postgres_database.h"
#include "tests/support/server_process.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

// Takes a fresh PostgreSQL cluster through password setup, then runs the server program against it
// as a child process. initTestCase starts the cluster, learns its port, creates the role and the
// database and rewrites pg_hba.conf; the later tests share the port and database_url that it
// leaves behind. Qt Test runs the slots in the order declared, so the serving tests come after
// init-db has been tried on the same database. The init-db rows give their child an environment of
// its own, while the serving tests set PGPASSFILE in this process and unset it at the end.
class TestPostgresRecipe : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init_db_needs_the_password_data();
    void init_db_needs_the_password();
    void serves_with_the_password_from_a_credentials_file();
    void logs_a_lost_database_on_one_line();

private:
    void cluster(const QString& command);
    // Runs SQL as the cluster's superuser.
    void administer(const QString& sql);
    // A file readable by its owner only, as libpq wants a password file.
    QString password_file(const QString& path, const QString& password);

    QTemporaryDir folder;
    // Read from the file url in the cluster's folder; administer connects with it.
    QString admin_url;
    // Kept as text, since it only goes into database_url and the password file's line.
    QString port;
    // Names the role but carries no password, so libpq has to find one elsewhere or fail.
    QString database_url;
};

namespace {

// Goes unescaped into an SQL literal and a password file line, so it must hold no single quote,
// colon or backslash. The spaces are fine in both.
const QString ROLE_PASSWORD = u"correct horse battery"_s;

// Drops both variables, so that a password set up by whoever runs the tests cannot make the "none"
// row pass the login.
QProcessEnvironment environment_without_passwords()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& name : {u"PGPASSWORD"_s, u"PGPASSFILE"_s})
        environment.remove(name);
    return environment;
}

} // namespace

void TestPostgresRecipe::cluster(const QString& command)
{
    QProcess script;
    // Puts the script's errors into what readAll returns, and so into the failure message.
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(u"bash"_s,
                 {PostgresDatabase::cluster_script(), command, folder.filePath(u"cluster"_s)});
    QVERIFY2(script.waitForFinished(120000) && script.exitCode() == 0,
             script.readAll().constData());
}

void TestPostgresRecipe::administer(const QString& sql)
{
    QProcess psql;
    psql.setProcessChannelMode(QProcess::MergedChannels);
    // --no-psqlrc keeps a personal startup file from changing the session.
    psql.start(u"psql"_s, {u"--no-psqlrc"_s, u"-v"_s, u"ON_ERROR_STOP=1"_s, u"-qAt"_s, u"-d"_s,
                           admin_url, u"-c"_s, sql});
    QVERIFY2(psql.waitForFinished(30000), "psql did not finish");
    QVERIFY2(psql.exitCode() == 0, psql.readAll().constData());
}

QString TestPostgresRecipe::password_file(const QString& path, const QString& password)
{
    QFile file(path);
    // The permissions are narrowed before the password is written; libpq ignores a password file
    // that group or others can access. An empty return tells the caller that either step failed.
    if (!file.open(QIODevice::WriteOnly) ||
        !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner))
        return {};
    // host:port:database:username:password
    file.write(u"127.0.0.1:%1:murmelo:murmelo_server:%2\n"_s.arg(port, password).toUtf8());
    // The write is buffered: the line reaches the disk when `file` is destroyed on return, before
    // the caller can start a process that reads it.
    return path;
}

void TestPostgresRecipe::initTestCase()
{
    QVERIFY(folder.isValid());
    cluster(u"start"_s);
    QFile url_file(folder.filePath(u"cluster/url"_s));
    QVERIFY(url_file.open(QIODevice::ReadOnly));
    admin_url = QString::fromUtf8(url_file.readAll()).trimmed();
    const QRegularExpressionMatch match = QRegularExpression(u":(\\d+)/"_s).match(admin_url);
    QVERIFY2(match.hasMatch(), qPrintable(admin_url));
    port = match.captured(1);
    database_url = u"postgresql://murmelo_server@127.0.0.1:%1/murmelo"_s.arg(port);

    // The recipe's role and database (createuser --pwprompt, createdb -O), ...
    administer(u"CREATE ROLE murmelo_server LOGIN PASSWORD '%1'"_s.arg(ROLE_PASSWORD));
    // A call of its own, as CREATE DATABASE cannot run inside a transaction and psql sends the
    // statements of one -c string as one. The role must exist before it can be the owner.
    administer(u"CREATE DATABASE murmelo OWNER murmelo_server"_s);
    // ...and its pg_hba.conf line, with the cluster's own trust left only to its superuser.
    QProcess show;
    // Asks the running cluster where the file is rather than assuming a path.
    show.start(u"psql"_s,
               {u"--no-psqlrc"_s, u"-qAt"_s, u"-d"_s, admin_url, u"-c"_s, u"SHOW hba_file"_s});
    QVERIFY(show.waitForFinished(30000) && show.exitCode() == 0);
    QFile hba(QString::fromUtf8(show.readAllStandardOutput()).trimmed());
    QVERIFY2(hba.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(hba.fileName()));
    // The columns are type, database, user, address and method, and the first matching line
    // decides. The role thus needs its password over TCP, while the superuser murmelo, who shares
    // the database's name, keeps getting in without one for administer.
    hba.write("host    murmelo    murmelo_server    127.0.0.1/32    scram-sha-256\n"
              "local   all        murmelo                           trust\n"
              "host    all        murmelo           127.0.0.1/32    trust\n");
    // Flushes the lines before the reload below makes the cluster read the file.
    hba.close();
    administer(u"SELECT pg_reload_conf()"_s);
}

void TestPostgresRecipe::cleanupTestCase()
{
    // Started directly rather than through cluster(), so a failed stop does not fail the tests. It
    // runs before `folder` is destroyed and deletes the data.
    QProcess::execute(
        u"bash"_s, {PostgresDatabase::cluster_script(), u"stop"_s, folder.filePath(u"cluster"_s)});
}

void TestPostgresRecipe::init_db_needs_the_password_data()
{
    // "home" writes ~/.pgpass, "file" names the file through PGPASSFILE, and an empty value
    // supplies no password.
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said");
    QTest::newRow("none") << QString() << QString() << 1 << u"no password supplied"_s;
    QTest::newRow("a wrong one in ~/.pgpass")
        << u"home"_s << u"not it"_s << 1
        << u"password authentication failed for user \"murmelo_server\""_s;
    QTest::newRow("~/.pgpass") << u"home"_s << ROLE_PASSWORD << 0 << u"The database is ready"_s;
    // The row before has already prepared this database, so this one also expects a repeated
    // init-db to end with status 0.
    QTest::newRow("PGPASSFILE") << u"file"_s << ROLE_PASSWORD << 0 << u"The database is ready"_s;
}

void TestPostgresRecipe::init_db_needs_the_password()
{
    QFETCH(QString, where);
    QFETCH(QString, password);
    QFETCH(int, status);
    QFETCH(QString, said);

    // A new home for each row, so that neither the user's own .pgpass nor an earlier row's is
    // found.
    QTemporaryDir home;
    QProcessEnvironment environment = environment_without_passwords();
    environment.insert(u"HOME"_s, home.path());
    if (where == u"home"_s)
        QVERIFY(!password_file(home.filePath(u".pgpass"_s), password).isEmpty());
    if (where == u"file"_s) {
        // The file is not called .pgpass, so only the variable can lead libpq to it, though it
        // lies in the home folder.
        environment.insert(u"PGPASSFILE"_s,
                           password_file(home.filePath(u"credentials"_s), password));
    }

    QProcess init;
    init.setProcessEnvironment(environment);
    init.start(ServerProcess::executable(), {u"init-db"_s, u"--database"_s, database_url});
    QVERIFY(init.waitForFinished(60000));
    const QString output =
        QString::fromUtf8(init.readAllStandardOutput() + init.readAllStandardError());
    QCOMPARE(init.exitCode(), status);
    QVERIFY2(output.contains(said), qPrintable(output));
    // libpq's messages end in a line feed and may run over several lines: one line here.
    QVERIFY2(output.trimmed().count(u'\n') == 0, qPrintable(output));
}

void TestPostgresRecipe::serves_with_the_password_from_a_credentials_file()
{
    QTemporaryDir credentials;
    // What LoadCredential= hands the systemd unit, which points PGPASSFILE at it.
    const QString file = password_file(credentials.filePath(u"pgpass"_s), ROLE_PASSWORD);
    QVERIFY(!file.isEmpty());
    qputenv("PGPASSFILE", file.toUtf8());
    // libpq prefers PGPASSWORD to a password file, so one left set would hide whether the file was
    // used.
    qunsetenv("PGPASSWORD");
    {
        // The inner scope ends the server before PGPASSFILE is unset.
        ServerProcess server(database_url, {demo::TAVI, demo::BROM});
        server.use();
        QVERIFY2(can_log_in(demo::TAVI.username, demo::TAVI.password), qPrintable(server.log()));
        QVERIFY2(server.log().contains(u" with the database "_s), qPrintable(server.log()));
    }
    qunsetenv("PGPASSFILE");
}

void TestPostgresRecipe::logs_a_lost_database_on_one_line()
{
    QTemporaryDir credentials;
    const QString file = password_file(credentials.filePath(u"pgpass"_s), ROLE_PASSWORD);
    QVERIFY(!file.isEmpty());
    qputenv("PGPASSFILE", file.toUtf8());
    {
        ServerProcess server(database_url, {demo::TAVI, demo::BROM});
        server.use();
        QVERIFY(can_log_in(demo::TAVI.username, demo::TAVI.password));
        // libpq says "server closed the connection unexpectedly" over three lines.
        cluster(u"halt"_s);
        // With the cluster halted the request has to fail; the login above showed that the same
        // account worked before.
        QVERIFY_THROWS_EXCEPTION(ChatClientError,
                                 fetch_messages(server_endpoint(), demo::TAVI.username,
                                                demo::TAVI.password, demo::BROM.username));
        cluster(u"resume"_s);
        // Status 0 shows that the server outlived the loss and still stops in order.
        QCOMPARE(server.stop(), 0);
        const QString log = server.log();
        QVERIFY2(log.contains(u"database"_s, Qt::CaseInsensitive), qPrintable(log));
        const QRegularExpression stamped(u"^\\d{4}-\\d\\d-\\d\\dT"_s);
        // Without trimmed() the final line feed would give an empty last item, which has no time
        // stamp and would fail.
        for (const QString& line : log.trimmed().split(u'\n'))
            QVERIFY2(stamped.match(line).hasMatch(), qPrintable(u"a line of its own: "_s + line));
    }
    qunsetenv("PGPASSFILE");
}

QTEST_GUILESS_MAIN(TestPostgresRecipe)
#include "test_postgres_recipe.moc"
