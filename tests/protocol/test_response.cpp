// SPDX-License-Identifier: MIT

#include "common/json_reader.h"
#include "protocol/chat_client_error.h"
#include "protocol/fetch_response.h"
#include "protocol/message_record.h"
#include "protocol/response.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

// Feeds raw reply bytes to the response readers and compares what comes out with spelled-out
// results or with another reader. The first tests cover parse_response and the verdict on ok, the
// next ones the records and their members, and the last one holds parse_fetch_response to
// read_message_records, reply by reply. Qt Test calls a slot ending in _data first and then runs
// its partner once per row. A refusal arrives as a ChatClientError whose text is part of the
// expected result. The tests share no state, so rows can be added or moved freely.
class TestResponse : public QObject
{
    Q_OBJECT

private slots:
    void reads_the_response_line_data();
    void reads_the_response_line();
    void judges_ok_data();
    void judges_ok();
    void reads_message_records_data();
    void reads_message_records();
    void keeps_members_that_are_not_text();
    void keeps_every_character();
    void fast_reader_agrees_data();
    void fast_reader_agrees();
};

namespace {

// What parse_response made of the bytes: the object in compact JSON, or "error: <text>".
QString outcome(const QByteArray& received)
{
    // Success and refusal share one text, so a row needs a single expected column. QJsonObject
    // keeps its keys sorted, which is why a reply with "ok" before "n" is expected as
    // {"n":1,"ok":true}.
    try {
        return QString::fromUtf8(
            QJsonDocument(parse_response(received)).toJson(QJsonDocument::Compact));
    } catch (const ChatClientError& error) {
        return QStringLiteral("error: ") + error.text();
    }
}

} // namespace

