// SPDX-License-Identifier: MIT

#include "app/settings.h"
#include "common/startup_error.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    void parses_ports_data();
    void parses_ports();
    void reads_the_environment_data();
    void reads_the_environment();
    void refuses_a_port_that_is_not_a_number_data();
    void refuses_a_port_that_is_not_a_number();
    void reads_the_tls_switch_data();
    void reads_the_tls_switch();
    void refuses_a_bad_tls_setting_data();
    void refuses_a_bad_tls_setting();
};

void TestSettings::parses_ports_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("port"); // 0: refused

    QTest::newRow("plain") << QStringLiteral("5050") << 5050;
    QTest::newRow("blanks around") << QStringLiteral(" \t6000\n") << 6000;
    QTest::newRow("unicode blanks around") << QStringLiteral("\u3000 6000\u00a0") << 6000;
    QTest::newRow("plus sign") << QStringLiteral("+7000") << 7000;
    QTest::newRow("leading zeros") << QStringLiteral("007000") << 7000;
    QTest::newRow("lowest") << QStringLiteral("1") << 1;
    QTest::newRow("highest") << QStringLiteral("65535") << 65535;
    QTest::newRow("zero") << QStringLiteral("0") << 0;
    QTest::newRow("too big") << QStringLiteral("65536") << 0;
    QTest::newRow("very long") << QStringLiteral("99999999999999999999999") << 0;
    QTest::newRow("negative") << QStringLiteral("-5050") << 0;
    QTest::newRow("empty") << QString() << 0;
    QTest::newRow("blank") << QStringLiteral("  ") << 0;
    QTest::newRow("sign only") << QStringLiteral("+") << 0;
    QTest::newRow("word") << QStringLiteral("http") << 0;
    QTest::newRow("inner blank") << QStringLiteral("50 50") << 0;
    QTest::newRow("decimal point") << QStringLiteral("5050.0") << 0;
    QTest::newRow("hexadecimal") << QStringLiteral("0x13ba") << 0;
    QTest::newRow("arabic-indic digits") << QStringLiteral("\u0665\u0660\u0665\u0660") << 0;
    QTest::newRow("fullwidth digits") << QStringLiteral("\uff15\uff10\uff15\uff10") << 0;
}

void TestSettings::parses_ports()
{
    QFETCH(QString, text);
    QFETCH(int, port);
    QCOMPARE(parse_port(text).value_or(0), port);
}

void TestSettings::reads_the_environment_data()
{
    QTest::addColumn<QStringList>("variables");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");

    QTest::newRow("neither set") << QStringList() << QStringLiteral("127.0.0.1") << 5050;
    QTest::newRow("both set") << QStringList{QStringLiteral("CHAT_SERVER_HOST=chat.example"),
                                             QStringLiteral("CHAT_SERVER_PORT= 6000 ")}
                              << QStringLiteral("chat.example") << 6000;
    QTest::newRow("empty host is used")
        << QStringList{QStringLiteral("CHAT_SERVER_HOST=")} << QString() << 5050;
    QTest::newRow("leading zero shows without it")
        << QStringList{QStringLiteral("CHAT_SERVER_PORT=0808")} << QStringLiteral("127.0.0.1")
        << 808;
}

void TestSettings::reads_the_environment()
{
    QFETCH(QStringList, variables);
    QFETCH(QString, host);
    QFETCH(int, port);

    QProcessEnvironment environment;
    for (const QString& variable : variables)
        environment.insert(variable.section(u'=', 0, 0), variable.section(u'=', 1));
    SERVER_HOST = QStringLiteral("left over");
    SERVER_PORT = 1;
    load_settings(environment);
    QCOMPARE(SERVER_HOST, host);
    QCOMPARE(int(SERVER_PORT), port);
}

void TestSettings::refuses_a_port_that_is_not_a_number_data()
{
    QTest::addColumn<QString>("value");
    QTest::newRow("empty") << QString();
    QTest::newRow("word") << QStringLiteral("fifty");
    QTest::newRow("out of range") << QStringLiteral("70000");
}

