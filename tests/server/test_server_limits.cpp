// SPDX-License-Identifier: MIT

#include "app/settings.h"
#include "common/json_line.h"
#include "protocol/chat_client.h"
#include "protocol/chat_client_error.h"
#include "server/store/message_cost.h"
#include "server/store/sqlite_store.h"
#include "tests/support/client_checks.h"
#include "tests/support/demo_users.h"
#include "tests/support/raw_connection.h"
#include "tests/support/request_lines.h"
#include "tests/support/server_process.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace Qt::StringLiterals;

class TestServerLimits : public QObject
{
    Q_OBJECT

private slots:
    void times_out_a_silent_or_stalled_client_data();
    void times_out_a_silent_or_stalled_client();
    void turns_away_connections_beyond_the_limit();
    void one_address_cannot_take_every_connection();
    void a_flood_of_wrong_guesses_keeps_no_one_else_out();
    void slows_down_a_guesser_only();
    void an_unknown_username_is_refused_as_slowly_as_the_dearest_account();
    void counts_what_one_byte_messages_cost();
    void counts_the_reply_bytes_of_records_exactly();
    void refuses_a_send_beyond_the_conversations_room();
};

namespace {

const User TAVI = demo::TAVI;
const User BROM = demo::BROM;
const User IVO = demo::IVO;

const QByteArray OK = "{\"ok\": true}\n";

static_assert(CLIENT_RESPONSE_BYTES == MAX_RESPONSE_BYTES);

QByteArray json_username(const User& user)
{
    QByteArray json;
    append_json_string(json, user.username);
    return json;
}

MessageCost cost(const User& from, const User& to, QByteArrayView text)
{
    return message_cost(json_username(from), json_username(to), text);
}

QByteArray send(quint16 port, const User& from, const User& to, const QString& text,
                const QString& key = {})
{
    Payload payload = {{u"action"_s, u"send"_s},
                       {u"username"_s, from.username},
                       {u"password"_s, from.password},
                       {u"recipient"_s, to.username},
                       {u"text"_s, text}};
    if (!key.isEmpty())
        payload.append({u"key"_s, key});
    return RawConnection::exchange(port, request_line(payload));
}

// The messages stored in an SQLite file, read as another program would.
qint64 stored_messages(const QString& path)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db);
        return -1;
    }
    sqlite3_stmt* statement = nullptr;
    qint64 count = -1;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM messages", -1, &statement, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        count = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return count;
}

} // namespace

void TestServerLimits::times_out_a_silent_or_stalled_client_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("silent") << QByteArray();
    QTest::newRow("stalled in the line") << QByteArray(R"({"action": "ping", "usern)");
}

void TestServerLimits::times_out_a_silent_or_stalled_client()
{
    QFETCH(QByteArray, sent);

    ServerProcess server({TAVI}, {u"--idle-timeout"_s, u"1"_s});
    server.use();
    RawConnection slow(server.port());
    slow.send(sent);

    // The slow client holds only its own connection.
    ping_server(server_endpoint(), TAVI.username, TAVI.password);

    QCOMPARE(slow.receive_all(),
             QByteArray("{\"ok\": false, \"error\": \"The request did not arrive in time.\"}\n"));
    QVERIFY(slow.closed_by_server());
    QVERIFY(can_log_in(TAVI.username, TAVI.password));
}

void TestServerLimits::turns_away_connections_beyond_the_limit()
{
    // Checks at interactive cost keep the two requests under way while the third comes: an
    // idle connection would make room for it instead.
    ServerProcess server({TAVI},
                         {u"--max-connections"_s, u"2"_s, u"--hash-cost"_s, u"interactive"_s});
    server.use();
    auto first = std::make_unique<RawConnection>(server.port());
    first->send(ping_line(u"guess1"_s, u"wrong"_s));
    auto second = std::make_unique<RawConnection>(server.port());
    second->send(ping_line(u"guess2"_s, u"wrong"_s));

    const QByteArray ping = ping_line(TAVI);
    QCOMPARE(
        RawConnection::exchange(server.port(), ping),
        QByteArray("{\"ok\": false, \"error\": \"The server is busy; try again shortly.\"}\n"));

    // Once the two go, there is room again.
    first.reset();
    second.reset();
    QTRY_VERIFY(can_log_in(TAVI.username, TAVI.password));
}

