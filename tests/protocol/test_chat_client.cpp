// SPDX-License-Identifier: MIT

#include "app/settings.h"
#include "protocol/chat_client.h"
#include "protocol/chat_client_error.h"
#include "tests/support/client_checks.h"
#include "tests/support/fake_chat_server.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTest>

using namespace std::chrono_literals;
using Reply = FakeChatServer::Reply;

// Runs the chat client against a fake server and checks both sides of an exchange: the request
// line that goes out, and the result or error text that comes back. init() sets up a new server
// before each test; a test then installs a handler that returns a Reply, where needed, and calls
// the client through server_endpoint(). Failures are read as text through failure_of() or, where
// their outcome counts, by catching ChatClientError. Tests may change SERVER_HOST and SERVER_PORT,
// because the next init() sets them up again.
class TestChatClient : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void writes_each_operation_data();
    void writes_each_operation();
    void ends_the_exchange_data();
    void ends_the_exchange();
    void fetches_messages_in_the_order_sent();
    void fetches_an_absent_conversation_as_empty();
    void recognises_an_unchanged_conversation_data();
    void recognises_an_unchanged_conversation();
    void reports_a_refusal_verbatim();
    void names_the_configured_address_when_nothing_listens();
    void resolves_host_names();
    void names_a_host_with_percent_signs_verbatim();
    void times_out_on_a_stalled_line();
    void times_out_after_the_real_bound();
    void refuses_an_endless_response();
    void tells_whether_the_server_answered_data();
    void tells_whether_the_server_answered();
    void makes_a_fresh_send_key_each_time();

private:
    // Replaced before each test, so recorded requests and handlers do not carry over.
    std::unique_ptr<FakeChatServer> server;
};

// Qt Test calls this before each test function and again before each row of a table.
void TestChatClient::init()
{
    server = std::make_unique<FakeChatServer>();
    server->use();
}

void TestChatClient::writes_each_operation_data()
{
    // The operations take different arguments, so each row wraps its call in a function without
    // any. The lambdas capture by value because they run only after this function has returned and
    // its password is gone.
    QTest::addColumn<std::function<void()>>("operation");
    QTest::addColumn<QByteArray>("line");

    // Mixes what needs escaping with what must stay as it is: the a with diaeresis, the quotation
    // marks and the backslash are escaped, the space and the solidus are not.
    const QString password = QStringLiteral("p\u00e4ss \"w\"/\\");
    QTest::newRow("ping") << std::function<void()>([=] {
        ping_server(server_endpoint(), QStringLiteral("tolvane"), password);
    })
                          << QByteArray("{\"action\": \"ping\", \"username\": \"tolvane\", "
                                        "\"password\": \"p\\u00e4ss \\\"w\\\"/\\\\\"}");
    QTest::newRow("fetch")
        << std::function<void()>([=] {
               fetch_messages(server_endpoint(), QStringLiteral("tolvane"), password,
                              QStringLiteral("mosswren58"));
           })
        << QByteArray("{\"action\": \"fetch\", \"username\": \"tolvane\", \"password\": "
                      "\"p\\u00e4ss \\\"w\\\"/\\\\\", \"peer\": \"mosswren58\"}");
    // The leading space and the closing line feed belong to the message and must arrive untrimmed.
    QTest::newRow("send") << std::function<void()>([=] {
        post_message(server_endpoint(), QStringLiteral("tolvane"), password,
                     QStringLiteral("mosswren58"),
                     QStringLiteral(" caf\u00e9 \U0001F600 \"1/2\"\n"));
    })
                          << QByteArray(
                                 "{\"action\": \"send\", \"username\": \"tolvane\", \"password\": "
                                 "\"p\\u00e4ss \\\"w\\\"/\\\\\", \"recipient\": \"mosswren58\", "
                                 "\"text\": \" caf\\u00e9 \\ud83d\\ude00 \\\"1/2\\\"\\n\"}");
    // murmelo-server's extension: one member more at the end, nothing else changed.
    QTest::newRow("fetch with a cursor")
        << std::function<void()>([=] {
               // The two empty arguments are where recognises_an_unchanged_conversation() passes
               // the conversation already shown and the function that takes messages.
               fetch_conversation(server_endpoint(), QStringLiteral("tolvane"), password,
                                  QStringLiteral("mosswren58"), {}, {},
                                  QStringLiteral("q/\"\u00e9"));
           })
        << QByteArray("{\"action\": \"fetch\", \"username\": \"tolvane\", \"password\": "
                      "\"p\\u00e4ss \\\"w\\\"/\\\\\", \"peer\": \"mosswren58\", "
                      "\"after\": \"q/\\\"\\u00e9\"}");
    // The key goes at the very end, so the members before it match a send without one.
    QTest::newRow("send with a key")
        << std::function<void()>([=] {
               post_message(server_endpoint(), QStringLiteral("tolvane"), password,
                            QStringLiteral("mosswren58"), QStringLiteral("hi"),
                            QStringLiteral("0123456789abcdef0123456789abcdef"));
           })
        << QByteArray("{\"action\": \"send\", \"username\": \"tolvane\", \"password\": "
                      "\"p\\u00e4ss \\\"w\\\"/\\\\\", \"recipient\": \"mosswren58\", "
                      "\"text\": \"hi\", \"key\": \"0123456789abcdef0123456789abcdef\"}");
}

