// SPDX-License-Identifier: MIT

#include "app/user_directory.h"
#include "common/password_hash.h"
#include "common/startup_error.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestUserDirectory : public QObject
{
    Q_OBJECT

private slots:
    void reads_the_delivered_directory();
    void reads_the_hashed_example();
    void checks_a_hashed_password();
    void reads_an_empty_list();
    void keeps_values_exactly();
    void refuses_a_faulty_file_data();
    void refuses_a_faulty_file();
    void refuses_a_missing_file();
    void searches_the_xdg_folders_first();
    void falls_back_to_the_delivered_copy();
    void says_where_to_put_a_missing_directory();
    void quotes_the_paths_of_its_command();

private:
    QString write(const QByteArray& contents, const QString& name = QStringLiteral("users.json"));

    QTemporaryDir dir;
};

QString TestUserDirectory::write(const QByteArray& contents, const QString& name)
{
    const QString path = dir.filePath(name);
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(contents);
    return path;
}

void TestUserDirectory::reads_the_delivered_directory()
{
    const UserDirectory users =
        read_user_directory(QStringLiteral(MURMELO_SOURCE_DIR "/config/users.json"));
    QCOMPARE(users.size(), 2);
    QCOMPARE(users.value(QStringLiteral("mosswren58")).nickname, QStringLiteral("Brom"));
    QCOMPARE(users.value(QStringLiteral("tolvane")).nickname, QStringLiteral("Tavi"));
    for (auto it = users.begin(); it != users.end(); ++it) {
        QCOMPARE(it.key(), it->username);
        QVERIFY(!it->password.isEmpty());
    }
}

void TestUserDirectory::reads_the_hashed_example()
{
    // The installed example holds the demo accounts with hashes in place of their passwords.
    initialise_sodium();
    const UserDirectory demo =
        read_user_directory(QStringLiteral(MURMELO_SOURCE_DIR "/config/users.json"));
    const UserDirectory hashed =
        read_user_directory(QStringLiteral(MURMELO_SOURCE_DIR "/deploy/examples/users.json"));
    QCOMPARE(hashed.keys().size(), demo.size());
    for (const User& user : demo) {
        const User& example = hashed[user.username];
        QCOMPARE(example.nickname, user.nickname);
        QVERIFY(example.password.isEmpty());
        QVERIFY(example.accepts(user.password));
        QVERIFY(!example.accepts(user.password + u' '));
    }
}

void TestUserDirectory::checks_a_hashed_password()
{
    initialise_sodium();
    const QByteArray hash = hash_password("pass word", HashCost::Minimum);
    // Both forms in one directory.
    const UserDirectory users = read_user_directory(
        write("[{\"username\": \"ana\", \"password_hash\": \"" + hash +
              "\", \"nickname\": \"Ana\"},\n {\"username\": \"bo\", \"password\": \"plain\", "
              "\"nickname\": \"Bo\"}]"));
    const User ana = users.value(QStringLiteral("ana"));
    QCOMPARE(ana.password_hash, hash);
    QVERIFY(ana.password.isEmpty());
    QVERIFY(ana.accepts(QStringLiteral("pass word")));
    for (const QString& wrong :
         {QStringLiteral("pass  word"), QStringLiteral(""), QString::fromLatin1(hash)})
        QVERIFY(!ana.accepts(wrong));
    QVERIFY(users.value(QStringLiteral("bo")).accepts(QStringLiteral("plain")));
    QVERIFY(!users.value(QStringLiteral("bo")).accepts(QStringLiteral("Plain")));
}

void TestUserDirectory::reads_an_empty_list()
{
    QVERIFY(read_user_directory(write("[]")).isEmpty());
}

void TestUserDirectory::keeps_values_exactly()
{
    // Blanks, case and non-ASCII text are configuration; nothing is trimmed or folded.
    const UserDirectory users = read_user_directory(
        write("[\n        {\"username\": \"Ana\", \"password\": \" pass word \", \"nickname\": "
              "\"Ána \\ud83d\\ude00\"},\n        {\"username\": \"ana\", \"password\": \"x\", "
              "\"nickname\": \"small ana\", \"extra\": 1}\n    ]"));
    QCOMPARE(users.size(), 2);
    QCOMPARE(users.value(QStringLiteral("Ana")),
             (User{QStringLiteral("Ana"), QStringLiteral(" pass word "),
                   QStringLiteral("Ána \U0001F600")}));
    QCOMPARE(users.value(QStringLiteral("ana")).nickname, QStringLiteral("small ana"));
}