void TestResponse::reads_the_response_line_data()
{
    // Values must follow in column order and in exactly the column's type. A bare literal would go
    // in as a QString, hence the QByteArray around each input.
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<QString>("expected");

    const QString empty = QStringLiteral("error: The chat server returned an empty response.");
    const QString invalid = QStringLiteral("error: The chat server returned invalid JSON.");

    QTest::newRow("line") << QByteArray("{\"ok\": true}\n") << QStringLiteral("{\"ok\":true}");
    QTest::newRow("no line feed") << QByteArray("{\"ok\": 1}") << QStringLiteral("{\"ok\":1}");
    QTest::newRow("crlf") << QByteArray("{\"ok\": true}\r\n") << QStringLiteral("{\"ok\":true}");
    // Only the bytes before the first line feed count, so the refusal on the second line has no
    // effect.
    QTest::newRow("two lines, first counts")
        << QByteArray("{\"ok\": true, \"n\": 1}\n{\"ok\": false}\n")
        << QStringLiteral("{\"n\":1,\"ok\":true}");
    // 0xff and 0xfe can't occur in UTF-8, so this passes only if the line is cut off before its
    // encoding is judged.
    QTest::newRow("garbage after the line feed")
        << QByteArray("{\"ok\": true}\n\xff\xfe") << QStringLiteral("{\"ok\":true}");
    // U+3000 and U+00A0 stand before the object, U+0085 and U+2029 after it. JSON itself knows
    // none of them as blanks, so they have to be stripped before parsing. Inside the object the
    // JSON rules hold, as the form feed row below shows.
    QTest::newRow("unicode blanks around")
        << QByteArray("\xe3\x80\x80\xc2\xa0{\"ok\": true}\xc2\x85\xe2\x80\xa9\n")
        << QStringLiteral("{\"ok\":true}");
    QTest::newRow("non-ascii text") << QByteArray("{\"ok\": \"caf\xc3\xa9 \xf0\x9f\x98\x80\"}")
                                    << QStringLiteral("{\"ok\":\"caf\u00e9 \U0001F600\"}");

    QTest::newRow("nothing") << QByteArray() << empty;
    // The first line is empty, and the good object on the second line must not be used in its
    // place.
    QTest::newRow("only a line feed") << QByteArray("\n{\"ok\": true}\n") << empty;
    QTest::newRow("only blanks") << QByteArray(" \t\r\n") << empty;
    QTest::newRow("not json") << QByteArray("OK\n") << invalid;
    QTest::newRow("truncated json") << QByteArray("{\"ok\": tr") << invalid;
    QTest::newRow("trailing garbage") << QByteArray("{\"ok\": true} x") << invalid;
    QTest::newRow("not a number literal") << QByteArray("{\"ok\": NaN}") << invalid;
    // U+FEFF is not among the blanks that are stripped, so it reaches the parser and makes the
    // reply invalid.
    QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf{\"ok\": true}") << invalid;
    // A reader that went one call deeper for each bracket, without a limit, could run out of stack
    // here instead of reporting an error.
    QTest::newRow("deep nesting") << QByteArray(100000, '[') << invalid;
    // Forms that lenient readers take but that are not JSON.
    QTest::newRow("fraction without integer part") << QByteArray("{\"ok\": .5}") << invalid;
    QTest::newRow("point without fraction") << QByteArray("{\"ok\": 1.}") << invalid;
    QTest::newRow("negative without integer part") << QByteArray("{\"ok\": -.5e1}") << invalid;
    QTest::newRow("leading zero") << QByteArray("{\"ok\": 01}") << invalid;
    QTest::newRow("leading plus") << QByteArray("{\"ok\": +1}") << invalid;
    QTest::newRow("exponent without digits") << QByteArray("{\"ok\": 1e+}") << invalid;
    QTest::newRow("hexadecimal") << QByteArray("{\"ok\": 0x1}") << invalid;
    QTest::newRow("infinity") << QByteArray("{\"ok\": Infinity}") << invalid;
    QTest::newRow("raw tab in a string") << QByteArray("{\"ok\": \"a\tb\"}") << invalid;
    QTest::newRow("raw carriage return in a string") << QByteArray("{\"ok\": \"a\rb\"}") << invalid;
    QTest::newRow("raw control in a string") << QByteArray("{\"ok\": \"a\x01\"}") << invalid;
    QTest::newRow("unknown escape") << QByteArray("{\"ok\": \"p\\ing\"}") << invalid;
    QTest::newRow("short unicode escape") << QByteArray("{\"ok\": \"\\u12\"}") << invalid;
    // A surrogate escape is good only as a high one followed directly by a low one. The three rows
    // break this with a high one alone, a low one alone and a pair in the wrong order.
    QTest::newRow("lone high surrogate") << QByteArray("{\"ok\": \"\\ud800x\"}") << invalid;
    QTest::newRow("lone low surrogate") << QByteArray("{\"ok\": \"\\udc00\"}") << invalid;
    QTest::newRow("reversed surrogates") << QByteArray("{\"ok\": \"\\ude00\\ud83d\"}") << invalid;
    QTest::newRow("single quotes") << QByteArray("{'ok': true}") << invalid;
    QTest::newRow("trailing comma") << QByteArray("{\"ok\": true,}") << invalid;
    QTest::newRow("form feed as a blank") << QByteArray("{\"ok\":\f true}") << invalid;
    QTest::newRow("comment") << QByteArray("{\"ok\": true /* yes */}") << invalid;

    const QString not_utf8 =
        QStringLiteral("error: The chat server returned text that is not valid UTF-8.");
    // Bad encoding has a message of its own, apart from bad JSON. The rows are a byte UTF-8 never
    // uses, a three-byte sequence cut after two bytes, "/" written in two bytes instead of one,
    // and U+D800 encoded directly. The same surrogate written as an escape is valid UTF-8 and so
    // gets the JSON message above.
    QTest::newRow("invalid byte") << QByteArray("{\"ok\": \"\xff\"}") << not_utf8;
    QTest::newRow("truncated sequence") << QByteArray("{\"ok\": \"\xe2\x82\"}") << not_utf8;
    QTest::newRow("overlong form") << QByteArray("{\"ok\": \"\xc0\xaf\"}") << not_utf8;
    QTest::newRow("encoded surrogate") << QByteArray("{\"ok\": \"\xed\xa0\x80\"}") << not_utf8;

    const QString not_object =
        QStringLiteral("error: The chat server returned JSON that is not an object.");
    // These parse as JSON, so they must get past the syntax check and fail only on the kind of the
    // outermost value.
    QTest::newRow("array") << QByteArray("[{\"ok\": true}]") << not_object;
    QTest::newRow("string") << QByteArray("\"ok\"") << not_object;
    QTest::newRow("number") << QByteArray("1") << not_object;

    QTest::newRow("refusal with text")
        << QByteArray("{\"ok\": false, \"error\": \"Wrong password.\"}\n")
        << QStringLiteral("error: Wrong password.");
    // Both marks must survive. A decoder that takes a leading U+FEFF for a byte order mark would
    // drop at least one of them.
    QTest::newRow("refusal text with a leading U+FEFF")
        << QByteArray("{\"ok\": false, \"error\": \"\xef\xbb\xbf\xef\xbb\xbfNo.\"}")
        << QStringLiteral("error: \ufeff\ufeffNo.");
    // The whole QString is compared, so a text cut off at the null character would fail.
    QTest::newRow("refusal text with U+0000")
        << QByteArray("{\"ok\": false, \"error\": \"a\\u0000b\"}")
        << QStringLiteral("error: a") + QChar(0) + u'b';
    // An empty text is still a text and is passed on as it is; the general message is for a
    // missing error member.
    QTest::newRow("refusal with empty text")
        << QByteArray("{\"ok\": false, \"error\": \"\"}") << QStringLiteral("error: ");
    QTest::newRow("refusal without text")
        << QByteArray("{\"ok\": 0}") << QStringLiteral("error: The chat server returned an error.");
    // A missing ok counts as a refusal, even when the reply carries messages.
    QTest::newRow("no ok at all") << QByteArray("{\"messages\": []}")
                                  << QStringLiteral("error: The chat server returned an error.");
    QTest::newRow("refusal with a non-text error")
        << QByteArray("{\"ok\": false, \"error\": {\"code\": 7}}")
        << QStringLiteral("error: The chat server returned an error without a text.");
    QTest::newRow("error ignored on success")
        << QByteArray("{\"ok\": true, \"error\": \"ignored\"}")
        << QStringLiteral("{\"error\":\"ignored\",\"ok\":true}");
}