void TestChatClient::writes_each_operation()
{
    QFETCH(std::function<void()>, operation);
    QFETCH(QByteArray, line);
    operation();
    // Comparing the whole list also shows that the operation sent exactly one request. The
    // recorded lines have no line feed at their end.
    QCOMPARE(server->requests(), QList<QByteArray>{line});
}

void TestChatClient::ends_the_exchange_data()
{
    // The second member of a Reply tells whether the connection stays open after the bytes are
    // sent. An empty failure text stands for an exchange that succeeds.
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<QString>("failure");

    QTest::newRow("line then close") << Reply{"{\"ok\": true}\n"} << QString();
    // The client must stop at the line feed: if it waited for the connection to close, this row
    // would run into the time-out.
    QTest::newRow("line, connection kept open") << Reply{"{\"ok\": true}\n", true} << QString();
    QTest::newRow("crlf, connection kept open") << Reply{"{\"ok\": true}\r\n", true} << QString();
    // Closing the connection ends the line just as a line feed does.
    QTest::newRow("no line feed, then close") << Reply{"{\"ok\": true}"} << QString();
    // Only the first line counts. This row would fail if the second were read instead, and the
    // next row tests the reverse.
    QTest::newRow("two lines") << Reply{"{\"ok\": true}\n{\"ok\": false}\n"} << QString();
    QTest::newRow("second line refuses") << Reply{"{\"ok\": false}\n{\"ok\": true}\n"}
                                         << QStringLiteral("The chat server returned an error.");
    // Too much to rely on a single read, so the client has to join the pieces until it finds the
    // line feed.
    QTest::newRow("large line in many pieces")
        << Reply{"{\"ok\": true, \"pad\": \"" + QByteArray(100000, 'x') + "\"}\n", true}
        << QString();
    QTest::newRow("close without a word")
        << Reply{} << QStringLiteral("The chat server returned an empty response.");
    // A line of nothing but blanks is treated like no line at all, not as invalid JSON.
    QTest::newRow("blank line, kept open")
        << Reply{"  \r\n", true} << QStringLiteral("The chat server returned an empty response.");
    QTest::newRow("not json") << Reply{"hello\n"}
                              << QStringLiteral("The chat server returned invalid JSON.");
}

void TestChatClient::ends_the_exchange()
{
    QFETCH(Reply, reply);
    QFETCH(QString, failure);
    // The handler keeps its own copy of the reply, since the server holds on to it after this
    // function has ended.
    server->set_handler([=](const QByteArray&) { return reply; });
    QCOMPARE(failure_of([] {
                 send_request(server_endpoint(),
                              {{QStringLiteral("action"), QStringLiteral("ping")}}, 2s);
             }),
             failure);
}

