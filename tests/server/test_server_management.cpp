// SPDX-License-Identifier: MIT

#include "app/settings.h"
#include "app/user_directory.h"
#include "common/password_hash.h"
#include "protocol/chat_client.h"
#include "tests/support/client_checks.h"
#include "tests/support/demo_users.h"
#include "tests/support/server_process.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

using namespace Qt::StringLiterals;

// Runs the server program's account and database commands and checks their exit codes, their exact
// messages and what they change for logins. init() starts a new server with two accounts before
// each test and each data row, and cleanup() ends it, so no account change carries over. The
// commands get passwords on standard input through manage(), while the client calls, directed by
// use(), show what the running server accepts. The temporary folder, in contrast, is shared by all
// the tests.
class TestServerManagement : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void adds_a_user_who_can_log_in_at_once();
    void refuses_a_bad_account_data();
    void refuses_a_bad_account();
    void changes_a_password();
    void hashes_a_password_again_at_the_servers_cost();
    void imports_a_user_directory();
    void keeps_no_password_in_the_clear();
    void writes_a_hashed_user_directory();
    void explains_its_command_line();
    void initialises_a_database();

private:
    // Held by pointer so that init() can build a new one for each test, and a test can put a
    // server with other options in its place.
    std::unique_ptr<ServerProcess> server;
    // Lives as long as the test object, not one test: files written by one test are still there in
    // the next, so each file needs a name of its own.
    QTemporaryDir folder;
};

namespace {

const User BROM = demo::BROM;
const User TAVI = demo::TAVI;

// Writes the content to a file in the folder, replacing one of the same name, and returns its
// path. The file is closed on return, so another process can read all of it. A failure aborts the
// whole run, as a helper that returns a value cannot use QVERIFY.
QString write_file(const QTemporaryDir& folder, const QString& name, const QByteArray& content)
{
    const QString path = folder.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

} // namespace

void TestServerManagement::init()
{
    server = std::make_unique<ServerProcess>(QList<User>{BROM, TAVI});
    server->use();
}

// Qt Test calls this after a failed check too, so the server goes even when a test returns early.
void TestServerManagement::cleanup()
{
    server.reset();
}

void TestServerManagement::adds_a_user_who_can_log_in_at_once()
{
    // The line break ends the password and is not part of it, which the two logins below tell
    // apart.
    const ServerProcess::Result added =
        server->manage({u"add-user"_s, u"ash"_s, u"Ash of the Vale"_s}, "cinder path 7\n");
    QCOMPARE(added.exit_code, 0);
    QCOMPARE(added.output, u"Added the user ash (Ash of the Vale).\n"_s);

    // The running server takes the new account in without a restart.
    QVERIFY(can_log_in(u"ash"_s, u"cinder path 7"_s));
    QVERIFY(!can_log_in(u"ash"_s, u"cinder path 7\n"_s));
    post_message(server_endpoint(), u"ash"_s, u"cinder path 7"_s, TAVI.username, u"hello"_s);
    QCOMPARE(fetch_messages(server_endpoint(), TAVI.username, TAVI.password, u"ash"_s).size(), 1);
}

// Each row gives a command line, the bytes on standard input and the message expected. The
// username must stand second in the arguments, because the test reads it from there.
void TestServerManagement::refuses_a_bad_account_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("message");