void TestResponse::reads_the_response_line()
{
    QFETCH(QByteArray, received);
    QFETCH(QString, expected);
    QCOMPARE(outcome(received), expected);
}

// The value of ok is judged by whether it is empty or zero, not by its kind or meaning. The string
// "false" and the list [0] therefore count as success, while "", [] and {} do not.
void TestResponse::judges_ok_data()
{
    QTest::addColumn<QByteArray>("ok");
    QTest::addColumn<bool>("success");

    QTest::newRow("true") << QByteArray("true") << true;
    QTest::newRow("one") << QByteArray("1") << true;
    QTest::newRow("negative") << QByteArray("-0.5") << true;
    QTest::newRow("string") << QByteArray("\"no\"") << true;
    QTest::newRow("string false") << QByteArray("\"false\"") << true;
    QTest::newRow("array") << QByteArray("[0]") << true;
    QTest::newRow("object") << QByteArray("{\"a\": null}") << true;
    QTest::newRow("false") << QByteArray("false") << false;
    QTest::newRow("null") << QByteArray("null") << false;
    QTest::newRow("zero") << QByteArray("0") << false;
    QTest::newRow("zero float") << QByteArray("0.0") << false;
    QTest::newRow("negative zero") << QByteArray("-0") << false;
    // The digits decide, not the value as a double. 0.000e400 is zero whatever its exponent, 1e400
    // lies beyond a double's range but is not zero, and -1e-400 would round to zero as a double
    // yet still counts as success.
    QTest::newRow("zero with an exponent") << QByteArray("0.000e400") << false;
    QTest::newRow("beyond a double") << QByteArray("1e400") << true;
    QTest::newRow("below a double") << QByteArray("-1e-400") << true;
    QTest::newRow("beyond 64 bits") << QByteArray("-18446744073709551617") << true;
    QTest::newRow("empty string") << QByteArray("\"\"") << false;
    QTest::newRow("empty array") << QByteArray("[]") << false;
    QTest::newRow("empty object") << QByteArray("{}") << false;
}

