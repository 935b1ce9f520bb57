// SPDX-License-Identifier: MIT

#include "app/settings.h"
#include "common/json_line.h"
#include "protocol/chat_client.h"
#include "protocol/chat_client_error.h"
#include "protocol/response.h"
#include "server/net/chat_server.h"
#include "server/service/request.h"
#include "server/store/message_cost.h"
#include "server/store/sqlite_store.h"
#include "tests/support/client_checks.h"
#include "tests/support/demo_users.h"
#include "tests/support/raw_connection.h"
#include "tests/support/request_lines.h"
#include "tests/support/server_process.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;

// Starts a real chat server with three known users for each test and talks to it over its socket,
// by hand-written request lines where exact bytes matter and through the client functions
// elsewhere. The data functions supply rows of input and expected outcome for the test of the same
// name without "_data". Raw answers go through outcome_of(), which turns them into "ok" or the
// client's error text, so one comparison covers success and refusal. Some tests also open the
// server's database beside it, to store many messages quickly or to act as another process. The
// server lives from init() to cleanup(), so no test sees messages left by an earlier one.
class TestServerProtocol : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void answers_each_action_with_one_line();
    void keeps_a_conversation_in_the_order_sent();
    void refuses_data();
    void refuses();
    void stores_nothing_for_a_refused_send();
    void takes_the_longest_message_data();
    void takes_the_longest_message();
    void keeps_others_out_of_a_conversation();
    void answers_bad_lines_and_serves_on_data();
    void answers_bad_lines_and_serves_on();
    void answers_only_the_first_of_two_lines();
    void writes_a_large_conversation_to_a_slow_reader_while_serving_others();
    void takes_in_messages_stored_by_another_process();
    void reads_a_long_conversation_a_batch_at_a_time();
    void refuses_a_send_beyond_the_accounts_room();
    void logs_each_request_without_secrets();

private:
    // Set by init() and released by cleanup(), which Qt Test calls around each test function and
    // around each data row, so test bodies can use it without a null check.
    std::unique_ptr<ServerProcess> server;
};

namespace {

const User BROM = demo::BROM;
const User TAVI = demo::TAVI;
// Ash's password holds quotes, a non-ASCII letter, a slash and a backslash, so a login as Ash
// succeeds only if both sides escape and unescape JSON strings alike.
const User ASH{u"ash"_s, u"cinder \"7\" \u00e9/\\"_s, u"Ash"_s};

// The fields have fixed widths and run from year to second, so comparing two such strings as text
// also compares their times.
const QRegularExpression TIMESTAMP(uR"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$)"_s);

// "ok", or the error text the client would show for the server's answer.
QString outcome_of(const QByteArray& response)
{
    // parse_response() throws for a refusal, so reaching the next line means the server accepted
    // the request; the parsed object itself is not needed here.
    try {
        parse_response(response);
        return u"ok"_s;
    } catch (const ChatClientError& error) {
        return error.text();
    }
}

// QString(n, c) can repeat only one UTF-16 unit, while an emoji such as U+1F600 takes two, so
// longer pieces are joined here. Zero times gives an empty string.
QString repeated(const QString& piece, qsizetype times)
{
    QString text;
    for (qsizetype i = 0; i < times; ++i)
        text += piece;
    return text;
}

// The same text is expected for an unknown user and for a wrong password, so the answer does not
// tell which usernames exist.
const QString BAD_CREDENTIALS = u"Invalid username or password."_s;

} // namespace

// use() comes before any test body, since the bodies reach this server through server_endpoint()
// as well as through its port.
void TestServerProtocol::init()
{
    server = std::make_unique<ServerProcess>(QList<User>{BROM, TAVI, ASH});
    server->use();
}

void TestServerProtocol::cleanup()
{
    // The exit code is part of every test: a server that answered correctly but then ended with an
    // error still fails it. A failed comparison returns before the reset; the next init() then
    // replaces the pointer.
    QCOMPARE(server->stop(), 0);
    server.reset();
}