void TestUserDirectory::refuses_a_faulty_file_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("fault");

    QTest::newRow("not json") << QByteArray("[{\"username\": ") << QStringLiteral("not valid JSON");
    QTest::newRow("empty file") << QByteArray() << QStringLiteral("not valid JSON");
    QTest::newRow("object, not array")
        << QByteArray("{\"username\": \"a\", \"password\": \"b\", \"nickname\": \"c\"}")
        << QStringLiteral("expected a JSON array");
    QTest::newRow("record not object")
        << QByteArray("[\"alice\"]") << QStringLiteral("record 0 is not a JSON object");
    QTest::newRow("missing password") << QByteArray("[{\"username\": \"a\", \"nickname\": \"c\"}]")
                                      << QStringLiteral("record 0 has no \"password\"");
    QTest::newRow("nickname not text")
        << QByteArray("[{\"username\": \"a\", \"password\": \"b\", \"nickname\": 7}]")
        << QStringLiteral("\"nickname\" of record 0 is not text");
    QTest::newRow("null username")
        << QByteArray("[{\"username\": null, \"password\": \"b\", \"nickname\": \"c\"}]")
        << QStringLiteral("\"username\" of record 0 is not text");
    QTest::newRow("empty username")
        << QByteArray("[{\"username\": \"\", \"password\": \"b\", \"nickname\": \"c\"}]")
        << QStringLiteral("record 0 has an empty username");
    QTest::newRow("username twice")
        << QByteArray(
               "[{\"username\": \"a\", \"password\": \"b\", \"nickname\": \"c\"},\n                "
               "          {\"username\": \"a\", \"password\": \"d\", \"nickname\": \"e\"}]")
        << QStringLiteral("username \"a\" is given twice");

    const QByteArray record = "[{\"username\": \"a\", %1, \"nickname\": \"c\"}]";
    const auto with = [&](const QByteArray& fields) {
        return QByteArray(record).replace("%1", fields);
    };
    // A hash of the salt "saltsaltsaltsalt".
    const QByteArray tail = "$c2FsdHNhbHRzYWx0c2FsdA$YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXowMTIzNDU\"";
    QTest::newRow("both forms of password")
        << with("\"password\": \"b\", \"password_hash\": \"$argon2id$v=19$m=8,t=1,p=1" + tail)
        << QStringLiteral("record 0 has both \"password\" and \"password_hash\"");
    QTest::newRow("hash not text") << with("\"password_hash\": 5")
                                   << QStringLiteral("\"password_hash\" of record 0 is not text");
    QTest::newRow("argon2i, not argon2id")
        << with("\"password_hash\": \"$argon2i$v=19$m=8,t=1,p=1" + tail)
        << QStringLiteral("\"password_hash\" of record 0 is not an argon2id hash");
    QTest::newRow("a password where the hash goes")
        << with("\"password_hash\": \"lantern-moss-4417\"")
        << QStringLiteral("\"password_hash\" of record 0 is not an argon2id hash");
    QTest::newRow("parameters beyond any hash")
        << with("\"password_hash\": \"$argon2id$v=19$m=4294967295,t=4294967295,p=1" + tail)
        << QStringLiteral("\"password_hash\" of record 0 is not an argon2id hash");
    // libsodium's moderate cost, about 0.9 s a check here.
    QTest::newRow("hash too dear to check at login")
        << with("\"password_hash\": \"$argon2id$v=19$m=262144,t=3,p=1" + tail)
        << QStringLiteral("the password hash of record 0 takes too long to check");
}

void TestUserDirectory::refuses_a_faulty_file()
{
    QFETCH(QByteArray, contents);
    QFETCH(QString, fault);
    const QString path = write(contents);
    try {
        read_user_directory(path);
        QFAIL("a faulty directory was accepted");
    } catch (const StartupError& error) {
        const QString message = QString::fromStdString(error.what());
        QVERIFY2(message.contains(path), qPrintable(message));
        QVERIFY2(message.contains(fault), qPrintable(message));
    }
}