void TestResponse::judges_ok()
{
    QFETCH(QByteArray, ok);
    QFETCH(bool, success);
    const QByteArray response = "{\"ok\": " + ok + "}";
    // The value is read on its own here and as a member of the reply below, so counts_as_success
    // and both readers judge the same bytes. The check that it was read at all must come before it
    // is dereferenced.
    const std::optional<QJsonValue> value = read_json(ok);
    QVERIFY(value);
    QCOMPARE(counts_as_success(*value), success);
    // The reply has no error member, so a refusal shows up here as the general message behind the
    // "error: " prefix.
    QCOMPARE(outcome(response).startsWith(QStringLiteral("error: ")), !success);
    // The fast reader of fetch responses judges alike.
    try {
        // With no messages member, an accepted reply simply has no records, so only the verdict on
        // ok can make this throw. For [] it must throw, for [0] it must not.
        parse_fetch_response(response);
        QVERIFY(success);
    } catch (const ChatClientError& error) {
        QVERIFY2(!success, qPrintable(error.text()));
    }
}

void TestResponse::reads_message_records_data()
{
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<int>("count"); // -1: refused
    QTest::addColumn<QString>("error");

    // Leaving messages out is the same as an empty list, but giving null is refused.
    QTest::newRow("absent") << QByteArray("{\"ok\": true}") << 0 << QString();
    QTest::newRow("empty") << QByteArray("{\"ok\": true, \"messages\": []}") << 0 << QString();
    QTest::newRow("two") << QByteArray("{\"ok\": true, \"messages\": [{\"sender\": \"a\"}, {}]}")
                         << 2 << QString();
    QTest::newRow("null") << QByteArray("{\"ok\": true, \"messages\": null}") << -1
                          << QStringLiteral(
                                 "The chat server returned messages that are not a list.");
    QTest::newRow("object") << QByteArray("{\"ok\": true, \"messages\": {\"0\": {}}}") << -1
                            << QStringLiteral(
                                   "The chat server returned messages that are not a list.");
    // One bad record refuses the whole reply, although the {} before it is good.
    QTest::newRow("record not object")
        << QByteArray("{\"ok\": true, \"messages\": [{}, \"hello\"]}") << -1
        << QStringLiteral("The chat server returned a message that is not an object.");
}

void TestResponse::reads_message_records()
{
    QFETCH(QByteArray, response);
    QFETCH(int, count);
    QFETCH(QString, error);
    try {
        const MessageRecords records = read_message_records(response);
        // A size is never -1, so a row that expects a refusal fails here if nothing is thrown. The
        // catch branch covers the opposite case by asking for -1.
        QCOMPARE(records.size(), count);
    } catch (const ChatClientError& e) {
        QCOMPARE(count, -1);
        QCOMPARE(e.text(), error);
    }
}

void TestResponse::keeps_members_that_are_not_text()
{
    const MessageRecords records = read_message_records(
        "{\"ok\": true, \"messages\": [{\"sender\": \"tolvane\", \"recipient\": null, \"text\": "
        "5.0, \"timestamp\": [true, 18446744073709551617], \"extra\": 1}, {}]}");
    QCOMPARE(records.size(), 2);
    QVERIFY(records[0].sender.is_text());
    QCOMPARE(records[0].sender.text(), QStringLiteral("tolvane"));
    // A member given as null must stay distinct from one that was left out, as in the second
    // record.
    QVERIFY(records[0].recipient.is_null() && !records[0].recipient.is_absent());
    // 5.0 loses its fraction, while the 20-digit number in the timestamp list keeps every digit,
    // which it could not do after a trip through a double.
    QCOMPARE(records[0].text.json(), QStringLiteral("5"));
    QCOMPARE(records[0].timestamp.json(), QStringLiteral("[true, 18446744073709551617]"));
    QVERIFY(records[1].sender.is_absent());
    QVERIFY(records[1].text.is_absent());
}