void TestServerProtocol::answers_each_action_with_one_line()
{
    // The ping is sent by hand rather than with exchange(), because the test also needs the
    // connection afterwards to see that the server closed it after its single answer.
    RawConnection ping(server->port());
    ping.send(ping_line(ASH.username, ASH.password));
    QCOMPARE(ping.receive_all(), QByteArray("{\"ok\": true}\n"));
    QVERIFY(ping.closed_by_server());

    // A reply to a fetch carries the cursor of the extension, which plain clients ignore.
    const QRegularExpression empty_conversation(
        uR"(^\{"ok": true, "cursor": "[A-Za-z0-9_-]{44}", "messages": \[\]\}\n$)"_s);
    // Ash and Brom have exchanged nothing yet, so this pins the form of an empty conversation: an
    // empty array, not an error or an absent member.
    const QByteArray empty = RawConnection::exchange(
        server->port(), fetch_line(ASH.username, ASH.password, BROM.username));
    QVERIFY2(empty_conversation.match(QString::fromUtf8(empty)).hasMatch(), empty.constData());
    QCOMPARE(RawConnection::exchange(server->port(), send_line(ASH.username, ASH.password,
                                                               BROM.username, u"h\u00e9llo"_s)),
             QByteArray("{\"ok\": true}\n"));

    // Ash sent the message and Brom fetches it with Ash as the peer, so the reply also shows that
    // a conversation is found from either side.
    const QByteArray fetched = RawConnection::exchange(
        server->port(), fetch_line(BROM.username, BROM.password, ASH.username));
    const QRegularExpression one_message(
        uR"(^\{"ok": true, "cursor": "[A-Za-z0-9_-]{44}", "messages": \[\{"sender": "ash", )"
        uR"("recipient": "mosswren58", )"
        uR"("text": "h\\u00e9llo", "timestamp": "\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC"\}\]\}\n$)"_s);
    QVERIFY2(one_message.match(QString::fromUtf8(fetched)).hasMatch(), fetched.constData());
}

void TestServerProtocol::keeps_a_conversation_in_the_order_sent()
{
    // Covers what is easily damaged on the way: a letter outside ASCII, a surrogate pair, quotes,
    // a backslash, a tab and a control character. The line feed must travel escaped, because a raw
    // one would end the request line early.
    const QString tricky = u"second \u00e9\U0001F600 \"quoted\" a/b \\ tab\t line\nfeed \u0001"_s;
    post_message(server_endpoint(), TAVI.username, TAVI.password, BROM.username, u"first"_s);
    post_message(server_endpoint(), BROM.username, BROM.password, TAVI.username, tricky);
    // A message to Ash between two for Brom: it must be absent from the conversation of Tavi and
    // Brom, and the check at the end finds it in Ash's.
    post_message(server_endpoint(), TAVI.username, TAVI.password, ASH.username, u"elsewhere"_s);
    post_message(server_endpoint(), TAVI.username, TAVI.password, BROM.username, u"third"_s);

    const MessageRecords seen_by_brom =
        fetch_messages(server_endpoint(), BROM.username, BROM.password, TAVI.username);
    const MessageRecords seen_by_tavi =
        fetch_messages(server_endpoint(), TAVI.username, TAVI.password, BROM.username);
    // The list stands in parentheses because the preprocessor would otherwise take the commas
    // inside its braces as separators of macro arguments.
    QCOMPARE(texts_of(seen_by_brom), (QStringList{u"first"_s, tricky, u"third"_s}));
    QCOMPARE(texts_of(seen_by_tavi), texts_of(seen_by_brom));

    const QStringList senders{TAVI.username, BROM.username, TAVI.username};
    QString previous_time;
    // The text comparisons above have already fixed the size at three for both sides, so
    // senders[i] and seen_by_brom[i] stay in range.
    for (qsizetype i = 0; i < seen_by_tavi.size(); ++i) {
        const MessageRecord& record = seen_by_tavi[i];
        QCOMPARE(record.sender.text(), senders[i]);
        QCOMPARE(record.recipient.text(),
                 senders[i] == TAVI.username ? BROM.username : TAVI.username);
        const QString time = record.timestamp.text();
        QVERIFY2(TIMESTAMP.match(time).hasMatch(), qPrintable(time));
        // Equal times are allowed, since messages sent within one second show the same text. The
        // first turn compares with a null string, which sorts before any time.
        QVERIFY(time >= previous_time);
        previous_time = time;
        QCOMPARE(record.timestamp.text(), seen_by_brom[i].timestamp.text());
    }

    QCOMPARE(texts_of(fetch_messages(server_endpoint(), ASH.username, ASH.password, TAVI.username)),
             QStringList{u"elsewhere"_s});
}