    const QByteArray password = "secret\n";
    QTest::newRow("taken") << QStringList{u"add-user"_s, u"tolvane"_s, u"Other"_s} << password
                           << u"The user tolvane exists already."_s;
    QTest::newRow("empty username") << QStringList{u"add-user"_s, u""_s, u"Nobody"_s} << password
                                    << u"A username cannot be empty."_s;
    QTest::newRow("blank in username")
        << QStringList{u"add-user"_s, u"ash tree"_s, u"Ash"_s} << password
        << u"A username cannot hold white space or control characters."_s;
    // U+200B is a zero-width space: it would make a name that looks just like "ash", and is
    // refused with the same message as a plain blank.
    QTest::newRow("invisible in username")
        << QStringList{u"add-user"_s, u"a\u200bsh"_s, u"Ash"_s} << password
        << u"A username cannot hold white space or control characters."_s;
    // One character more than the 64 allowed.
    QTest::newRow("long username") << QStringList{u"add-user"_s, QString(65, u'a'), u"Ash"_s}
                                   << password << u"A username can have at most 64 characters."_s;
    QTest::newRow("empty nickname") << QStringList{u"add-user"_s, u"ash"_s, u""_s} << password
                                    << u"A nickname cannot be empty."_s;
    // An empty line is an empty password, while no input at all, in the next row, is a missing
    // one; the two have different messages.
    QTest::newRow("empty password") << QStringList{u"add-user"_s, u"ash"_s, u"Ash"_s}
                                    << QByteArray("\n") << u"A password cannot be empty."_s;
    QTest::newRow("no password") << QStringList{u"add-user"_s, u"ash"_s, u"Ash"_s} << QByteArray()
                                 << u"No password on standard input."_s;
    QTest::newRow("password not UTF-8")
        << QStringList{u"add-user"_s, u"ash"_s, u"Ash"_s} << QByteArray("\xff\xfe\n")
        << u"A password must be valid UTF-8 text."_s;
    QTest::newRow("new password for nobody")
        << QStringList{u"set-password"_s, u"ash"_s} << password << u"There is no user ash."_s;
}

void TestServerManagement::refuses_a_bad_account()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(QString, message);

    // Exit code 1 stands for a command that was understood but refused; a faulty command line
    // gives 2, as explains_its_command_line() checks.
    const ServerProcess::Result result = server->manage(arguments, input);
    QCOMPARE(result.exit_code, 1);
    QCOMPARE(result.output, u"murmelo-server: "_s + message + u"\n"_s);
    // No refused command may leave an account behind that takes the password offered. In the
    // "taken" row this also shows that tolvane's password was not overwritten.
    QVERIFY(!can_log_in(arguments[1], u"secret"_s));
}

void TestServerManagement::changes_a_password()
{
    QVERIFY(can_log_in(TAVI.username, TAVI.password));
    // A Windows line ending is cut off whole: the login below uses the password without the
    // carriage return.
    const ServerProcess::Result changed =
        server->manage({u"set-password"_s, TAVI.username}, "a new tide\r\n");
    QCOMPARE(changed.exit_code, 0);
    QCOMPARE(changed.output, u"Changed the password of tolvane.\n"_s);

    // The old password passed before and is remembered; the server notices the change within
    // a tenth of a second.
    QThread::msleep(100);
    QVERIFY(!can_log_in(TAVI.username, TAVI.password));
    QVERIFY(can_log_in(TAVI.username, u"a new tide"_s));
    QVERIFY(can_log_in(BROM.username, BROM.password));
}

void TestServerManagement::hashes_a_password_again_at_the_servers_cost()
{
    // The accounts were imported at the lowest cost; this server hashes at the default cost.
    server = std::make_unique<ServerProcess>(QList<User>{BROM, TAVI},
                                             QStringList{u"--hash-cost"_s, u"interactive"_s});
    server->use();
    const QString warning = u"accounts whose password hash has another cost than --hash-cost: "_s;
    QVERIFY2(server->log().contains(warning + u"2;"_s), qPrintable(server->log()));

    // A correct login is the moment when the server has the password itself and can hash it anew.
    // Only Tavi logs in, so the count in the warning falls from 2 to 1 after the restart, and
    // Brom's hash keeps its old cost.
    QVERIFY(can_log_in(TAVI.username, TAVI.password));
    server->stop();
    server->start();
    server->use();
    QVERIFY2(server->log().contains(warning + u"1;"_s), qPrintable(server->log()));
    // The new hash must still take the right password and refuse another.
    QVERIFY(can_log_in(TAVI.username, TAVI.password));
    QVERIFY(!can_log_in(TAVI.username, BROM.password));
}

