// SPDX-License-Identifier: MIT

#include "common/json_reader.h"
#include "common/utf8.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

#include <cmath>

// Holds the JSON reader to the grammar and pins what it makes of strings, numbers, nesting and
// containers. The _data functions fill tables whose rows the function of the same name fetches one
// at a time. read_json() and canonical_json() run over the same table of valid and invalid texts
// and the same depth limit, so a change that makes one of them accept more than the other shows
// up. A refused text comes back as an empty optional, which the tests check before they look
// inside.
class TestJsonReader : public QObject
{
    Q_OBJECT

private slots:
    void takes_exactly_the_grammar_data();
    void takes_exactly_the_grammar();
    void keeps_every_character_data();
    void keeps_every_character();
    void reads_numbers_data();
    void reads_numbers();
    void writes_canonical_text_data();
    void writes_canonical_text();
    void bounds_nesting();
    void gives_members_and_elements_as_text();
    void decodes_utf8_keeping_a_leading_feff();
};

void TestJsonReader::takes_exactly_the_grammar_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");

    // The text is a QByteArray, and one made from a plain literal ends at the first NUL byte; a
    // row that contains a NUL has to pass its length itself.
    const auto row = [](const char* name, QByteArray text, bool valid) {
        QTest::newRow(name) << text << valid;
    };
    row("object", R"({"a": [1, -2.5e+3, "x", true, false, null, {}]})", true);
    row("scalar", "17", true);
    row("blanks the grammar names", " \t\r\n[ 1 , 2 ]\n\t ", true);
    row("escapes", R"(["\" \\ \/ \b \f \n \r \t \u00e9 \uD83D\uDE00"])", true);
    row("raw U+007F and non-ASCII", "[\"\x7f\xc3\xa9\xf0\x9f\x98\x80\"]", true);
    row("exponent forms", "[1E5, 1e-5, 1e+5, 0e0, -0.0]", true);
    // Validity is a matter of grammar alone: a number that no double can hold is still JSON and
    // must not be refused.
    row("beyond a double", "[1e400, -1e400, 1e-400, 18446744073709551617]", true);

    row("empty", "", false);
    row("only blanks", " \n", false);
    row(".5", "[.5]", false);
    row("1.", "[1.]", false);
    row("-.5e1", "[-.5e1]", false);
    row("leading zero", "[01]", false);
    row("negative leading zero", "[-01]", false);
    row("plus sign", "[+1]", false);
    row("lone minus", "[-]", false);
    row("exponent without digits", "[1e]", false);
    row("NaN", "[NaN]", false);
    row("Infinity", "[Infinity]", false);
    row("hexadecimal", "[0x10]", false);
    row("raw tab", "[\"a\tb\"]", false);
    // Seven bytes: bracket, quote, a, NUL, b, quote, bracket. Without the length the text would
    // stop after the a and be refused for the wrong reason.
    row("raw U+0000", QByteArray("[\"a\0b\"]", 7), false);
    row("raw U+001F", "[\"\x1f\"]", false);
    row("unknown escape", R"(["p\ing"])", false);
    row("escaped single quote", R"(["\'"])", false);
    row("short unicode escape", R"(["\u12"])", false);
    // Guards against reading the four digits with a general number parser, which might take the
    // sign as part of the number.
    row("unicode escape with a sign", R"(["\u+123"])", false);
    row("lone high surrogate", R"(["\ud800"])", false);
    row("high surrogate then text", R"(["\ud800x"])", false);
    row("lone low surrogate", R"(["\udc00"])", false);
    row("two high surrogates", R"(["\ud800\ud800"])", false);
    row("unterminated string", "[\"a]", false);
    row("single quotes", "['a']", false);
    row("trailing comma in array", "[1,]", false);
    row("trailing comma in object", R"({"a": 1,})", false);
    row("missing comma", "[1 2]", false);
    row("missing colon", R"({"a" 1})", false);
    row("key not a string", "{a: 1}", false);
    row("two values", "1 2", false);
    row("garbage after", "{} x", false);
    row("form feed as a blank", "[\f1]", false);
    // The literal is split because a hexadecimal escape takes in as many hex digits as follow:
    // \xa0 directly before the 1 would be read as \xa01.
    row("no-break space as a blank",
        "[\xc2\xa0"
        "1]",
        false);
    row("byte order mark first", "\xef\xbb\xbf[1]", false);
    row("literal cut short", "[tru]", false);
    row("literal in capitals", "[True]", false);
    row("invalid UTF-8", "[\"\xff\"]", false);
    // The bytes ED A0 80 are what U+D800 would be in UTF-8, which does not allow surrogates.
    row("encoded surrogate", "[\"\xed\xa0\x80\"]", false);
}