void TestSettings::refuses_a_port_that_is_not_a_number()
{
    QFETCH(QString, value);
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("CHAT_SERVER_PORT"), value);
    try {
        load_settings(environment);
        QFAIL("a bad port was accepted");
    } catch (const StartupError& error) {
        const QString message = QString::fromStdString(error.what());
        QVERIFY2(message.contains(QStringLiteral("CHAT_SERVER_PORT")), qPrintable(message));
        QVERIFY2(message.contains(u'"' + value + u'"'), qPrintable(message));
    }
}

void TestSettings::reads_the_tls_switch_data()
{
    QTest::addColumn<QStringList>("variables");
    QTest::addColumn<bool>("tls");

    QTest::newRow("unset") << QStringList() << false;
    QTest::newRow("empty") << QStringList{QStringLiteral("CHAT_SERVER_TLS=")} << false;
    QTest::newRow("off") << QStringList{QStringLiteral("CHAT_SERVER_TLS=off")} << false;
    QTest::newRow("on") << QStringList{QStringLiteral("CHAT_SERVER_TLS=on")} << true;
    QTest::newRow("empty authority file means the system's")
        << QStringList{QStringLiteral("CHAT_SERVER_TLS=on"), QStringLiteral("CHAT_SERVER_TLS_CA=")}
        << true;
}

void TestSettings::reads_the_tls_switch()
{
    QFETCH(QStringList, variables);
    QFETCH(bool, tls);

    QProcessEnvironment environment;
    for (const QString& variable : variables)
        environment.insert(variable.section(u'=', 0, 0), variable.section(u'=', 1));
    SERVER_TLS = !tls;
    SERVER_TLS_CA = QStringLiteral("left over");
    load_settings(environment);
    QCOMPARE(SERVER_TLS, tls);
    QCOMPARE(SERVER_TLS_CA, QString());
}

void TestSettings::refuses_a_bad_tls_setting_data()
{
    QTest::addColumn<QString>("tls");
    QTest::addColumn<QByteArray>("authority"); // written to a file when not null
    QTest::addColumn<QString>("named");

    const QByteArray not_pem = "just text\n";
    QTest::newRow("yes") << QStringLiteral("yes") << QByteArray()
                         << QStringLiteral("CHAT_SERVER_TLS=");
    QTest::newRow("capitals") << QStringLiteral("ON") << QByteArray()
                              << QStringLiteral("CHAT_SERVER_TLS=");
    QTest::newRow("blanks") << QStringLiteral(" on") << QByteArray()
                            << QStringLiteral("CHAT_SERVER_TLS=");
    QTest::newRow("authority without TLS")
        << QStringLiteral("off") << QByteArray("") << QStringLiteral("CHAT_SERVER_TLS_CA");
    QTest::newRow("authority file not PEM")
        << QStringLiteral("on") << not_pem << QStringLiteral("CHAT_SERVER_TLS_CA=");
}

void TestSettings::refuses_a_bad_tls_setting()
{
    QFETCH(QString, tls);
    QFETCH(QByteArray, authority);
    QFETCH(QString, named);

    QProcessEnvironment environment;
    environment.insert(QStringLiteral("CHAT_SERVER_TLS"), tls);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    if (!authority.isNull()) {
        // An empty file stands for one that does not exist.
        const QString path = folder.filePath(QStringLiteral("ca.pem"));
        if (!authority.isEmpty()) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(authority);
        }
        environment.insert(QStringLiteral("CHAT_SERVER_TLS_CA"), path);
    }
    try {
        load_settings(environment);
        QFAIL("a bad TLS setting was accepted");
    } catch (const StartupError& error) {
        const QString message = QString::fromStdString(error.what());
        QVERIFY2(message.contains(named), qPrintable(message));
    }
}

QTEST_APPLESS_MAIN(TestSettings)
#include "test_settings.moc"