void TestServerProtocol::refuses_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("error");

    const QString& tavi = TAVI.username;
    const QString& brom = BROM.username;
    const QString& password = TAVI.password;

    // Replaces the last character of the password, so the guess has the right length and differs
    // only at its end. This needs a demo password that does not end in 3.
    QTest::newRow("wrong password")
        << ping_line(tavi, password.chopped(1) + u'3') << BAD_CREDENTIALS;
    QTest::newRow("unknown user") << ping_line(u"nobody"_s, password) << BAD_CREDENTIALS;
    QTest::newRow("username in other case") << ping_line(u"Tolvane"_s, password) << BAD_CREDENTIALS;
    QTest::newRow("empty password") << ping_line(tavi, QString()) << BAD_CREDENTIALS;
    QTest::newRow("another user's password") << ping_line(tavi, BROM.password) << BAD_CREDENTIALS;
    QTest::newRow("fetch, wrong password") << fetch_line(tavi, u"x"_s, brom) << BAD_CREDENTIALS;
    QTest::newRow("send, unknown user")
        << send_line(u"nobody"_s, password, brom, u"hi"_s) << BAD_CREDENTIALS;
    // These rows use the right password: whether a peer or recipient exists is told only to a user
    // who has logged in.
    QTest::newRow("unknown peer") << fetch_line(tavi, password, u"nobody"_s)
                                  << u"The peer is not a known user."_s;
    QTest::newRow("peer in other case")
        << fetch_line(tavi, password, u"Mosswren58"_s) << u"The peer is not a known user."_s;
    QTest::newRow("unknown recipient") << send_line(tavi, password, u"nobody"_s, u"hi"_s)
                                       << u"The recipient is not a known user."_s;
    QTest::newRow("empty text") << send_line(tavi, password, brom, QString())
                                << u"The message is empty."_s;
    // Blank covers Unicode white space too: U+3000 is the ideographic space and U+2028 the line
    // separator, so trimming ASCII blanks alone would let this text through.
    QTest::newRow("blank text") << send_line(tavi, password, brom, u" \t\u3000\u2028 "_s)
                                << u"The message is empty."_s;
    QTest::newRow("text too long")
        << send_line(tavi, password, brom, QString(MAX_MESSAGE_CHARACTERS + 1, u'x'))
        << u"The message is longer than 4000 characters."_s;
    // The limit counts characters, not UTF-16 units: 4001 emoji, or 8002 units, are refused here,
    // while takes_the_longest_message() sends 4000 of them, 8000 units, and is accepted.
    QTest::newRow("too many emoji")
        << send_line(tavi, password, brom, repeated(u"\U0001F600"_s, MAX_MESSAGE_CHARACTERS + 1))
        << u"The message is longer than 4000 characters."_s;
    // Credentials are read one to one: no character is dropped, guessed or replaced.
    const QString not_json = u"The request is not valid JSON."_s;
    // Puts its argument between the quotes as it stands, without escaping, so a row can send JSON
    // that ping_line() would never write. The plain password must therefore contain nothing that
    // needs an escape.
    const auto ping_with = [&](const QString& password_json) {
        return (uR"({"action": "ping", "username": "tolvane", "password": ")"_s + password_json +
                u"\"}\n"_s)
            .toUtf8();
    };
    QTest::newRow("unpaired surrogate in the text")
        << (uR"({"action": "send", "username": "tolvane", "password": "%1", )"
            uR"("recipient": "mosswren58", "text": "a \ud83d b"})"_s.arg(password)
                .toUtf8() +
            '\n')
        << not_json;
    // A lone low surrogate after the third character. Had the reader dropped it, the rest would be
    // the right password and the login would succeed.
    QTest::newRow("unpaired surrogate in the password")
        << ping_with(password.left(3) + u"\\udc00"_s + password.mid(3)) << not_json;
    // "harbor-..." with its h escaped, which Qt's reader took for the h alone.
    QTest::newRow("unknown escape in the password") << ping_with(u"\\"_s + password) << not_json;
    QTest::newRow("raw tab in the password") << ping_with(password + u"\t"_s) << not_json;
    QTest::newRow("number that is not JSON")
        << (uR"({"action": "ping", "username": "tolvane", "password": "%1", "n": .5})"_s
                .arg(password)
                .toUtf8() +
            '\n')
        << not_json;
    QTest::newRow("raw U+FEFF before the username")
        << ping_line(u"\ufeff"_s + tavi, password).replace("\\ufeff", "\xef\xbb\xbf")
        << BAD_CREDENTIALS;
    QTest::newRow("raw U+FEFF before the password")
        << ping_with(u"\ufeff"_s + password) << BAD_CREDENTIALS;
    // The password "x" is wrong in this row and in those below, yet the answer names the action or
    // the missing member: the form of a request is checked before its credentials.
    QTest::newRow("unknown action")
        << QByteArray(R"({"action": "delete", "username": "tolvane", "password": "x"})"
                      "\n")
        << u"The action is unknown."_s;
    QTest::newRow("action in other case")
        << QByteArray(R"({"action": "PING", "username": "tolvane", "password": "x"})"
                      "\n")
        << u"The action is unknown."_s;
    QTest::newRow("no action") << QByteArray(R"({"username": "tolvane", "password": "x"})"
                                             "\n")
                               << u"The request has no action."_s;
    // A member of the wrong type is answered just as an absent one, here a number and further down
    // a null username and a numeric text.
    QTest::newRow("action not text")
        << QByteArray(R"({"action": 1, "username": "tolvane", "password": "x"})"
                      "\n")
        << u"The request has no action."_s;
    QTest::newRow("no username") << QByteArray(R"({"action": "ping", "password": "x"})"
                                               "\n")
                                 << u"The request has no username."_s;
    QTest::newRow("username not text")
        << QByteArray(R"({"action": "ping", "username": null, "password": "x"})"
                      "\n")
        << u"The request has no username."_s;
    QTest::newRow("no password") << QByteArray(R"({"action": "ping", "username": "tolvane"})"
                                               "\n")
                                 << u"The request has no password."_s;
    QTest::newRow("no peer") << QByteArray(
                                    R"({"action": "fetch", "username": "tolvane", "password": "x"})"
                                    "\n")
                             << u"The request has no peer."_s;
    QTest::newRow("no recipient")
        << QByteArray(R"({"action": "send", "username": "tolvane", "password": "x", "text": "hi"})"
                      "\n")
        << u"The request has no recipient."_s;
    QTest::newRow("no text") << QByteArray(R"({"action": "send", "username": "tolvane", )"
                                           R"("password": "x", "recipient": "ash"})"
                                           "\n")
                             << u"The request has no text."_s;
    QTest::newRow("text not text")
        << QByteArray(R"({"action": "send", "username": "tolvane", )"
                      R"("password": "x", "recipient": "ash", "text": 5})"
                      "\n")
        << u"The request has no text."_s;
}