void TestJsonReader::takes_exactly_the_grammar()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    QCOMPARE(read_json(text).has_value(), valid);
    QCOMPARE(canonical_json(text).has_value(), valid);
}

void TestJsonReader::keeps_every_character_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("string");

    // UTF-8 decoders often drop a leading U+FEFF as a byte order mark. Inside a JSON string it is
    // an ordinary character, so it has to stay wherever it stands and however it is written.
    QTest::newRow("leading U+FEFF") << QByteArray("\"\xef\xbb\xbftolvane\"") << u"\ufefftolvane"_qs;
    QTest::newRow("two of them") << QByteArray("\"\xef\xbb\xbf\xef\xbb\xbf\"")
                                 << u"\ufeff\ufeff"_qs;
    QTest::newRow("escaped U+FEFF") << QByteArray(R"("\ufeffx")") << u"\ufeffx"_qs;
    QTest::newRow("U+FEFF after an escape") << QByteArray("\"\\n\xef\xbb\xbf\"") << u"\n\ufeff"_qs;
    // The view is given its length of 3, since the U+0000 in the middle would otherwise end the
    // text after the a.
    QTest::newRow("U+0000") << QByteArray(R"("a\u0000b")") << QStringView(u"a\0b", 3).toString();
    QTest::newRow("surrogate pair") << QByteArray(R"("\ud83d\ude00")") << u"\U0001F600"_qs;
    QTest::newRow("raw emoji") << QByteArray("\"\xf0\x9f\x98\x80\"") << u"\U0001F600"_qs;
}

void TestJsonReader::keeps_every_character()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, string);
    const std::optional<QJsonValue> value = read_json(text);
    QVERIFY(value);
    QCOMPARE(value->toString(), string);
}

void TestJsonReader::reads_numbers_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("whole");
    QTest::addColumn<double>("value");

    QTest::newRow("whole") << QByteArray("-42") << true << -42.0;
    // 2^63 - 1 has no exact double and rounds to 2^63, so the double alone would lose the last
    // digit; toInteger() has to give it back exactly.
    QTest::newRow("largest 64-bit") << QByteArray("9223372036854775807") << true << 0x1p63;
    QTest::newRow("with a fraction") << QByteArray("1.0") << false << 1.0;
    QTest::newRow("with an exponent") << QByteArray("1e2") << false << 100.0;
    QTest::newRow("beyond 64 bits") << QByteArray("18446744073709551617") << false << 0x1p64;
    QTest::newRow("beyond a double") << QByteArray("1e400") << false << qInf();
    // A value too small for a double becomes the smallest negative one, not zero, so that it stays
    // distinguishable from a real 0.
    QTest::newRow("below a double")
        << QByteArray("-1e-400") << false << -std::numeric_limits<double>::denorm_min();
    QTest::newRow("zero with a large exponent") << QByteArray("0e400") << false << 0.0;
}

void TestJsonReader::reads_numbers()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, whole);
    QFETCH(double, value);
    const std::optional<QJsonValue> number = read_json(text);
    QVERIFY(number && number->isDouble());
    // Only whole rows are compared as integers: for a text such as "1.0" toLongLong() fails and
    // gives 0, which says nothing about the number read.
    if (whole)
        QCOMPARE(number->toInteger(), text.toLongLong());
    QCOMPARE(number->toDouble(), value);
}

