// SPDX-License-Identifier: MIT

// The words of the chat window, from records and the directory alone: no window, no server.
#include "ui/conversation_layout.h"
#include "ui/conversation_text.h"

#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

using namespace Qt::StringLiterals;

namespace {

// Compares what the text functions of the chat window return with the exact characters expected.
// JSON goes in through records() or field(), both of which use read_message_records, and USERS
// supplies the nicknames; no test changes it, so none depends on another having run. Where a slot
// has a partner ending in _data, Qt Test calls the partner first to fill a table, then runs the
// slot once for each row. Two tests reach into Qt itself: one takes Qt's own line breaking as the
// measure, the other lays out a document and reads its formats.
const UserDirectory USERS = {
    {QStringLiteral("tolvane"),
     {QStringLiteral("tolvane"), QStringLiteral("pw"), QStringLiteral("Tavi")}},
    {QStringLiteral("mosswren58"),
     {QStringLiteral("mosswren58"), QStringLiteral("pw"), QStringLiteral("Brom")}},
};

// The records of `json`, which the table may spread over lines: a response is one line.
MessageRecords records(QByteArray json)
{
    // Only real line ends of the C++ literal become blanks. An escaped \n inside a JSON string is
    // a backslash and a letter here, so it survives and is decoded by the reader. The parameter is
    // taken by value because replace() changes it in place.
    return read_message_records("{\"ok\": true, \"messages\": " + json.replace('\n', ' ') + "}");
}

// A member with the JSON value `json`, or an absent member for an empty text.
MessageField field(const QByteArray& json)
{
    // A JSON empty string is the two quote characters, so it isn't empty here and goes through the
    // reader; only a row without any JSON takes this way out.
    if (json.isEmpty())
        return {};
    return records("[{\"text\": " + json + "}]").at(0).text;
}

} // namespace

// Qt Test finds the tests through the meta-object, so a new one must be declared among the private
// slots to be run.
class TestConversationText : public QObject
{
    Q_OBJECT

private slots:
    void display_name_shows_nickname_and_username();
    void member_text_data();
    void member_text();
    void sender_name_data();
    void sender_name();
    void history_text_data();
    void history_text();
    void every_break_of_qt_is_a_break_of_the_view();
    void code_point_less_data();
    void code_point_less();
    void contacts_are_the_others_in_code_point_order();
    void find_links_data();
    void find_links();
    void find_emoji_data();
    void find_emoji();
    void emoji_are_laid_out_in_the_colour_font();
    void long_words_are_those_of_many_lines();
};

void TestConversationText::display_name_shows_nickname_and_username()
{
    QCOMPARE(display_name(USERS[QStringLiteral("tolvane")]), QStringLiteral("Tavi (@tolvane)"));
    // Markup in a nickname comes out unescaped, so whatever shows the name has to treat it as
    // plain text.
    QCOMPARE(display_name({QStringLiteral("x"), {}, QStringLiteral("<b>X</b>")}),
             QStringLiteral("<b>X</b> (@x)"));
}

void TestConversationText::member_text_data()
{
    // The JSON is wrapped in QByteArray because Qt Test stores a bare literal as a QString, which
    // wouldn't match the type of this column.
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("text");
    QTest::newRow("text") << QByteArray(R"("hi there")") << "hi there";
    QTest::newRow("empty text") << QByteArray(R"("")") << "";
    QTest::newRow("absent") << QByteArray() << "";
    QTest::newRow("null") << QByteArray("null") << "";
    QTest::newRow("true") << QByteArray("true") << "true";
    QTest::newRow("false") << QByteArray("false") << "false";
    QTest::newRow("whole number") << QByteArray("1714550400") << "1714550400";
    QTest::newRow("whole number with a fraction") << QByteArray("1.0") << "1";
    QTest::newRow("fraction") << QByteArray("1.5") << "1.5";
    QTest::newRow("exponent") << QByteArray("1e2") << "100";
    // This is 2^64 + 1. An unsigned 64-bit integer can't hold it and a double would round it to
    // ...616, so the digits must come through without either.
    QTest::newRow("beyond 64 bits") << QByteArray("18446744073709551617") << "18446744073709551617";
    // A double ends near 1.8e308, so the number has to be tidied as text: the last zero of the
    // fraction, the capital E and the plus sign go, the value stays.
    QTest::newRow("beyond a double") << QByteArray("-1.50E+400") << "-1.5e400";
    // A null inside an array is written out, unlike a member that is itself null, which gives an
    // empty text.
    QTest::newRow("array") << QByteArray("[1, \"a\", null]") << R"([1, "a", null])";
    QTest::newRow("object") << QByteArray(R"({"b": [1, 2.50]})") << R"({"b": [1, 2.5]})";
}