void TestServerProtocol::refuses()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, error);

    RawConnection connection(server->port());
    connection.send(line);
    const QByteArray response = connection.receive_all();
    QCOMPARE(outcome_of(response), error);
    QVERIFY(response.endsWith('\n'));
    // Together with the check of the last byte this means that the only line feed is the final
    // one: exactly one line, with nothing after it.
    QCOMPARE(response.count('\n'), 1);
    QVERIFY(connection.closed_by_server());
}

// Each line fails for a different reason: wrong password, blank text and text one character too
// long. The server is new, so the conversation must still be empty after all three.
void TestServerProtocol::stores_nothing_for_a_refused_send()
{
    const QString& brom = BROM.username;
    for (const QByteArray& line : {send_line(TAVI.username, u"wrong"_s, brom, u"forged"_s),
                                   send_line(TAVI.username, TAVI.password, brom, u"   "_s),
                                   send_line(TAVI.username, TAVI.password, brom,
                                             QString(MAX_MESSAGE_CHARACTERS + 1, u'x'))}) {
        QVERIFY(outcome_of(RawConnection::exchange(server->port(), line)) != u"ok"_s);
    }
    QVERIFY(fetch_messages(server_endpoint(), TAVI.username, TAVI.password, brom).isEmpty());
}

void TestServerProtocol::takes_the_longest_message_data()
{
    QTest::addColumn<QString>("text");
    // Written as escapes, each emoji takes 12 bytes, so this text alone fills 48000 bytes of the
    // request line. MAX_REQUEST_BYTES has to leave room for that and for the other members.
    QTest::newRow("letters") << QString(MAX_MESSAGE_CHARACTERS, u'x');
    // Every character a surrogate pair written as two \u escapes: the longest request line.
    QTest::newRow("emoji") << repeated(u"\U0001F600"_s, MAX_MESSAGE_CHARACTERS);
}

void TestServerProtocol::takes_the_longest_message()
{
    QFETCH(QString, text);
    post_message(server_endpoint(), TAVI.username, TAVI.password, BROM.username, text);
    QCOMPARE(
        texts_of(fetch_messages(server_endpoint(), BROM.username, BROM.password, TAVI.username)),
        QStringList{text});
}

