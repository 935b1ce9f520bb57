// SPDX-License-Identifier: MIT

#include "app/user_directory.h"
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
    void reads_an_empty_list();
    void keeps_values_exactly();
    void refuses_a_faulty_file_data();
    void refuses_a_faulty_file();
    void refuses_a_missing_file();
    void searches_the_xdg_folders_first();
    void falls_back_to_the_delivered_copy();
    void says_where_to_put_a_missing_directory();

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
        QVERIFY2(message.contains(QStringLiteral("Put one at %1,").arg(own)), qPrintable(message));
        QVERIFY2(message.contains(example), qPrintable(message));
        QVERIFY2(
            example.endsWith(QStringLiteral("elsewhere/share/doc/murmelo/examples/users.json")),
            qPrintable(example));
    }
}

QTEST_APPLESS_MAIN(TestUserDirectory)
#include "test_user_directory.moc"