void TestResponse::keeps_every_character()
{
    // U+FEFF comes both as raw bytes and as an escape, and twice in a row in text, so that
    // dropping a single mark would show. The literal is split before the 1 because a hex escape
    // has no fixed length and would take that digit in.
    const QByteArray received =
        "{\"ok\": true, \"messages\": [{\"sender\": \"\xef\xbb\xbftolvane\", \"recipient\": "
        "\"\\ufeffbrom\", \"text\": \"\xef\xbb\xbf\xef\xbb\xbfhi\\u0000\", \"timestamp\": "
        "\"\xef\xbb\xbf"
        "1\"}]}";
    // Both readers must meet the same expectations; agreeing with each other would not be enough
    // if both dropped a mark.
    for (const MessageRecords& records :
         {parse_fetch_response(received), read_message_records(received)}) {
        QCOMPARE(records.size(), 1);
        QCOMPARE(records[0].sender.text(), QStringLiteral("\ufefftolvane"));
        QCOMPARE(records[0].recipient.text(), QStringLiteral("\ufeffbrom"));
        QCOMPARE(records[0].text.text(), QStringLiteral("\ufeff\ufeffhi") + QChar(0));
        QCOMPARE(records[0].timestamp.text(), QStringLiteral("\ufeff1"));
    }
}

// The rows give no expected result, since read_message_records supplies it when the test runs. A
// new row needs only the bytes, whether the reply is good or bad.
void TestResponse::fast_reader_agrees_data()
{
    QTest::addColumn<QByteArray>("received");

    QTest::newRow("conversation") << QByteArray(
        "{\"ok\": true, \"messages\": [{\"sender\": \"a\", \"recipient\": \"b\", "
        "\"text\": \"caf\\u00e9 \\ud83d\\ude00\", \"timestamp\": \"10:01\"}]}\n");
    QTest::newRow("absent members")
        << QByteArray("{\"ok\": true, \"messages\": [{}, {\"text\": null}]}");
    // Numbers, lists, objects and false are compared through json(), so both readers have to write
    // them the same way, down to -0 inside an object.
    QTest::newRow("members of every kind")
        << QByteArray("{\"ok\": 1, \"messages\": [{\"sender\": 1, \"recipient\": 1.0, \"text\": "
                      "[1, {\"a\": [true]}], \"timestamp\": {\"x\": -0}}, {\"sender\": false}]}");
    // The fast reader hands out the first records before it meets one it leaves to the exact
    // reader; the messages must still come once each.
    QTest::newRow("a number after text records")
        << QByteArray("{\"ok\": true, \"messages\": [{\"text\": \"a\"}, {\"text\": \"b\"}, "
                      "{\"text\": 5}, {\"text\": \"c\"}]}");
    QTest::newRow("numbers beyond 64 bits") << QByteArray(
        "{\"ok\": true, \"messages\": [{\"timestamp\": 123456789012345678901234567890}]}");
    QTest::newRow("number beyond double")
        << QByteArray("{\"ok\": true, \"messages\": [{\"text\": 1e400}]}");
    QTest::newRow("lone surrogate escape")
        << QByteArray("{\"ok\": true, \"messages\": [{\"text\": \"\\ud83d\"}]}");
    QTest::newRow("leading U+FEFF") << QByteArray(
        "{\"ok\": true, \"messages\": [{\"sender\": \"\xef\xbb\xbftolvane\", \"text\": "
        "\"\xef\xbb\xbf\xef\xbb\xbfhi\", \"timestamp\": \"\\ufeff10:01\"}]}");
    QTest::newRow("ok below a double") << QByteArray("{\"ok\": 1e-400}");
    // Trailing zeros, -0, a key order of "b" before "a" and numbers outside the range of a double
    // or of 64 bits are all places where two ways of writing JSON could differ.
    QTest::newRow("numbers of every size") << QByteArray(
        "{\"ok\": 1e-400, \"messages\": [{\"sender\": \"a\", \"text\": 1.50e400, \"timestamp\": "
        "-18446744073709551617, \"recipient\": [0.10, {\"b\": 1, \"a\": -0}]}]}");
    QTest::newRow("ok beyond a double") << QByteArray("{\"ok\": 1e400}");
    QTest::newRow("not JSON: raw tab")
        << QByteArray("{\"ok\": true, \"messages\": [{\"text\": \"a\tb\"}]}");
    QTest::newRow("escaped nul") << QByteArray(
        "{\"ok\": true, \"messages\": [{\"text\": \"a\\u0000b\"}]}");
    // A reader that settled on the first ok would refuse this reply, and one that settled on the
    // last would take it. The repeated text puts the same choice inside a record.
    QTest::newRow("members given twice") << QByteArray(
        "{\"ok\": false, \"ok\": true, \"messages\": [{\"text\": \"1\", \"text\": \"2\"}]}");
    QTest::newRow("refusal") << QByteArray("{\"ok\": [], \"error\": \"No.\"}\r\n");
    QTest::newRow("refusal without text") << QByteArray("{\"ok\": \"\"}");
    QTest::newRow("non-text error") << QByteArray("{\"error\": 5}");
    QTest::newRow("messages not a list") << QByteArray("{\"ok\": true, \"messages\": \"\"}");
    QTest::newRow("record not an object") << QByteArray("{\"ok\": true, \"messages\": [[]]}");
    QTest::newRow("invalid json") << QByteArray("{\"ok\": true,}");
    QTest::newRow("scalar") << QByteArray("true");
    QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf{\"ok\": true}");
    // 0xc3 opens a two-byte sequence that the quote breaks off. It sits in a member that no record
    // holds, so skipping unknown members must not skip the encoding check.
    QTest::newRow("invalid utf-8") << QByteArray("{\"ok\": true, \"x\": \"\xc3\"}");
    QTest::newRow("empty") << QByteArray("\r\n");
}