void TestServerProtocol::keeps_others_out_of_a_conversation()
{
    post_message(server_endpoint(), TAVI.username, TAVI.password, BROM.username, u"private"_s);

    // Ash can read the conversation under no name but Ash's own...
    QCOMPARE(outcome_of(RawConnection::exchange(
                 server->port(), fetch_line(TAVI.username, ASH.password, BROM.username))),
             BAD_CREDENTIALS);
    QCOMPARE(outcome_of(RawConnection::exchange(
                 server->port(), fetch_line(BROM.username, ASH.password, TAVI.username))),
             BAD_CREDENTIALS);
    // ...and Ash's own conversations with either of them hold nothing of it.
    QVERIFY(fetch_messages(server_endpoint(), ASH.username, ASH.password, TAVI.username).isEmpty());
    QVERIFY(fetch_messages(server_endpoint(), ASH.username, ASH.password, BROM.username).isEmpty());

    // Nor can Ash write into it as one of them.
    QCOMPARE(
        outcome_of(RawConnection::exchange(
            server->port(), send_line(TAVI.username, ASH.password, BROM.username, u"forged"_s))),
        BAD_CREDENTIALS);
    // Read back as Brom after Ash's attempts: the single text shows that the forged message was
    // refused before it was stored, not merely answered with an error.
    const MessageRecords messages =
        fetch_messages(server_endpoint(), BROM.username, BROM.password, TAVI.username);
    QCOMPARE(texts_of(messages), QStringList{u"private"_s});
    QCOMPARE(messages[0].sender.text(), TAVI.username);
}

void TestServerProtocol::answers_bad_lines_and_serves_on_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // Shut the sending side after the bytes, so that the server sees the end of the request.
    QTest::addColumn<bool>("close_sending");
    QTest::addColumn<QString>("outcome");

    const QString not_json = u"The request is not valid JSON."_s;
    const QString not_object = u"The request is not a JSON object."_s;
    const QString empty = u"The request is empty."_s;
    const QString not_utf8 = u"The request is not valid UTF-8."_s;
    const QString too_long = u"The request is too long."_s;
    const QByteArray ping = ping_line(TAVI.username, TAVI.password);

    // Rows without close_sending rely on the line feed alone to end the request; the server has to
    // answer while the client's sending side is still open.
    QTest::newRow("not JSON") << QByteArray("hello\n") << false << not_json;
    QTest::newRow("truncated object") << ping.first(30) + "\n" << false << not_json;
    QTest::newRow("truncated, then the end") << ping.first(30) << true << not_json;
    // The end of the stream stands in for a missing line feed, so a complete object is served. The
    // row above shows that a cut one is still refused.
    QTest::newRow("whole line, then the end") << ping.chopped(1) << true << u"ok"_s;
    QTest::newRow("carriage return before the line feed") << ping.chopped(1) + "\r\n"
                                                          << false << u"ok"_s;
    QTest::newRow("array") << QByteArray("[1, 2]\n") << false << not_object;
    QTest::newRow("scalar") << QByteArray("\"ping\"\n") << false << not_object;
    QTest::newRow("empty line") << QByteArray("\n") << false << empty;
    // \xc2\xa0 is a no-break space in UTF-8. The line counts as empty although it has bytes, so it
    // gets the message for empty requests and not the one for bad JSON.
    QTest::newRow("blank line") << QByteArray(" \t \xc2\xa0\r\n") << false << empty;
    // The length is given because a QByteArray made from a plain C string would end at the nul.
    // The four bytes are the brace, the nul, the closing brace and the line feed.
    QTest::newRow("nul byte") << QByteArray("{\0}\n", 4) << false << not_json;
    // The mark is well-formed UTF-8, so it passes the encoding check and is refused only as JSON.
    QTest::newRow("byte order mark") << "\xef\xbb\xbf" + ping << false << not_json;
    QTest::newRow("invalid byte") << QByteArray("{\"action\": \"p\xffng\"}\n") << false << not_utf8;
    // \xc0\xaf spells a slash in two bytes where one is enough, which UTF-8 forbids. The next rows
    // hold U+D800 written as three bytes, and the first two bytes of a three-byte sequence.
    QTest::newRow("overlong encoding")
        << QByteArray("{\"a\": \"\xc0\xaf\"}\n") << false << not_utf8;
    QTest::newRow("encoded surrogate")
        << QByteArray("{\"a\": \"\xed\xa0\x80\"}\n") << false << not_utf8;
    QTest::newRow("cut sequence") << QByteArray("{\"a\": \"\xe2\x82\"}\n") << false << not_utf8;

    // Padded with a member the server ignores, to the longest line it takes.
    QByteArray longest = ping.chopped(2) + ", \"padding\": \"\"}";
    // Inserts before the closing quote and brace, so the object stays valid. The count makes the
    // line exactly MAX_REQUEST_BYTES long: with a limit of 1000 and 90 bytes so far, 910 would be
    // added.
    longest.insert(longest.size() - 2, QByteArray(MAX_REQUEST_BYTES - longest.size(), 'x'));
    // The line feed comes on top of the full length, so the limit applies to the line without it.
    QTest::newRow("longest line") << longest + "\n" << false << u"ok"_s;
    // Drops the closing brace and adds two bytes, one more than the limit in total. The result is
    // not valid JSON either, so the expected answer shows that the length is judged first.
    QTest::newRow("one byte too long") << longest.first(longest.size() - 1) + "xx\n"
                                       << true << too_long;
    QTest::newRow("too long, no line feed")
        << QByteArray(MAX_REQUEST_BYTES + 1000, 'x') << true << too_long;
    QTest::newRow("a megabyte") << QByteArray(1024 * 1024, '{') + "\n" << true << too_long;
}