void TestServerLimits::one_address_cannot_take_every_connection()
{
    constexpr int HELD = 200;
    constexpr int PER_ADDRESS = 10;
    ServerProcess server({TAVI},
                         {u"--max-connections"_s, u"100"_s, u"--max-connections-per-address"_s,
                          QString::number(PER_ADDRESS)});
    server.use();

    // One client opens idle connections until it holds twice what the server allows in all.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < HELD; ++i) {
        idle.push_back(std::make_unique<RawConnection>(server.port(), std::chrono::seconds(2), 0,
                                                       "127.0.0.2"));
    }
    const QByteArray refusal =
        "{\"ok\": false, \"error\": \"Too many connections from your address; try again "
        "shortly.\"}\n";
    for (int i = PER_ADDRESS; i < HELD; ++i)
        QCOMPARE(idle[i]->receive_all(), refusal);

    // Everyone else is still served.
    for (int i = 0; i < 20; ++i)
        QVERIFY(can_log_in(TAVI.username, TAVI.password));
}

void TestServerLimits::a_flood_of_wrong_guesses_keeps_no_one_else_out()
{
    constexpr int GUESSES = 100;
    // Unknown users are checked against a decoy hash of the server's cost: at interactive
    // cost, each guess takes the time of a real check.
    ServerProcess server({TAVI}, {u"--hash-cost"_s, u"interactive"_s});
    server.use();
    const auto guess = [](int i) {
        return ping_line(u"guess%1"_s.arg(i), u"wrong"_s);
    };

    // One client sends its guesses and closes each connection at once; another keeps its
    // connections open and waits.
    for (int i = 0; i < GUESSES; ++i)
        RawConnection(server.port(), std::chrono::seconds(2), 0, "127.0.0.2").send(guess(i));
    std::vector<std::unique_ptr<RawConnection>> waiting;
    for (int i = 0; i < GUESSES; ++i) {
        waiting.push_back(std::make_unique<RawConnection>(server.port(), std::chrono::seconds(2), 0,
                                                          "127.0.0.3"));
        waiting.back()->send(guess(GUESSES + i));
    }

    // The real user still logs in, within the client's own bound of 5 seconds.
    try {
        ping_server(server_endpoint(), TAVI.username, TAVI.password);
    } catch (const ChatClientError& error) {
        QFAIL(qPrintable(error.text()));
    }
}

void TestServerLimits::slows_down_a_guesser_only()
{
    ServerProcess server({TAVI});
    server.use();
    const auto ping_from = [&](const char* source, const QString& password) {
        return RawConnection::exchange(server.port(), ping_line(TAVI.username, password), false,
                                       source);
    };
    const QByteArray wrong = "{\"ok\": false, \"error\": \"Invalid username or password.\"}\n";
    const QByteArray slowed =
        "{\"ok\": false, \"error\": \"Too many failed logins; try again later.\"}\n";
    for (int i = 0; i < 5; ++i)
        QCOMPARE(ping_from("127.0.0.2", u"guess %1"_s.arg(i)), wrong);
    // The guesser must wait now, even with the right password...
    QCOMPARE(ping_from("127.0.0.2", TAVI.password), slowed);
    // ...and the user, elsewhere, need not.
    QVERIFY(can_log_in(TAVI.username, TAVI.password));
}

void TestServerLimits::an_unknown_username_is_refused_as_slowly_as_the_dearest_account()
{
    // An account hashed at a higher cost than the server's own, as one made before the
    // server's --hash-cost was lowered is, until it logs in again.
    QTemporaryDir folder;
    const QString database = folder.filePath(u"chat.db"_s);
    QProcess add;
    add.start(ServerProcess::executable(),
              {u"add-user"_s, TAVI.username, TAVI.nickname, u"--database"_s, database,
               u"--hash-cost"_s, u"interactive"_s});
    add.write((TAVI.password + u'\n').toUtf8());
    add.closeWriteChannel();
    QVERIFY(add.waitForFinished(30000) && add.exitCode() == 0);
    ServerProcess server(database, {});

    // Each guess from an address of its own, so that no address is slowed down; unknown
    // usernames and wrong passwords for the account, in turn.
    QElapsedTimer timer;
    std::vector<qint64> unknown;
    std::vector<qint64> wrong;
    for (int i = 0; i < 10; ++i) {
        const QByteArray source = "127.0.5." + QByteArray::number(i + 1);
        const bool known = i % 2 == 1;
        timer.start();
        const QByteArray reply = RawConnection::exchange(
            server.port(),
            ping_line(known ? TAVI.username : u"nobody%1"_s.arg(i), u"guess %1"_s.arg(i)), false,
            source.constData());
        (known ? wrong : unknown).push_back(timer.nsecsElapsed());
        QCOMPARE(reply,
                 QByteArray("{\"ok\": false, \"error\": \"Invalid username or password.\"}\n"));
    }
    std::ranges::sort(unknown);
    std::ranges::sort(wrong);
    // Before, 0.8 ms against 206 ms: one request told them apart.
    QVERIFY2(
        unknown[2] * 2 >= wrong[2] && wrong[2] * 2 >= unknown[2],
        qPrintable(u"median refusal: %1 µs for an unknown username, %2 µs for a wrong password"_s
                       .arg(unknown[2] / 1000)
                       .arg(wrong[2] / 1000)));
}