void TestUserDirectory::refuses_a_missing_file()
{
    const QString path = dir.filePath(QStringLiteral("nowhere/users.json"));
    QVERIFY_THROWS_EXCEPTION(StartupError, read_user_directory(path));
}

void TestUserDirectory::searches_the_xdg_folders_first()
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), dir.filePath(QStringLiteral("etc1")) +
                                                              u':' +
                                                              dir.filePath(QStringLiteral("etc2")));
    const QString application_dir = dir.filePath(QStringLiteral("bin"));

    QCOMPARE(user_directory_candidates(environment, application_dir),
             (QStringList{dir.filePath(QStringLiteral("home/.config/murmelo/users.json")),
                          dir.filePath(QStringLiteral("etc1/murmelo/users.json")),
                          dir.filePath(QStringLiteral("etc2/murmelo/users.json")),
                          dir.filePath(QStringLiteral("bin/users.json")),
                          dir.filePath(QStringLiteral("bin/" MURMELO_DATA_DIR "/users.json"))}));

    write("[]", QStringLiteral("bin/users.json"));
    write("[]", QStringLiteral("etc2/murmelo/users.json"));
    QCOMPARE(locate_user_directory(environment, application_dir),
             dir.filePath(QStringLiteral("etc2/murmelo/users.json")));
    write("[]", QStringLiteral("home/.config/murmelo/users.json"));
    QCOMPARE(locate_user_directory(environment, application_dir),
             dir.filePath(QStringLiteral("home/.config/murmelo/users.json")));

    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    QCOMPARE(user_directory_candidates(environment, application_dir).first(),
             dir.filePath(QStringLiteral("config/murmelo/users.json")));
}

void TestUserDirectory::falls_back_to_the_delivered_copy()
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("nobody")));
    environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), dir.filePath(QStringLiteral("none")));

    write("[]", QStringLiteral("prefix/share/murmelo/users.json"));
    QDir().mkpath(dir.filePath(QStringLiteral("prefix/bin")));
    QCOMPARE(locate_user_directory(environment, dir.filePath(QStringLiteral("prefix/bin"))),
             dir.filePath(QStringLiteral("prefix/share/murmelo/users.json")));
}

void TestUserDirectory::says_where_to_put_a_missing_directory()
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("nobody")));
    environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), dir.filePath(QStringLiteral("none")));
    const QString application_dir = dir.filePath(QStringLiteral("elsewhere/bin"));

    try {
        locate_user_directory(environment, application_dir);
        QFAIL("a missing directory was not reported");
    } catch (const StartupError& error) {
        const QString message = QString::fromStdString(error.what());
        const QString own = dir.filePath(QStringLiteral("nobody/.config/murmelo/users.json"));
        const QString example = QDir::cleanPath(
            application_dir + QStringLiteral("/" MURMELO_EXAMPLE_DIR "/users.json"));
        QVERIFY2(
            example.endsWith(QStringLiteral("elsewhere/share/doc/murmelo/examples/users.json")),
            qPrintable(example));
        // Short enough for a notification, with the one command that mends it.
        QCOMPARE(message, QStringLiteral("No user directory found at %1 or in the other places "
                                         "that \"man murmelo\" lists. To start with the "
                                         "example, run:\ninstall -D -m 600 %2 %1")
                              .arg(own, example));
        QVERIFY(!message.contains(QStringLiteral("/..")));
    }
}

void TestUserDirectory::quotes_the_paths_of_its_command()
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("Ana's home")));
    environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), dir.filePath(QStringLiteral("none")));
    try {
        locate_user_directory(environment, dir.filePath(QStringLiteral("quoted/bin")));
        QFAIL("a missing directory was not reported");
    } catch (const StartupError& error) {
        const QString own =
            dir.filePath(QStringLiteral("Ana'\\''s home/.config/murmelo/users.json"));
        QVERIFY2(QString::fromStdString(error.what()).endsWith(QStringLiteral(" '") + own + u'\''),
                 error.what());
    }
}

QTEST_APPLESS_MAIN(TestUserDirectory)
#include "test_user_directory.moc"