void TestServerManagement::imports_a_user_directory()
{
    // One name exists and one is new, hence "1 added, 1 updated" below.
    const QString path = write_file(folder, u"users.json"_s, R"([
        {"username": "tolvane", "password": "a new tide", "nickname": "Tavi the Second"},
        {"username": "ash", "password": "cinder path 7", "nickname": "Ash"}
    ])");
    const ServerProcess::Result imported = server->manage({u"import-users"_s, path});
    QCOMPARE(imported.exit_code, 0);
    QCOMPARE(imported.output, u"Imported 2 users from %1: 1 added, 1 updated.\n"_s.arg(path));

    // Tried repeatedly, since the running server may take a moment to notice the changed password.
    // Once it passes, the import is known to be in effect and the next checks need no waiting.
    QTRY_VERIFY(can_log_in(TAVI.username, u"a new tide"_s));
    QVERIFY(can_log_in(u"ash"_s, u"cinder path 7"_s));
    QVERIFY(!can_log_in(TAVI.username, TAVI.password));

    // A faulty directory changes nothing: all of it goes in, or none.
    const QString faulty = write_file(folder, u"faulty.json"_s, R"([
        {"username": "birch", "password": "bark", "nickname": "Birch"},
        {"username": "with space", "password": "x", "nickname": "Bad"}
    ])");
    const ServerProcess::Result refused = server->manage({u"import-users"_s, faulty});
    QCOMPARE(refused.exit_code, 1);
    QCOMPARE(refused.output,
             u"murmelo-server: with space: A username cannot hold white space or control "
             u"characters.\n"_s);
    QVERIFY(!can_log_in(u"birch"_s, u"bark"_s));

    const QString broken = write_file(folder, u"broken.json"_s, "[{\"username\": ");
    const ServerProcess::Result unreadable = server->manage({u"import-users"_s, broken});
    QCOMPARE(unreadable.exit_code, 1);
    // Only the path is looked for, so the wording of the JSON error may change.
    QVERIFY2(unreadable.output.contains(broken), qPrintable(unreadable.output));
}

void TestServerManagement::writes_a_hashed_user_directory()
{
    // One password a line, in the order in which the usernames are given to the command.
    const QByteArray passwords = (TAVI.password + u'\n' + BROM.password + u'\n').toUtf8();
    const ServerProcess::Result written =
        server->manage({u"user-directory"_s, TAVI.username, BROM.username}, passwords);
    QCOMPARE(written.exit_code, 0);
    QVERIFY(!written.output.contains(TAVI.password));
    QVERIFY(!written.output.contains(BROM.password));
    // With its quotes, the search finds only a key of exactly that name, not a longer one that
    // starts with the same word.
    QVERIFY(!written.output.contains(u"\"password\""_s));

    // The client reads it, and each account takes its password and no other.
    initialise_sodium();
    const UserDirectory users =
        read_user_directory(write_file(folder, u"hashed.json"_s, written.output.toUtf8()));
    QCOMPARE(users.size(), 2);
    QCOMPARE(users.value(TAVI.username).nickname, TAVI.nickname);
    QVERIFY(users.value(TAVI.username).accepts(TAVI.password));
    QVERIFY(!users.value(TAVI.username).accepts(BROM.password));
    QVERIFY(users.value(BROM.username).accepts(BROM.password));
    // Each hash has a salt of its own: not the server's hash, nor the same twice.
    const ServerProcess::Result again =
        server->manage({u"user-directory"_s, TAVI.username, BROM.username}, passwords);
    QCOMPARE(again.exit_code, 0);
    QVERIFY(again.output != written.output);
    // SQLite may keep recent changes in the write-ahead log beside the database, so both files are
    // searched. One that cannot be opened is skipped.
    QByteArray stored;
    for (const QString& suffix : {u""_s, u"-wal"_s}) {
        QFile file(server->database_path() + suffix);
        if (file.open(QIODevice::ReadOnly))
            stored += file.readAll();
    }
    QVERIFY(!stored.contains(users.value(TAVI.username).password_hash));

    // A password that is not the account's writes nothing, nor does an unknown account.
    const ServerProcess::Result wrong =
        server->manage({u"user-directory"_s, TAVI.username, BROM.username},
                       (TAVI.password + u"\nguess\n"_s).toUtf8());
    QCOMPARE(wrong.exit_code, 1);
    QCOMPARE(wrong.output,
             u"murmelo-server: That is not the password of %1.\n"_s.arg(BROM.username));
    const ServerProcess::Result unknown = server->manage({u"user-directory"_s, u"nobody"_s}, "x\n");
    QCOMPARE(unknown.exit_code, 1);
    QCOMPARE(unknown.output, u"murmelo-server: There is no user nobody.\n"_s);

    // A hashed directory cannot be imported: it holds no password to hash.
    const ServerProcess::Result imported =
        server->manage({u"import-users"_s, folder.filePath(u"hashed.json"_s)});
    QCOMPARE(imported.exit_code, 1);
    QVERIFY2(imported.output.contains(u"import-users needs the password itself"_s),
             qPrintable(imported.output));
}