void TestServerLimits::counts_what_one_byte_messages_cost()
{
    ServerProcess server({TAVI, BROM}, {u"--max-stored-mib"_s, u"1"_s});
    // All of Tavi's room but what three one-byte messages cost, taken by one message of 'x'
    // (each 'x' costs a byte of text and a byte of reply); far more than three bytes are left.
    const qint64 filler =
        (1024 * 1024 - 3 * cost(TAVI, BROM, "a").total() - cost(TAVI, BROM, "").total()) / 2;
    {
        SqliteStore store(server.database_path());
        store.add_message(store.find_account(TAVI.username)->id,
                          store.find_account(BROM.username)->id, QByteArray(filler, 'x'),
                          std::nullopt);
    }
    for (int i = 0; i < 3; ++i)
        QCOMPARE(send(server.port(), TAVI, BROM, u"a"_s), OK);
    QCOMPARE(send(server.port(), TAVI, BROM, u"a"_s),
             QByteArray("{\"ok\": false, \"error\": \"Your account has no room for more "
                        "messages.\"}\n"));
    QCOMPARE(stored_messages(server.database_path()), 4);
}

void TestServerLimits::counts_the_reply_bytes_of_records_exactly()
{
    ServerProcess server({TAVI, BROM});
    const QList<std::pair<const User*, QString>> sent = {
        {&TAVI, u"plain words"_s},
        {&BROM, u"\"quoted\" \\ back\tslash\nnew line"_s},
        {&TAVI, u"control \u0001 and \u0000 nul"_s},
        {&BROM, u"Grüße \U0001F600 \uFEFF"_s},
        {&TAVI, QString(4000, u'\u00e9')},
    };
    qint64 counted = 0;
    for (const auto& [from, text] : sent) {
        const User& to = from == &TAVI ? BROM : TAVI;
        QCOMPARE(send(server.port(), *from, to, text), OK);
        counted += cost(*from, to, text.toUtf8()).reply;
    }
    const QByteArray reply =
        RawConnection::exchange(server.port(), fetch_line(BROM, TAVI.username));
    const QByteArrayView opening = "\"messages\": [";
    const qsizetype records = reply.indexOf(opening) + opening.size();
    QVERIFY2(records >= opening.size() && reply.endsWith("]}\n"), reply.constData());
    // The first record has no ", " before it.
    QCOMPARE(reply.size() - 3 - records, counted - 2);
}

void TestServerLimits::refuses_a_send_beyond_the_conversations_room()
{
    ServerProcess server({TAVI, BROM, IVO}, {u"--max-stored-mib"_s, u"1024"_s});
    // All of the conversation's room but the record of one message of one character, taken by
    // one long message, stored in one go.
    const qint64 filler =
        MAX_CONVERSATION_REPLY_BYTES - cost(BROM, TAVI, "").reply - cost(TAVI, BROM, "a").reply;
    {
        SqliteStore store(server.database_path());
        store.add_message(store.find_account(BROM.username)->id,
                          store.find_account(TAVI.username)->id, QByteArray(filler, 'x'),
                          std::nullopt);
    }
    QCOMPARE(send(server.port(), TAVI, BROM, u"a"_s, u"key-1"_s), OK);
    const QByteArray full =
        "{\"ok\": false, \"error\": \"The conversation has no room for more messages.\"}\n";
    QCOMPARE(send(server.port(), TAVI, BROM, u"b"_s, u"key-2"_s), full);
    QCOMPARE(send(server.port(), BROM, TAVI, u"c"_s), full);
    // A retry of the message stored is answered as it was.
    QCOMPARE(send(server.port(), TAVI, BROM, u"a"_s, u"key-1"_s), OK);
    // Other conversations have room of their own.
    QCOMPARE(send(server.port(), TAVI, IVO, u"d"_s), OK);
    QCOMPARE(stored_messages(server.database_path()), 3);
}

QTEST_GUILESS_MAIN(TestServerLimits)
#include "test_server_limits.moc"
