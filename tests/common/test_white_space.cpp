// SPDX-License-Identifier: MIT

#include "common/white_space.h"

#include <QTest>

// Checks which characters count as white space and that trimming takes exactly these off both
// ends, leaving inner ones alone. Each case goes through trimmed() on UTF-16 and, by way of
// utf8_trimmed(), through trimmed_utf8() on UTF-8, so the two have to agree. One shared list gives
// the characters to trim; a second set, made mostly of their direct neighbours, gives those to
// keep.
class TestWhiteSpace : public QObject
{
    Q_OBJECT

private slots:
    void trims_every_white_space_character_data();
    void trims_every_white_space_character();
    void keeps_characters_that_only_look_blank_data();
    void keeps_characters_that_only_look_blank();
    void keeps_inner_white_space();
    void trims_runs_of_mixed_white_space();
};

namespace {

// These characters lie below U+10000, so each is a single UTF-16 unit; the test that reads only
// blank.at(0) depends on that.
const QList<char32_t> white_space_characters = [] {
    QList<char32_t> list;
    for (char32_t c = 0x09; c <= 0x0D; ++c)
        list << c;
    for (char32_t c = 0x1C; c <= 0x20; ++c)
        list << c;
    list << 0x85 << 0xA0 << 0x1680;
    for (char32_t c = 0x2000; c <= 0x200A; ++c)
        list << c;
    list << 0x2028 << 0x2029 << 0x202F << 0x205F << 0x3000;
    return list;
}();

QString character(char32_t c)
{
    // Not QString::fromUcs4(), which would drop U+FEFF as a byte order mark.
    QString text;
    // Gives one unit, or two for a character above U+FFFF such as U+1F600.
    for (const char16_t unit : QChar::fromUcs4(c))
        text.append(QChar(unit));
    return text;
}

// Compared as bytes: decoding would drop a leading U+FEFF as a byte order mark.
QByteArray utf8_trimmed(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    // The copy is needed because the trimmed result is a view, and the local bytes end with this
    // function.
    return trimmed_utf8(bytes).toByteArray();
}

} // namespace

void TestWhiteSpace::trims_every_white_space_character_data()
{
    QTest::addColumn<QString>("blank");
    for (const char32_t c : white_space_characters)
        QTest::addRow("U+%04X", unsigned(c)) << character(c);
}

void TestWhiteSpace::trims_every_white_space_character()
{
    QFETCH(QString, blank);
    QVERIFY(is_white_space(blank.at(0).unicode()));
    // Two in front and one behind: trimming that stops after one character would leave a blank.
    const QString padded = blank + blank + QStringLiteral("hi") + blank;
    QCOMPARE(trimmed(padded), QStringLiteral("hi"));
    QCOMPARE(utf8_trimmed(padded), QByteArray("hi"));
    // With nothing but white space, trimming from both ends must stop at an empty text.
    QCOMPARE(trimmed(blank), QString());
    QCOMPARE(utf8_trimmed(blank), QByteArray());
}

void TestWhiteSpace::keeps_characters_that_only_look_blank_data()
{
    QTest::addColumn<QString>("kept");
    // Neighbours of the white-space ranges, and characters that render as nothing.
    for (const char32_t c :
         {0x08,   0x0E,   0x1B,   0x21,   0x84,   0x86,   0x9F,   0xA1,   0x1681, 0x1FFF, 0x200B,
          0x2027, 0x202A, 0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0x1F600})
        QTest::addRow("U+%04X", unsigned(c)) << character(c);
}

void TestWhiteSpace::keeps_characters_that_only_look_blank()
{
    QFETCH(QString, kept);
    // The spaces beside the x show an error clearly: once the outer character is wrongly trimmed,
    // they go too.
    const QString padded = kept + QStringLiteral(" x ") + kept;
    QCOMPARE(trimmed(padded), padded);
    QCOMPARE(utf8_trimmed(padded), padded.toUtf8());
}

void TestWhiteSpace::keeps_inner_white_space()
{
    const QString text = QStringLiteral(" \u3000a \t\u00a0b\n ");
    QCOMPARE(trimmed(text), QStringLiteral("a \t\u00a0b"));
    QCOMPARE(utf8_trimmed(text), QStringLiteral("a \t\u00a0b").toUtf8());
}

void TestWhiteSpace::trims_runs_of_mixed_white_space()
{
    // In UTF-8 these blanks take one, two or three bytes, so trimming from the end has to find
    // where each character starts.
    const QString text = QStringLiteral("\u2029\r\n\u0085\u00a0{}\u205f\u1680\r");
    QCOMPARE(trimmed(text), QStringLiteral("{}"));
    QCOMPARE(utf8_trimmed(text), QByteArray("{}"));
}

QTEST_APPLESS_MAIN(TestWhiteSpace)
#include "test_white_space.moc"