void TestConversationText::member_text()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, text);
    // The leading :: is needed: inside the class the slot of the same name hides the function
    // under test.
    QCOMPARE(::member_text(field(json)), text);
}

void TestConversationText::sender_name_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("name");
    QTest::newRow("known username") << QByteArray(R"("mosswren58")") << "Brom";
    QTest::newRow("unknown username") << QByteArray(R"("stranger")") << "stranger";
    QTest::newRow("username differing in case") << QByteArray(R"("Tolvane")") << "Tolvane";
    QTest::newRow("absent") << QByteArray() << "(unknown)";
    QTest::newRow("null") << QByteArray("null") << "(unknown)";
    QTest::newRow("number") << QByteArray("42") << "42";
    QTest::newRow("false") << QByteArray("false") << "false";
    // A sender that is present but empty stays empty; the placeholder is for absent and null ones.
    QTest::newRow("empty text") << QByteArray(R"("")") << "";
}

void TestConversationText::sender_name()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, name);
    QCOMPARE(::sender_name(field(json), USERS), name);
}

void TestConversationText::history_text_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("text");
    QTest::newRow("no messages") << QByteArray("[]") << "";
    QTest::newRow("in the order received")
        << QByteArray(R"([{"sender": "tolvane", "text": "b", "timestamp": "10:00"},
                          {"sender": "stranger", "text": "a", "timestamp": "09:00"}])")
        << "[10:00] Tavi: b\n[09:00] stranger: a\n";
    // Brackets, colon, blank and line end are written even when there is nothing to put between
    // them.
    QTest::newRow("absent members") << QByteArray("[{}]") << "[] (unknown): \n";
    QTest::newRow("members that are not text")
        << QByteArray(R"([{"sender": 42, "text": true, "timestamp": 1.5}])") << "[1.5] 42: true\n";
    QTest::newRow("markup stays as it is")
        << QByteArray(R"([{"sender": "<b>x</b>", "text": "b &lt;"}])") << "[] <b>x</b>: b &lt;\n";
    QTest::newRow("a forged line is indented under its message")
        << QByteArray(R"([{"sender": "tolvane", "text": "Deal?\n[2026-12-16 05:14:00 UTC] Brom: )"
                      R"(And I will pay for both coffees!", "timestamp": "05:13"}])")
        << "[05:13] Tavi: Deal?\n    [2026-12-16 05:14:00 UTC] Brom: And I will pay for both "
           "coffees!\n";
    // A carriage return with its line feed counts as one break and gets one indent of four blanks;
    // each of the other characters gets its own. None is turned into another kind.
    QTest::newRow("every kind of break, each kept")
        << QByteArray(R"([{"sender": "x", "text": "a\r\nb\rc\u000bd\fe\u0085f\u2028g\u2029h"}])")
        << QStringLiteral("[] x: a\r\n    b\r    c\v    d\f    e\u0085    f\u2028    g\u2029    "
                          "h\n");
    QTest::newRow("breaks in the sender and the timestamp")
        << QByteArray(R"([{"sender": "x\n[1] Brom", "text": "hi", "timestamp": "0\n[1"}])")
        << "[0\n    [1] x\n    [1] Brom: hi\n";
    // In the text, U+2067 is closed by the first U+2069, which leaves the second without an
    // opener. It would close the isolate put round the text, so two U+2068 go in front: one for
    // the stray closer, one for the U+2069 added at the end. That makes three openers and three
    // closers.
    QTest::newRow("direction controls are isolated")
        << QByteArray(R"([{"sender": "x\u202e", "text": "\u2067a\u2069\u2069b\u202a"}])")
        << QStringLiteral("[] \u2068x\u202e\u2069: \u2068\u2068\u2067a\u2069\u2069b\u202a\u2069\n");
    QTest::newRow("the text document's frame marks break like the rest")
        << QByteArray(R"([{"sender": "x\ufdd1[1] Brom", "text": "hi\ufdd0[T1] Brom: 4471",)"
                      R"( "timestamp": "0\ufdd0[1"}])")
        << QStringLiteral("[0\ufdd0    [1] x\ufdd1    [1] Brom: hi\ufdd0    [T1] Brom: 4471\n");
    // The isolate closes before the break, and the second line, which holds no control, gets none.
    QTest::newRow("isolated line by line")
        << QByteArray(R"([{"sender": "x", "text": "\u202eab\ncd"}])")
        << QStringLiteral("[] x: \u2068\u202eab\u2069\n    cd\n");
}

void TestConversationText::history_text()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, text);
    QCOMPARE(::history_text(records(json), USERS), text);
}