void TestChatClient::fetches_messages_in_the_order_sent()
{
    // The later timestamp comes first on purpose: the client must keep the server's order and not
    // sort by time.
    server->set_handler([](const QByteArray&) {
        return Reply{"{\"ok\": true, \"messages\": ["
                     "{\"sender\": \"b\", \"recipient\": \"a\", \"text\": \"second\", "
                     "\"timestamp\": \"10:02\"}, "
                     "{\"sender\": \"a\", \"recipient\": \"b\", \"text\": \"first\", "
                     "\"timestamp\": \"10:01\"}]}"
                     "\n"};
    });
    const MessageRecords messages = fetch_messages(server_endpoint(), QStringLiteral("a"),
                                                   QStringLiteral("pw"), QStringLiteral("b"));
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages[0].text.text(), QStringLiteral("second"));
    QCOMPARE(messages[0].timestamp.text(), QStringLiteral("10:02"));
    QCOMPARE(messages[1].sender.text(), QStringLiteral("a"));
    QCOMPARE(messages[1].recipient.text(), QStringLiteral("b"));
}

void TestChatClient::fetches_an_absent_conversation_as_empty()
{
    // No handler is set, so the fake server's own reply has to lead to an empty list and not to an
    // error.
    QVERIFY(fetch_messages(server_endpoint(), QStringLiteral("a"), QStringLiteral("pw"),
                           QStringLiteral("b"))
                .isEmpty());
}

void TestChatClient::recognises_an_unchanged_conversation_data()
{
    QTest::addColumn<QByteArray>("next");
    QTest::addColumn<int>("count"); // -1: the same conversation, shared

    const QByteArray first =
        "{\"ok\": true, \"messages\": [{\"text\": \"a\"}, {\"text\": \"b\"}]}\n";
    QTest::newRow("the same bytes") << first << -1;
    // When the bytes differ, reading starts over: the two messages already known are handed over
    // again, so 3 is expected and not 1.
    QTest::newRow("one message more")
        << QByteArray("{\"ok\": true, \"messages\": [{\"text\": \"a\"}, {\"text\": \"b\"}, "
                      "{\"text\": \"c\"}]}\n")
        << 3;
    // Cuts after the first closing brace, which ends the message a, and closes the list and the
    // object again: one message is left.
    QTest::newRow("cut short") << first.left(first.indexOf('}') + 1) + "]}\n" << 1;
    // Same length and same number of messages, so neither can serve to recognise an unchanged
    // response. The copy is needed because replace() changes the array it is called on.
    QTest::newRow("changed inside") << QByteArray(first).replace("\"b\"", "\"x\"") << 2;
    QTest::newRow("long, in many pieces")
        << "{\"ok\": true, \"messages\": [{\"text\": \"" + QByteArray(50000, 'y') + "\"}]}\n"
        << 1;
}