void TestServerManagement::keeps_no_password_in_the_clear()
{
    QCOMPARE(server->manage({u"add-user"_s, u"ash"_s, u"Ash"_s}, "cinder path 7\n").exit_code, 0);
    QByteArray stored;
    for (const QString& suffix : {u""_s, u"-wal"_s}) {
        QFile file(server->database_path() + suffix);
        if (file.open(QIODevice::ReadOnly))
            stored += file.readAll();
    }
    // Shows that the bytes read do hold the stored hashes; without it, the checks below would pass
    // on an empty buffer.
    QVERIFY(stored.contains("$argon2id$"));
    for (const QString& password : {TAVI.password, BROM.password, u"cinder path 7"_s})
        QVERIFY2(!stored.contains(password.toUtf8()), qPrintable(password));
}

void TestServerManagement::explains_its_command_line()
{
    const ServerProcess::Result help = server->manage({u"--help"_s});
    QCOMPARE(help.exit_code, 0);
    // Checks for single entries rather than the full text, so the help can be reworded or extended
    // without breaking the test.
    for (const QString& item :
         {u"add-user USERNAME NICKNAME"_s, u"set-password USERNAME"_s, u"import-users FILE"_s,
          u"init-db"_s, u"--database URL"_s, u"--listen ADDRESS"_s, u"--port PORT"_s,
          u"--max-connections N"_s, u"--idle-timeout SECONDS"_s, u"--hash-cost LEVEL"_s,
          u"--quiet"_s}) {
        QVERIFY2(help.output.contains(item), qPrintable(item));
    }

    const ServerProcess::Result wrong = server->manage({u"--colour"_s});
    QCOMPARE(wrong.exit_code, 2);
    QCOMPARE(wrong.output,
             u"murmelo-server: Unknown option --colour.\nTry 'murmelo-server --help'.\n"_s);
}

void TestServerManagement::initialises_a_database()
{
    // The directory "fresh" does not exist yet, so the command has to create it as well as the
    // file.
    const QString path = folder.filePath(u"fresh/chat.db"_s);
    // Once to create it, once more to find it ready.
    for (int run = 0; run < 2; ++run) {
        QProcess init;
        // Started directly rather than through manage(), because this test names the database
        // itself.
        init.start(ServerProcess::executable(), {u"init-db"_s, u"--database"_s, path});
        QVERIFY(init.waitForFinished());
        QCOMPARE(init.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(init.readAllStandardOutput()),
                 u"The database is ready: "_s + path + u"\n"_s);
        QVERIFY(QFile::exists(path));
    }

    QFile foreign(folder.filePath(u"notes.txt"_s));
    QVERIFY(foreign.open(QIODevice::WriteOnly));
    // The file must have content: SQLite takes an empty file for a new database, but 4096 bytes
    // without its header are refused.
    foreign.write(QByteArray(4096, 'n'));
    // Closed before the command starts, so that the buffered bytes are in the file when it is
    // read.
    foreign.close();
    QProcess refused;
    refused.start(ServerProcess::executable(), {u"init-db"_s, u"--database"_s, foreign.fileName()});
    QVERIFY(refused.waitForFinished());
    QCOMPARE(refused.exitCode(), 1);
    QVERIFY(refused.readAllStandardError().contains("file is not a database"));
}

// The include below is needed because a class with Q_OBJECT is defined in this source file and not
// in a header.
QTEST_GUILESS_MAIN(TestServerManagement)
#include "test_server_management.moc"