void TestServerProtocol::answers_bad_lines_and_serves_on()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, close_sending);
    QFETCH(QString, outcome);

    RawConnection connection(server->port());
    connection.send(bytes);
    // Comes after the send, since nothing can be sent once this side is shut. Without it, the
    // server could not tell that a request lacking its line feed is finished.
    if (close_sending)
        connection.close_sending();
    const QByteArray response = connection.receive_all();
    QCOMPARE(outcome_of(response), outcome);
    QCOMPARE(response.count('\n'), 1);
    QVERIFY(response.endsWith('\n'));
    QVERIFY(connection.closed_by_server());

    // A good request afterwards shows that the bad bytes cost only their own connection and not
    // the server.
    ping_server(server_endpoint(), TAVI.username, TAVI.password);
}

void TestServerProtocol::answers_only_the_first_of_two_lines()
{
    RawConnection connection(server->port());
    // The second line has a wrong password, so if the server did answer it, an error line would
    // turn up in what is received below.
    connection.send(ping_line(TAVI.username, TAVI.password) + ping_line(BROM.username, u"x"_s) +
                    QByteArray(100000, 'z'));
    // The server answers the first line, then reads and drops the rest until the client
    // closes, so the answer is not lost to a reset.
    QCOMPARE(connection.receive_some(1000), QByteArray("{\"ok\": true}\n"));
    // The sending side must be shut before reading to the end: the server keeps the connection
    // until then, and receive_all() would find no end to read to.
    connection.close_sending();
    QCOMPARE(connection.receive_all(), QByteArray());
    QVERIFY(connection.closed_by_server());
}

void TestServerProtocol::writes_a_large_conversation_to_a_slow_reader_while_serving_others()
{
    // Enough to overflow the socket buffers, so that the server has to wait for the reader.
    constexpr int count = 150;
    // At four bytes of UTF-8 per emoji, the 150 texts hold 2.4 million bytes even before the reply
    // escapes them.
    const QString text = repeated(u"\U0001F600"_s, MAX_MESSAGE_CHARACTERS);
    {
        // Written beside the running server, as another process might.
        SqliteStore store(server->database_path());
        // The id is read without a check because init() started the server with both users, so
        // their accounts are already in this database.
        const qint64 tavi = store.find_account(TAVI.username)->id;
        const qint64 brom = store.find_account(BROM.username)->id;
        const QByteArray utf8 = text.toUtf8();
        // One transaction means one commit for all the messages instead of one each, which in
        // SQLite is far faster and keeps the server from seeing half of them.
        store.in_transaction([&] {
            for (int i = 0; i < count; ++i)
                store.add_message(tavi, brom, utf8, 1767225600000 + i * 1000);
        });
    }

    RawConnection reader(server->port(), std::chrono::seconds(20), 4096);
    reader.send(fetch_line(BROM.username, BROM.password, TAVI.username));
    // Waiting for the first bytes makes sure that the large reply is under way before the others
    // are served; otherwise the requests below might simply come first.
    QByteArray received = reader.receive_some(4096);
    QVERIFY(!received.isEmpty());

    // The reader holds back; everyone else is served meanwhile.
    ping_server(server_endpoint(), ASH.username, ASH.password);
    post_message(server_endpoint(), ASH.username, ASH.password, TAVI.username, u"meanwhile"_s);
    QCOMPARE(
        texts_of(fetch_messages(server_endpoint(), TAVI.username, TAVI.password, ASH.username)),
        QStringList{u"meanwhile"_s});

    received += reader.receive_all();
    QVERIFY(reader.closed_by_server());
    // Both parts are joined and parsed as one object, so bytes lost or repeated where the server
    // had to pause would break the JSON or the count.
    const QJsonArray messages = parse_response(received).value(u"messages"_s).toArray();
    QCOMPARE(messages.size(), count);
    QCOMPARE(messages.first().toObject().value(u"text"_s).toString(), text);
    // The last message has i = 149, so it is 149 seconds, or 2 minutes 29, after the first, which
    // is at midnight on 1 January 2026.
    QCOMPARE(messages.last().toObject().value(u"timestamp"_s).toString(),
             u"2026-01-01 00:02:29 UTC"_s);
}