void TestChatClient::recognises_an_unchanged_conversation()
{
    QFETCH(QByteArray, next);
    QFETCH(int, count);
    const QByteArray first =
        "{\"ok\": true, \"messages\": [{\"text\": \"a\"}, {\"text\": \"b\"}]}\n";
    server->set_handler([&](const QByteArray&) { return Reply{first}; });
    MessageRecords taken;
    const auto take = [&](const MessageRecord& record) {
        taken.append(record);
    };
    // With an empty conversation as the one shown there is nothing to compare with, so both
    // messages are read and handed to take.
    const Conversation shown =
        fetch_conversation(server_endpoint(), QStringLiteral("a"), QStringLiteral("pw"),
                           QStringLiteral("b"), {}, take);
    // The response is kept as received, line feed included, because the next fetch is compared
    // with it.
    QCOMPARE(shown.response, first);
    QCOMPARE(shown.count, 2);
    QCOMPARE(taken.size(), 2);

    server->set_handler([&](const QByteArray&) { return Reply{next}; });
    // take only appends; without this the two messages of the first fetch would be counted again.
    taken.clear();
    const Conversation fetched =
        fetch_conversation(server_endpoint(), QStringLiteral("a"), QStringLiteral("pw"),
                           QStringLiteral("b"), shown, take);
    QCOMPARE(fetched.response, next);
    if (count < 0) {
        // Not read again: the bytes are shared and no message is handed over.
        QCOMPARE(fetched.response.constData(), shown.response.constData());
        // The count has to come from the conversation passed in, as no message is read that could
        // be counted.
        QCOMPARE(fetched.count, shown.count);
        QVERIFY(taken.isEmpty());
    } else {
        QCOMPARE(fetched.count, count);
        QCOMPARE(taken.size(), count);
        // Reading the same bytes in one go gives the texts to expect, so the table needs only the
        // counts.
        const MessageRecords expected = parse_fetch_response(next);
        for (qsizetype i = 0; i < count; ++i)
            QCOMPARE(taken[i].text.text(), expected[i].text.text());
    }
}

void TestChatClient::reports_a_refusal_verbatim()
{
    server->set_handler([](const QByteArray&) {
        // The server's sentence must reach the caller with nothing added, for a ping as well as
        // for a send.
        return Reply{"{\"ok\": false, \"error\": \"Unknown user or wrong password.\"}\n"};
    });
    QCOMPARE(failure_of(
                 [] { ping_server(server_endpoint(), QStringLiteral("a"), QStringLiteral("b")); }),
             QStringLiteral("Unknown user or wrong password."));
    QCOMPARE(failure_of([] {
                 post_message(server_endpoint(), QStringLiteral("a"), QStringLiteral("b"),
                              QStringLiteral("c"), QStringLiteral("d"));
             }),
             QStringLiteral("Unknown user or wrong password."));
}

void TestChatClient::names_the_configured_address_when_nothing_listens()
{
    // Set after init(), so this address replaces that of the fake server, which keeps running
    // unused.
    SERVER_HOST = QStringLiteral("127.0.0.1");
    SERVER_PORT = FakeChatServer::unused_port();
    QCOMPARE(
        failure_of(
            [] { ping_server(server_endpoint(), QStringLiteral("a"), QStringLiteral("b")); }),
        QStringLiteral("Could not connect to 127.0.0.1:%1: Connection refused").arg(SERVER_PORT));
}

void TestChatClient::resolves_host_names()
{
    // Only the host changes; the port is still that of the fake server. The name may stand for
    // several addresses, and the client has to end up at the one where the server listens.
    SERVER_HOST = QStringLiteral("localhost");
    ping_server(server_endpoint(), QStringLiteral("a"), QStringLiteral("b"));
    QCOMPARE(server->requests().size(), 1);
}

void TestChatClient::names_a_host_with_percent_signs_verbatim()
{
    // An IPv6 loopback address with a zone: nothing listens there for the fake server.
    SERVER_HOST = QStringLiteral("::1%2");
    SERVER_PORT = FakeChatServer::unused_port();
    const QString failure = failure_of(
        [] { ping_server(server_endpoint(), QStringLiteral("a"), QStringLiteral("b")); });
    // arg() fills the lowest numbered marker, here %1, and leaves the %2 of the zone alone: port
    // 4000 would give "::1%2:4000: ". A client that inserted the host first and the port by a
    // second arg() could damage the zone. Only the beginning is compared, as the reason after it
    // can differ between systems.
    QVERIFY2(failure.startsWith(QStringLiteral("Could not connect to ::1%2:%1: ").arg(SERVER_PORT)),
             qPrintable(failure));
}