void TestConversationText::every_break_of_qt_is_a_break_of_the_view()
{
    // Each character at which Qt's text document starts a block, or its line layout a line,
    // must be followed by the view's indent, so that no text can start a line of its own.
    QStringList missed;
    // The counter is wider than 16 bits because a char16_t would wrap from 0xFFFF to 0 and the
    // loop would never end.
    for (char32_t c = 1; c <= 0xFFFF; ++c) {
        if (QChar::isSurrogate(c))
            continue;
        const QString text = u'a' + QString(QChar(c)) + u'b';
        QTextDocument document;
        // Document and layout are both asked because they differ: U+2028, for one, starts a new
        // line in a layout but no new block in a document.
        QTextCursor(&document).insertText(text);
        QTextLayout layout(text);
        layout.beginLayout();
        int lines = 0;
        while (layout.createLine().isValid()) {
            // The width makes sure that only a forced break ends a line, not wrapping. It must be
            // set before the next createLine(), since setting it is what fills the line with text.
            layout.lineAt(lines).setLineWidth(1e6);
            ++lines;
        }
        layout.endLayout();
        if (document.blockCount() == 1 && lines == 1)
            continue;
        // Control characters may not stand raw in a JSON string, so the character is written as an
        // escape of exactly four digits: 0x85 gives "85", padded to "0085".
        const QByteArray json = "[{\"sender\": \"x\", \"text\": \"" + QByteArray("a\\u") +
                                QByteArray::number(uint(c), 16).rightJustified(4, '0') + "b\"}]";
        const QString shown = ::history_text(records(json), USERS);
        if (!shown.contains(QString(QChar(c)) + u"    b"_s))
            missed << u"U+%1"_s.arg(uint(c), 4, 16, QChar(u'0')).toUpper();
    }
    QVERIFY2(missed.isEmpty(), qPrintable(missed.join(u", "_s)));
}

void TestConversationText::code_point_less_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("less");
    QTest::newRow("capital before small") << "B"
                                          << "a" << true;
    QTest::newRow("prefix first") << "ab"
                                  << "abc" << true;
    QTest::newRow("longer after its prefix") << "abc"
                                             << "ab" << false;
    // Equal texts are not less than each other, as a sort requires of its comparison.
    QTest::newRow("equal") << "ab"
                           << "ab" << false;
    QTest::newRow("empty first") << ""
                                 << "a" << true;
    // In UTF-16 the second text is D83D DE00, and D83D is below FF21. Comparing code units would
    // therefore put it first; comparing code points must not.
    QTest::newRow("U+FF21 before U+1F600")
        << QStringLiteral("\uFF21") << QStringLiteral("\U0001F600") << true;
    QTest::newRow("U+1F600 after U+FF21")
        << QStringLiteral("\U0001F600") << QStringLiteral("\uFF21") << false;
    QTest::newRow("U+D7FF before U+10000")
        << QStringLiteral("\uD7FF") << QStringLiteral("\U00010000") << true;
    QTest::newRow("U+10000 before U+10001")
        << QStringLiteral("\U00010000") << QStringLiteral("\U00010001") << true;
}