void TestJsonReader::writes_canonical_text_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("canonical");

    QTest::newRow("1.0") << QByteArray("1.0") << QByteArray("1");
    QTest::newRow("1e2") << QByteArray("1e2") << QByteArray("100");
    // Zero has one form: the sign, the fraction digits and the exponent all go.
    QTest::newRow("-0") << QByteArray("-0.00e-7") << QByteArray("0");
    QTest::newRow("fraction") << QByteArray("0.50") << QByteArray("0.5");
    QTest::newRow("fraction by exponent") << QByteArray("123E-2") << QByteArray("1.23");
    QTest::newRow("small") << QByteArray("0.000001") << QByteArray("0.000001");
    // Plain digits reach down to 0.000001; one place further, the exponent form takes over.
    QTest::newRow("smaller") << QByteArray("1e-7") << QByteArray("1e-7");
    QTest::newRow("21 digits") << QByteArray("1e20") << QByteArray("100000000000000000000");
    // -10e20 is -1e21. With 22 digits it gets an exponent, while the 21 digits of 1e20 above are
    // still written out.
    QTest::newRow("22 digits") << QByteArray("-10e20") << QByteArray("-1e21");
    QTest::newRow("2^64 + 1") << QByteArray("18446744073709551617")
                              << QByteArray("18446744073709551617");
    QTest::newRow("beyond a double") << QByteArray("0.15e401") << QByteArray("1.5e400");
    // The digits must be worked on as text: a trip through double would turn this number into 1.
    QTest::newRow("many digits") << QByteArray("1.00000000000000000000000000001")
                                 << QByteArray("1.00000000000000000000000000001");
    QTest::newRow("string") << QByteArray("\"caf\xc3\xa9\\/\"") << QByteArray(R"("caf\u00e9/")");
    QTest::newRow("literals") << QByteArray("[ true,false , null ]")
                              << QByteArray("[true, false, null]");
    // Of the two members named b the later one wins, and its 2e0 becomes 2; a then comes first
    // although it was written second.
    QTest::newRow("object sorted, last member counts")
        << QByteArray(R"({"b": 1, "a": [1.0, {}], "b": 2e0})")
        << QByteArray(R"({"a": [1, {}], "b": 2})");
}

void TestJsonReader::writes_canonical_text()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, canonical);
    // The fallback makes a refused text fail the comparison with a readable message.
    QCOMPARE(canonical_json(text).value_or("(not JSON)"), canonical);
}

void TestJsonReader::bounds_nesting()
{
    // Gives depth opening brackets followed by as many closing ones, so nested(2) is [[]].
    const auto nested = [](int depth) {
        return QByteArray(depth, '[') + QByteArray(depth, ']');
    };
    QVERIFY(read_json(nested(1024)));
    QVERIFY(!read_json(nested(1025)));
    QVERIFY(canonical_json(nested(1024)));
    QVERIFY(!canonical_json(nested(1025)));
    // The point is that the call returns at all: a reader that recursed once per bracket without a
    // bound could run out of stack here.
    QVERIFY(!read_json(QByteArray(1'000'000, '[')));
}

void TestJsonReader::gives_members_and_elements_as_text()
{
    // Members keep the order of the text and duplicates are not merged, so both a members are
    // listed. Keys come back decoded, values as their JSON text without the blanks around them.
    const std::optional<QList<JsonMember>> members =
        read_json_members(R"( {"a" : [1, 2] , "\u00e9": "x", "a": null} )");
    QVERIFY(members);
    QCOMPARE(members->size(), 3);
    QCOMPARE(members->at(0).key, u"a"_qs);
    QCOMPARE(members->at(0).value, "[1, 2]");
    QCOMPARE(members->at(1).key, u"\u00e9"_qs);
    QCOMPARE(members->at(1).value, R"("x")");
    QCOMPARE(members->at(2).value, "null");
    QVERIFY(!read_json_members("[1]"));
    // One malformed value makes the whole object fail; there is no partial list.
    QVERIFY(!read_json_members(R"({"a": .5})"));

    const std::optional<QList<QByteArrayView>> elements = read_json_elements("[{}, \"]\", 3]");
    QVERIFY(elements);
    QCOMPARE(elements->size(), 3);
    // The bracket inside the string must not be taken for the end of the array.
    QCOMPARE(elements->at(1), "\"]\"");
    QVERIFY(!read_json_elements("{}"));
}

void TestJsonReader::decodes_utf8_keeping_a_leading_feff()
{
    QCOMPARE(decode_utf8("\xef\xbb\xbf\xef\xbb\xbfx"), u"\ufeff\ufeffx"_qs);
    QCOMPARE(decode_utf8("caf\xc3\xa9"), u"caf\u00e9"_qs);
    QCOMPARE(decode_utf8(""), QString());
}

QTEST_APPLESS_MAIN(TestJsonReader)
#include "test_json_reader.moc"