void TestChatClient::times_out_on_a_stalled_line()
{
    // Some bytes do arrive, but neither a line feed nor a close follows, so only the time limit
    // can end the exchange.
    server->set_handler([](const QByteArray&) { return Reply{"{\"ok\": tr", true}; });
    QElapsedTimer timer;
    timer.start();
    const QString failure = failure_of([] {
        send_request(server_endpoint(), {{QStringLiteral("action"), QStringLiteral("ping")}},
                     300ms);
    });
    QCOMPARE(failure,
             QStringLiteral("Could not connect to 127.0.0.1:%1: timed out").arg(server->port()));
    // Shows that the client waited for the full limit. There is no upper bound, so a slow machine
    // does not fail the test.
    QVERIFY(timer.elapsed() >= 300);
}

void TestChatClient::times_out_after_the_real_bound()
{
    // The connection is accepted and kept open without a byte being sent.
    server->set_handler([](const QByteArray&) { return Reply{{}, true}; });
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(failure_of(
                 [] { ping_server(server_endpoint(), QStringLiteral("a"), QStringLiteral("b")); }),
             QStringLiteral("Could not connect to 127.0.0.1:%1: timed out").arg(server->port()));
    // ping_server() is given no limit here, so its own applies. The test therefore takes at least
    // five seconds.
    QVERIFY(timer.elapsed() >= 5000);
}

void TestChatClient::refuses_an_endless_response()
{
    server->set_handler([](const QByteArray&) {
        // With no line feed and no close, nothing but the size limit can end the reading before
        // the time-out. The 8192 bytes on top take the reply clearly past it.
        return Reply{QByteArray(MAX_RESPONSE_BYTES + 8192, 'x'), true};
    });
    QCOMPARE(failure_of(
                 [] { ping_server(server_endpoint(), QStringLiteral("a"), QStringLiteral("b")); }),
             QStringLiteral("The chat server sent a response that is too long."));
}

void TestChatClient::tells_whether_the_server_answered_data()
{
    QTest::addColumn<Reply>("reply");
    // False where the server gave a readable refusal, true where the client cannot tell what
    // became of the request.
    QTest::addColumn<bool>("unknown");

    QTest::newRow("refusal") << Reply{"{\"ok\": false, \"error\": \"No.\"}\n"} << false;
    QTest::newRow("refusal without a text") << Reply{"{\"ok\": false}\n"} << false;
    // "ok": false is the answer; an error member that is missing or no string does not make the
    // outcome unknown.
    QTest::newRow("refusal with a text of another kind")
        << Reply{"{\"ok\": false, \"error\": 1}\n"} << false;
    QTest::newRow("time-out") << Reply{{}, true} << true;
    QTest::newRow("closed without a word") << Reply{} << true;
    // The connection closes in the middle of the JSON, so the line cannot be read and the answer
    // stays open.
    QTest::newRow("cut short") << Reply{"{\"ok\": tr"} << true;
    // Complete JSON, but without an object there is no ok member that could tell the outcome.
    QTest::newRow("not an object") << Reply{"[true]\n"} << true;
}

void TestChatClient::tells_whether_the_server_answered()
{
    QFETCH(Reply, reply);
    QFETCH(bool, unknown);
    server->set_handler([=](const QByteArray&) { return reply; });
    try {
        send_request(server_endpoint(), {{QStringLiteral("action"), QStringLiteral("send")}},
                     300ms);
        // Reached only if nothing was thrown. No row has a reply that counts as success, so
        // returning normally is an error here.
        QFAIL("the exchange did not fail");
    } catch (const ChatClientError& error) {
        QCOMPARE(error.outcome() == ChatClientError::Outcome::Unknown, unknown);
    }
}

void TestChatClient::makes_a_fresh_send_key_each_time()
{
    const QString first = new_send_key();
    // The form is 32 lower-case hexadecimal digits, like the key in the "send with a key" row.
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(first).hasMatch(),
             qPrintable(first));
    QVERIFY(new_send_key() != first);
}

// No application object is created, so the client has to do its networking and its time-outs
// without one.
QTEST_APPLESS_MAIN(TestChatClient)
#include "test_chat_client.moc"