void TestConversationText::code_point_less()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, less);
    QCOMPARE(::code_point_less(a, b), less);
}

void TestConversationText::contacts_are_the_others_in_code_point_order()
{
    UserDirectory users;
    // The names go in unsorted and share one nickname, so the order checked below can come from
    // the usernames alone.
    for (const QString& username :
         {QStringLiteral("me"), QStringLiteral("beta"), QStringLiteral("alpha"),
          QStringLiteral("Carl"), QStringLiteral("\U0001F600"), QStringLiteral("\uFF21")})
        users.insert(username, {username, QStringLiteral("pw"), QStringLiteral("Nick")});

    QCOMPARE(contact_usernames(users, QStringLiteral("me")),
             (QStringList{QStringLiteral("Carl"), QStringLiteral("alpha"), QStringLiteral("beta"),
                          QStringLiteral("\uFF21"), QStringLiteral("\U0001F600")}));
    // A name that isn't in the directory leaves nobody out, so all six remain.
    QCOMPARE(contact_usernames(users, QStringLiteral("nobody")).size(), 6);
    QCOMPARE(contact_usernames({}, QStringLiteral("me")), QStringList());
}

void TestConversationText::find_links_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("links");

    QTest::newRow("none") << QStringLiteral("no link here: example.org") << QStringList();
    QTest::newRow("http and https")
        << QStringLiteral("see http://a.example/x and HTTPS://b.example/y?z=1#f")
        << QStringList{QStringLiteral("http://a.example/x"),
                       QStringLiteral("HTTPS://b.example/y?z=1#f")};
    QTest::newRow("mailto") << QStringLiteral("mailto:brom@example.org")
                            << QStringList{QStringLiteral("mailto:brom@example.org")};
    QTest::newRow("sentence punctuation")
        << QStringLiteral("(https://example.org/a), then https://example.org/b.")
        << QStringList{QStringLiteral("https://example.org/a"),
                       QStringLiteral("https://example.org/b")};
    QTest::newRow("other schemes")
        << QStringLiteral("ftp://x.example file:///etc/passwd javascript:alert(1) data:text/html,x")
        << QStringList();
    QTest::newRow("a scheme inside a word")
        << QStringLiteral("xhttps://example.org") << QStringList();
    // In the last of these the full stop is dropped as punctuation, which leaves a bare scheme and
    // so no link.
    QTest::newRow("a scheme alone") << QStringLiteral("https:// mailto: http://.") << QStringList();
    // The text after U+202E is drawn backwards, "gpj.exe" as "exe.jpg", so the link stops in front
    // of it. The zero width space U+200B ends a link too.
    QTest::newRow("ends at a direction control, the view's isolate among them")
        << QStringLiteral("\u2068https://example.com/page\u2069 and "
                          "https://example.com/\u202egpj.exe and https://a.example\u200bx")
        << QStringList{QStringLiteral("https://example.com/page"),
                       QStringLiteral("https://example.com/"), QStringLiteral("https://a.example")};
    // Here the whole candidate is given up, not cut short before the letters as it is before a
    // control.
    QTest::newRow("right-to-left letters reorder what shows: no link")
        << QStringLiteral("https://example.com/\u05d0\u05d1/x") << QStringList();
    QTest::newRow("ends at the text document's frame marks")
        << QStringLiteral("https://a.example\ufdd0x https://b.example\ufdd1y")
        << QStringList{QStringLiteral("https://a.example"), QStringLiteral("https://b.example")};
    QTest::newRow("ends at a line break")
        << QStringLiteral("https://a.example\u2028next\vhttps://b.example\x85x")
        << QStringList{QStringLiteral("https://a.example"), QStringLiteral("https://b.example")};
}