void TestResponse::fast_reader_agrees()
{
    QFETCH(QByteArray, received);
    // An empty plain_error means that read_message_records took the reply, so a refusal row needs
    // a text that is not empty.
    QString plain_error;
    MessageRecords plain;
    try {
        plain = read_message_records(received);
    } catch (const ChatClientError& error) {
        plain_error = error.text();
    }
    try {
        const MessageRecords fast = parse_fetch_response(received);
        // If only the fast reader takes the reply, the failure shows the other reader's error. If
        // only the fast reader refuses, its text is compared with an empty one below and fails
        // there.
        QVERIFY2(plain_error.isEmpty(), qPrintable(plain_error));
        // The sizes must match before the loop, which uses the index from fast on plain as well.
        QCOMPARE(fast.size(), plain.size());
        for (qsizetype i = 0; i < fast.size(); ++i) {
            // Pointers to members let one loop body cover all four fields. The brackets around
            // fast[i].*field are needed because the call would otherwise bind to field first.
            for (const auto field : {&MessageRecord::sender, &MessageRecord::recipient,
                                     &MessageRecord::text, &MessageRecord::timestamp}) {
                // The kind is compared along with the contents, so a member that only one reader
                // reports as absent is caught whatever text() and json() return for it.
                QCOMPARE((fast[i].*field).is_absent(), (plain[i].*field).is_absent());
                QCOMPARE((fast[i].*field).is_text(), (plain[i].*field).is_text());
                QCOMPARE((fast[i].*field).text(), (plain[i].*field).text());
                QCOMPARE((fast[i].*field).json(), (plain[i].*field).json());
            }
        }
    } catch (const ChatClientError& error) {
        QCOMPARE(error.text(), plain_error);
    }
}

// The generated main runs the slots without creating an application object. The moc file is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_APPLESS_MAIN(TestResponse)
#include "test_response.moc"