void TestServerProtocol::takes_in_messages_stored_by_another_process()
{
    post_message(server_endpoint(), TAVI.username, TAVI.password, BROM.username,
                 u"from the server"_s);
    // Fetching before the outside write matters: the server has by now read this conversation, so
    // an answer from what it remembers would miss the second message.
    QCOMPARE(fetch_messages(server_endpoint(), BROM.username, BROM.password, TAVI.username).size(),
             1);
    {
        SqliteStore store(server->database_path());
        store.add_message(store.find_account(BROM.username)->id,
                          store.find_account(TAVI.username)->id, "from elsewhere", std::nullopt);
    }
    const auto texts = [] {
        return texts_of(
            fetch_messages(server_endpoint(), TAVI.username, TAVI.password, BROM.username));
    };
    // The server may take a moment to notice the other process. QTRY_COMPARE evaluates texts()
    // anew on each try, so each one is a fresh fetch, until the lists match or time runs out.
    QTRY_COMPARE(texts(), (QStringList{u"from the server"_s, u"from elsewhere"_s}));
}

void TestServerProtocol::reads_a_long_conversation_a_batch_at_a_time()
{
    // More messages than the server reads from its store in one turn.
    constexpr int first_count = 1234;
    constexpr int later_count = 600;
    // Each message's text is its own number, which lets check() verify order and completeness at
    // once. The range excludes its end: the two calls store 0 to 1233 and 1234 to 1833. Every
    // third message, starting with 0, is Brom's, the others Tavi's.
    const auto store_messages = [&](int from, int count) {
        SqliteStore store(server->database_path());
        const qint64 tavi = store.find_account(TAVI.username)->id;
        const qint64 brom = store.find_account(BROM.username)->id;
        store.in_transaction([&] {
            for (int i = from; i < from + count; ++i) {
                store.add_message(i % 3 ? tavi : brom, i % 3 ? brom : tavi, QByteArray::number(i),
                                  std::nullopt);
            }
        });
    };
    // A failing QCOMPARE returns only from this lambda, not from the test, so a caller that goes
    // on afterwards has to ask QTest::currentTestFailed().
    const auto check = [](const QByteArray& response, int count) {
        const QJsonArray messages = parse_response(response).value(u"messages"_s).toArray();
        QCOMPARE(messages.size(), count);
        for (int i = 0; i < count; ++i)
            QCOMPARE(messages[i].toObject().value(u"text"_s).toString(), QString::number(i));
    };
    store_messages(0, first_count);

    // Two fetches of the conversation at once share the reply being built; others are
    // served meanwhile.
    RawConnection first(server->port());
    RawConnection second(server->port());
    // The two sides of the conversation ask, each with the other as peer. Both must get the same
    // bytes, cursor included, which the comparison with reply checks.
    first.send(fetch_line(TAVI.username, TAVI.password, BROM.username));
    second.send(fetch_line(BROM.username, BROM.password, TAVI.username));
    // Sent while neither fetch has been read, so building the long reply must leave the server
    // free to answer a third user.
    ping_server(server_endpoint(), ASH.username, ASH.password);
    const QByteArray reply = first.receive_all();
    check(reply, first_count);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(second.receive_all(), reply);

    // Many messages stored elsewhere since the reply was cached are read in batches too.
    store_messages(first_count, later_count);
    // The reply must now run on without a gap or a repeat from the part known before to the 600
    // newer messages, 1834 in all.
    check(RawConnection::exchange(server->port(),
                                  fetch_line(TAVI.username, TAVI.password, BROM.username)),
          first_count + later_count);
}

