// SPDX-License-Identifier: MIT

#include "common/json_line.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

// Checks the exact bytes written for JSON strings and request lines: ASCII only, one line, fixed
// spacing and lower-case escapes. A table feeds single strings to append_json_string(), while a
// long string sampled across Unicode goes through request_line() and comes back through Qt's own
// JSON parser, so writer and reader are independent of each other. Fixed member lists then pin the
// form of a whole line. The test functions share no state and need no particular order.
class TestJsonLine : public QObject
{
    Q_OBJECT

private slots:
    void escapes_strings_data();
    void escapes_strings();
    void writes_every_character_so_that_it_reads_back();
    void writes_the_request_line_form();
};

void TestJsonLine::escapes_strings_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("written");

    QTest::newRow("empty") << QString() << QByteArray("\"\"");
    QTest::newRow("printable ascii")
        << QStringLiteral("Hi there, ~{x}[1]!") << QByteArray("\"Hi there, ~{x}[1]!\"");
    QTest::newRow("quotation mark")
        << QStringLiteral("say \"hi\"") << QByteArray("\"say \\\"hi\\\"\"");
    QTest::newRow("reverse solidus") << QStringLiteral("a\\b") << QByteArray("\"a\\\\b\"");
    QTest::newRow("solidus stays") << QStringLiteral("a/b</") << QByteArray("\"a/b</\"");
    QTest::newRow("short escapes")
        << QStringLiteral("\b\f\n\r\t") << QByteArray("\"\\b\\f\\n\\r\\t\"");
    // The length 4 is given because the first character is U+0000, which would otherwise end the
    // literal at once.
    QTest::newRow("other controls") << QString::fromLatin1("\x00\x01\x1f\x0b", 4)
                                    << QByteArray("\"\\u0000\\u0001\\u001f\\u000b\"");
    QTest::newRow("delete") << QStringLiteral("\u007f") << QByteArray("\"\\u007f\"");
    QTest::newRow("latin-1") << QStringLiteral("caf\u00e9 \u00a0\u00ff")
                             << QByteArray("\"caf\\u00e9 \\u00a0\\u00ff\"");
    QTest::newRow("above U+07FF") << QStringLiteral("\u20ac\u30c4\uffff")
                                  << QByteArray("\"\\u20ac\\u30c4\\uffff\"");
    // Written as two UTF-16 units: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits 0x3D give d83d
    // and whose lower ten bits 0x200 give de00.
    QTest::newRow("above U+FFFF") << QStringLiteral("\U0001F600")
                                  << QByteArray("\"\\ud83d\\ude00\"");
    QTest::newRow("highest") << QStringLiteral("\U0010FFFF") << QByteArray("\"\\udbff\\udfff\"");
    QTest::newRow("line separator") << QStringLiteral("\u2028") << QByteArray("\"\\u2028\"");
}

void TestJsonLine::escapes_strings()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, written);
    // Text already in the buffer must survive, since the string is appended and does not replace
    // it.
    QByteArray out = "prefix:";
    append_json_string(out, text);
    QCOMPARE(out, "prefix:" + written);
}

void TestJsonLine::writes_every_character_so_that_it_reads_back()
{
    QString text;
    // Below U+0800 no code point is skipped; from there on one in 97 keeps the string short.
    // Surrogates are left out because alone they are no characters.
    for (char32_t c = 0; c < 0x110000; c += (c < 0x800 ? 1 : 97)) {
        if (c < 0xD800 || c > 0xDFFF)
            text.append(QString::fromUcs4(&c, 1));
    }
    const QByteArray line = request_line({{QStringLiteral("text"), text}});
    for (const char byte : line)
        QVERIFY(static_cast<unsigned char>(byte) >= 0x20 || byte == '\n');
    // chopped(1) takes off the closing line feed; an earlier one would split the request for a
    // reader that works by lines.
    QVERIFY(!line.chopped(1).contains('\n'));
    for (const char byte : line)
        QVERIFY(static_cast<unsigned char>(byte) < 0x80);

    const QJsonDocument document = QJsonDocument::fromJson(line);
    QCOMPARE(document.object().value(QStringLiteral("text")).toString(), text);
}

void TestJsonLine::writes_the_request_line_form()
{
    const QByteArray line = request_line({{QStringLiteral("action"), QStringLiteral("fetch")},
                                          {QStringLiteral("username"), QStringLiteral("tolvane")},
                                          {QStringLiteral("password"), QStringLiteral("p\"w")},
                                          {QStringLiteral("peer"), QStringLiteral("mosswren58")}});
    QCOMPARE(line, QByteArray("{\"action\": \"fetch\", \"username\": \"tolvane\", \"password\": "
                              "\"p\\\"w\", \"peer\": \"mosswren58\"}"
                              "\n"));
    QCOMPARE(request_line({}), QByteArray("{}\n"));
}

QTEST_APPLESS_MAIN(TestJsonLine)
#include "test_json_line.moc"