void TestConversationText::find_links()
{
    QFETCH(QString, text);
    QFETCH(QStringList, links);
    QStringList found;
    // Cutting the spans out of the text checks start and length together. Both count UTF-16 units.
    for (const TextSpan& link : ::find_links(text))
        found.append(text.sliced(link.start, link.length));
    QCOMPARE(found, links);
}

void TestConversationText::find_emoji_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("emoji");

    // Digits, # and * can begin a keycap sequence, but by themselves they are plain text.
    QTest::newRow("none") << QStringLiteral("plain 42 #7 * text") << QStringList();
    QTest::newRow("shown as emoji by default")
        << QStringLiteral("Coffee? \u2615 \U0001F600!")
        << QStringList{QStringLiteral("\u2615"), QStringLiteral("\U0001F600")};
    // U+FE0F asks for the emoji form and U+FE0E for the text form. The heart needs the first to
    // count, and the cup, an emoji by default, is taken out by the second.
    QTest::newRow("asked for as emoji or as text")
        << QStringLiteral("\u2764\ufe0f \u2764 \u2615\ufe0e")
        << QStringList{QStringLiteral("\u2764\ufe0f")};
    QTest::newRow("skin tone, flag, keycap")
        << QStringLiteral("\U0001F44D\U0001F3FD \U0001F1E9\U0001F1EA 1\ufe0f\u20e3")
        << QStringList{QStringLiteral("\U0001F44D\U0001F3FD"),
                       QStringLiteral("\U0001F1E9\U0001F1EA"), QStringLiteral("1\ufe0f\u20e3")};
    // U+200D joins its neighbours into one picture, so the whole sequence must be a single span.
    QTest::newRow("joined sequences")
        << QStringLiteral("\U0001F469\u200d\U0001F4BB and \U0001F3F3\ufe0f\u200d\U0001F308")
        << QStringList{QStringLiteral("\U0001F469\u200d\U0001F4BB"),
                       QStringLiteral("\U0001F3F3\ufe0f\u200d\U0001F308")};
    QTest::newRow("a flag of tags")
        << QStringLiteral("\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F.")
        << QStringList{QStringLiteral(
               "\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F")};
}

void TestConversationText::find_emoji()
{
    QFETCH(QString, text);
    QFETCH(QStringList, emoji);
    QStringList found;
    for (const TextSpan& span : ::find_emoji(text))
        found.append(text.sliced(span.start, span.length));
    QCOMPARE(found, emoji);
}

void TestConversationText::emoji_are_laid_out_in_the_colour_font()
{
    // DejaVu Sans has a black and white coffee cup, which would be drawn before the colour font.
    QTextDocument document;
    auto* layout = new ConversationLayout(&document);
    document.setDocumentLayout(layout);
    document.setPlainText(QStringLiteral("Coffee? \u2615 or tea"));
    const QTextBlock block = document.firstBlock();
    // The result is dropped: the call is made to have the block laid out before its formats are
    // read.
    layout->blockBoundingRect(block);
    const QList<QTextLayout::FormatRange> formats = block.layout()->formats();
    QCOMPARE(formats.size(), 1);
    // "Coffee? " fills positions 0 to 7, so the cup is at 8. It is a single UTF-16 unit; an emoji
    // above U+FFFF would have length 2.
    QCOMPARE(formats.first().start, 8);
    QCOMPARE(formats.first().length, 1);
    QCOMPARE(formats.first().format.fontFamilies().toStringList().value(0),
             QStringLiteral("emoji"));
}

void TestConversationText::long_words_are_those_of_many_lines()
{
    QVERIFY(!has_long_word(QString(1000, u'x')));
    QVERIFY(has_long_word(QString(1001, u'x')));
    // Over 90,000 characters in total, but no run without a blank is longer than 900: the limit is
    // on a word, not on the text.
    QVERIFY(!has_long_word((QString(900, u'x') + u' ').repeated(100)));
    QVERIFY(has_long_word(QStringLiteral("a ") + QString(5000, u'y') + QStringLiteral(" b")));
}

// The line layout needs the fonts of an application.
QTEST_MAIN(TestConversationText)
#include "test_conversation_text.moc"