void TestServerProtocol::refuses_a_send_beyond_the_accounts_room()
{
    // A second server beside the one from init(), with room for 1 MiB per account. use() is not
    // called on it, so every request below names its port.
    ServerProcess small({TAVI, BROM}, {u"--max-stored-mib"_s, u"1"_s});
    // Uses the server's own cost function, with the names in the JSON form it takes, so the test
    // holds even if the fixed cost of a message changes.
    const auto cost = [](QByteArrayView text) {
        QByteArray tavi;
        QByteArray brom;
        append_json_string(tavi, TAVI.username);
        append_json_string(brom, BROM.username);
        return message_cost(tavi, brom, text).total();
    };
    {
        // All of Tavi's room but what a message of ten characters costs, taken by one
        // process (each further 'x' costs a byte of text and a byte of reply)...
        SqliteStore store(small.database_path());
        // A text of n letters costs cost("") + 2n, hence the division by two. If an empty text
        // cost 200 and ten digits 220, filler would be 524078 and its message 1048356, leaving
        // exactly 220 of the 1048576 bytes.
        const qint64 filler = (1024 * 1024 - cost("0123456789") - cost("")) / 2;
        store.add_message(store.find_account(TAVI.username)->id,
                          store.find_account(BROM.username)->id, QByteArray(filler, 'x'),
                          std::nullopt);
    }
    // ...counts in the server's.
    const auto send = [&](const User& from, const User& to, const QString& text) {
        return RawConnection::exchange(small.port(),
                                       send_line(from.username, from.password, to.username, text));
    };
    const QByteArray ok = "{\"ok\": true}\n";
    // Ten characters fill the remaining room to the last byte, so this shows that the limit itself
    // may be reached. The one-character message after it then has to fail.
    QCOMPARE(send(TAVI, BROM, u"0123456789"_s), ok);
    QCOMPARE(send(TAVI, BROM, u"!"_s),
             QByteArray("{\"ok\": false, \"error\": \"Your account has no room for more "
                        "messages.\"}\n"));
    // The other side has room of its own, and the refused message was not stored.
    QCOMPARE(send(BROM, TAVI, u"still here"_s), ok);
    const QJsonArray messages =
        parse_response(RawConnection::exchange(
                           small.port(), fetch_line(TAVI.username, TAVI.password, BROM.username)))
            .value(u"messages"_s)
            .toArray();
    // The filler, the ten digits and Brom's answer; the refused "!" would make it four. The filler
    // is at index 0, so the checks start at 1.
    QCOMPARE(messages.size(), 3);
    QCOMPARE(messages[1].toObject().value(u"text"_s).toString(), u"0123456789"_s);
    QCOMPARE(messages[2].toObject().value(u"text"_s).toString(), u"still here"_s);
}

void TestServerProtocol::logs_each_request_without_secrets()
{
    const QString secret_text = u"the key is under the mat"_s;
    ping_server(server_endpoint(), TAVI.username, TAVI.password);
    post_message(server_endpoint(), TAVI.username, TAVI.password, BROM.username, secret_text);
    fetch_messages(server_endpoint(), BROM.username, BROM.password, TAVI.username);
    // A wrong guess must stay out of the log as well, since it may be a near miss of the real
    // password or one used elsewhere.
    QVERIFY(outcome_of(RawConnection::exchange(
                server->port(), ping_line(TAVI.username, u"hunter2-guess"_s))) != u"ok"_s);
    RawConnection::exchange(server->port(), "{]\n");

    // Reads the log anew on each call and keeps only the lines about requests, so that other
    // output of the server does not disturb the count.
    const auto request_lines = [this] {
        return server->log().split(u'\n').filter(u" client="_s);
    };
    // A log line can arrive after the client already has its answer, so the count is retried. Five
    // is one line for each request above, and it keeps the indexes below in range.
    QTRY_COMPARE(request_lines().size(), 5);
    const QStringList lines = request_lines();
    // The three places are filled with pieces of regular expression, not plain text, which is why
    // the dots in the error texts below are escaped.
    const QString line_form =
        uR"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z client=127\.0\.0\.1:\d+ action=%1 user=%2 )"
        uR"(result=%3 duration_ms=\d+\.\d{3}$)"_s;
    // The requests were made one after another, so their lines come in this order. The last one
    // never parsed, so its action and user are bare dashes, while known users and error texts
    // stand in quotes.
    const QStringList expected{
        line_form.arg(u"ping"_s, uR"("tolvane")"_s, u"ok"_s),
        line_form.arg(u"send"_s, uR"("tolvane")"_s, u"ok"_s),
        line_form.arg(u"fetch"_s, uR"("mosswren58")"_s, u"ok"_s),
        line_form.arg(u"ping"_s, uR"("tolvane")"_s, uR"("Invalid username or password\.")"_s),
        line_form.arg(u"-"_s, u"-"_s, uR"("The request is not valid JSON\.")"_s),
    };
    for (qsizetype i = 0; i < expected.size(); ++i)
        QVERIFY2(QRegularExpression(expected[i]).match(lines[i]).hasMatch(), qPrintable(lines[i]));

    // Searches the whole log, not just the request lines, so a secret printed in any other message
    // is found too.
    const QString log = server->log();
    for (const QString& secret : {TAVI.password, BROM.password, secret_text, u"hunter2-guess"_s})
        QVERIFY2(!log.contains(secret), qPrintable(secret));
}

QTEST_GUILESS_MAIN(TestServerProtocol)
#include "test_server_protocol.moc"
