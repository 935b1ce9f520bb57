// SPDX-License-Identifier: MIT

#include "tests/support/postgres_database.h"
#include "tests/support/raw_connection.h"
#include "tests/support/request_lines.h"
#include "tests/support/server_process.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <sqlite3.h>

#include <csignal>
#include <map>
#include <memory>
#include <stdexcept>

using namespace Qt::StringLiterals;

// The server's side of the extension that murmelo and murmelo-server speak beyond the plain
// protocol: the cursor of every fetch reply, the fetch that sends it back as "after" and gets
// only what came since with the activity of the other conversations, and the send key that
// stores a retried send once.
class TestIncrementalFetch : public QObject
{
    Q_OBJECT

private slots:
    // none
    void answers_a_cursor_by_what_it_can_vouch_for_data();
    void answers_a_cursor_by_what_it_can_vouch_for();
    void incremental_replies_add_up_to_the_full_conversation();
    void stores_a_send_retried_after_a_time_out_once_data();
    void stores_a_send_retried_after_a_time_out_once();
    void merges_a_send_key_only_for_the_same_sender_recipient_and_text();
    void refuses_a_malformed_key_or_cursor_data();
    void refuses_a_malformed_key_or_cursor();
    void does_not_commit_a_send_whose_client_has_gone();
};

namespace {

const User ALICE{u"alice"_s, u"alice-secret-1"_s, u"Alice"_s};
const User BOB{u"bob"_s, u"bob-secret-2"_s, u"Bob"_s};
const User CAROL{u"carol"_s, u"carol-secret-3"_s, u"Carol"_s};
const User DAVE{u"dave"_s, u"dave-secret-4"_s, u"Dave"_s};
const QList<User> USERS{ALICE, BOB, CAROL, DAVE};

// Takes the members by value and adds the action and the login, so callers pass only what is
// particular to their request. The line feed ends the request.
QByteArray line_of(const User& user, const QString& action, QJsonObject members)
{
    members.insert(u"action"_s, action);
    members.insert(u"username"_s, user.username);
    members.insert(u"password"_s, user.password);
    return QJsonDocument(members).toJson(QJsonDocument::Compact) + '\n';
}

// The cursor is a JSON value and not a string, so that the tests can also send a number, null or
// an object in its place.
QByteArray fetch_after_line(const User& user, const QString& peer, const QJsonValue& after)
{
    return line_of(user, u"fetch"_s, {{u"peer"_s, peer}, {u"after"_s, after}});
}

QByteArray send_key_line(const User& user, const QString& recipient, const QString& text,
                         const QJsonValue& key)
{
    return line_of(user, u"send"_s,
                   {{u"recipient"_s, recipient}, {u"text"_s, text}, {u"key"_s, key}});
}

// One reply: its bytes and what they parse to.
struct Reply
{
    // Kept beside the parsed object because parsing loses the order and spacing of the members,
    // which the fixed forms below check.
    QByteArray raw;
    QJsonObject object;

    // Only a reply that continues from the sent cursor repeats it as "after"; a full reply to a
    // rejected cursor lacks the member.
    bool incremental() const { return object.contains(u"after"_s); }
    QString cursor() const { return object.value(u"cursor"_s).toString(); }
    QJsonArray messages() const { return object.value(u"messages"_s).toArray(); }
};

// Bytes that do not parse give an empty object, so "ok" then reads as false and the lists as
// empty.
Reply exchange(quint16 port, const QByteArray& line)
{
    Reply reply;
    reply.raw = RawConnection::exchange(port, line);
    reply.object = QJsonDocument::fromJson(reply.raw).object();
    return reply;
}

QStringList texts_of(const QJsonArray& messages)
{
    QStringList texts;
    for (const QJsonValue& message : messages)
        texts << message.toObject().value(u"text"_s).toString();
    return texts;
}

// The fixed forms of the three successful fetch replies; a cursor is 44 characters of the
// base64url alphabet.
const QRegularExpression
    FULL_REPLY(uR"(^\{"ok": true, "cursor": "[A-Za-z0-9_-]{44}", "messages": \[.*\]\}\n$)"_s);
// The full reply to a request that carried a cursor the server did not accept: it has the
// activity, but no "after".
const QRegularExpression FULL_REPLY_WITH_ACTIVITY(
    uR"(^\{"ok": true, "cursor": "[A-Za-z0-9_-]{44}", "activity": \{[^}]*\}, "messages": \[.*\]\}\n$)"_s);
const QRegularExpression INCREMENTAL_REPLY(
    uR"(^\{"ok": true, "after": "[A-Za-z0-9_-]{44}", "cursor": "[A-Za-z0-9_-]{44}", "activity": \{[^}]*\}, "messages": \[.*\]\}\n$)"_s);

bool matches(const QRegularExpression& form, const QByteArray& raw)
{
    return form.match(QString::fromUtf8(raw)).hasMatch();
}

// A cursor with one character in its middle changed to another of the same alphabet.
QString garbled(QString cursor)
{
    const qsizetype middle = cursor.size() / 2;
    // An A becomes B and anything else becomes A, so the result differs from the cursor while its
    // length stays right. The cursor must not be empty, since a character is replaced in place.
    cursor[middle] = cursor[middle] == u'A' ? u'B' : u'A';
    return cursor;
}

// The messages of `user`'s conversation with `peer`, counted by text.
qsizetype count_of(quint16 port, const User& user, const QString& peer, const QString& text)
{
    const Reply reply = exchange(port, fetch_line(user, peer));
    return texts_of(reply.messages()).count(text);
}

// Whether a reply holds only the messages after the cursor or the whole conversation.
enum class Expect
{
    Incremental,
    Full,
};

// Which cursor a row of the table sends.
enum class Source
{
    Latest,
    BeforeAnyMessage,
    OtherConversation,
    OtherUsersConversation,
    Garbled,
    Truncated,
    Empty,
    LatestAfterRestart,
};

} // namespace

// The latest cursor is taken just before "three" is sent, so an incremental reply to it holds that
// one message. A cursor the server cannot accept is no error: the reply falls back to all three
// messages.
void TestIncrementalFetch::answers_a_cursor_by_what_it_can_vouch_for_data()
{
    QTest::addColumn<Source>("source");
    QTest::addColumn<Expect>("expect");
    QTest::addColumn<QStringList>("texts");

    const QStringList all{u"one"_s, u"two"_s, u"three"_s};
    QTest::newRow("the latest cursor")
        << Source::Latest << Expect::Incremental << QStringList{u"three"_s};
    QTest::newRow("an old cursor sent again")
        << Source::BeforeAnyMessage << Expect::Incremental << all;
    QTest::newRow("the latest cursor after a restart")
        << Source::LatestAfterRestart << Expect::Incremental << QStringList{u"three"_s};
    QTest::newRow("the user's cursor of another conversation")
        << Source::OtherConversation << Expect::Full << all;
    QTest::newRow("another user's cursor for the same peer")
        << Source::OtherUsersConversation << Expect::Full << all;
    QTest::newRow("garbled") << Source::Garbled << Expect::Full << all;
    QTest::newRow("truncated") << Source::Truncated << Expect::Full << all;
    QTest::newRow("empty") << Source::Empty << Expect::Full << all;
}

// Collects cursors at different points of a small exchange among four users, sends the one the row
// names, and checks the messages, the activity and the form of the reply. Then it fetches once
// more with the new cursor, to show that the chain goes on from either form.
void TestIncrementalFetch::answers_a_cursor_by_what_it_can_vouch_for()
{
    QFETCH(Source, source);
    QFETCH(Expect, expect);
    QFETCH(QStringList, texts);

    ServerProcess server(USERS);
    const auto fetch = [&](const User& user, const User& peer) {
        const Reply reply = exchange(server.port(), fetch_line(user, peer.username));
        // Throws because the QVERIFY macros return without a value, which a lambda that returns a
        // cursor cannot do.
        if (!matches(FULL_REPLY, reply.raw))
            throw std::runtime_error("not a full reply: " + reply.raw.toStdString());
        return reply.cursor();
    };
    const auto send = [&](const User& user, const User& peer, const QString& text) {
        // Throws here as well: a failed QVERIFY would leave only the lambda, and the test would go
        // on with a message missing.
        if (exchange(server.port(), send_line(user, peer.username, text)).raw != "{\"ok\": true}\n")
            throw std::runtime_error("a send failed");
    };

    // Taken while the conversation is still empty, so that even the cursor of no messages must be
    // usable later.
    const QString before_any = fetch(ALICE, BOB);
    send(ALICE, BOB, u"one"_s);
    send(BOB, ALICE, u"two"_s);
    // Of the three sends that follow, only this one may count in alice's activity; the other two
    // are not addressed to her.
    send(CAROL, ALICE, u"from carol"_s);
    send(CAROL, BOB, u"carol to bob"_s);
    send(DAVE, CAROL, u"not alice's"_s);
    const QString latest = fetch(ALICE, BOB);
    const QString with_carol = fetch(ALICE, CAROL);
    // Carol's conversation with bob has the same peer as alice's, so a server that checked only
    // the peer would wrongly accept this cursor.
    const QString carols = fetch(CAROL, BOB);
    send(BOB, ALICE, u"three"_s);

    QString after;
    switch (source) {
    case Source::Latest:
        after = latest;
        break;
    case Source::BeforeAnyMessage:
        after = before_any;
        break;
    case Source::OtherConversation:
        after = with_carol;
        break;
    case Source::OtherUsersConversation:
        after = carols;
        break;
    case Source::Garbled:
        after = garbled(latest);
        break;
    case Source::Truncated:
        after = latest.chopped(1);
        break;
    case Source::Empty:
        break;
    case Source::LatestAfterRestart:
        after = latest;
        // A clean exit and a new start of the same server: the cursor must outlive the process
        // that issued it.
        QCOMPARE(server.stop(), 0);
        server.start();
        break;
    }

    // The port is asked for again here, after a possible restart, and not remembered from before.
    const Reply reply = exchange(server.port(), fetch_after_line(ALICE, BOB.username, after));
    QCOMPARE(texts_of(reply.messages()), texts);
    // Only the other peers who wrote to alice, with how many messages each.
    QCOMPARE(reply.object.value(u"activity"_s).toObject(), (QJsonObject{{u"carol"_s, 1}}));
    if (expect == Expect::Incremental) {
        QVERIFY2(matches(INCREMENTAL_REPLY, reply.raw), reply.raw.constData());
        QCOMPARE(reply.object.value(u"after"_s).toString(), after);
    } else {
        QVERIFY2(matches(FULL_REPLY_WITH_ACTIVITY, reply.raw), reply.raw.constData());
    }

    // The new cursor brings nothing more, on every form of reply; the full fetch ends where it
    // does.
    const Reply again =
        exchange(server.port(), fetch_after_line(ALICE, BOB.username, reply.cursor()));
    QVERIFY2(matches(INCREMENTAL_REPLY, again.raw), again.raw.constData());
    QCOMPARE(again.messages(), QJsonArray());
    QCOMPARE(again.cursor(), reply.cursor());
    QCOMPARE(fetch(ALICE, BOB), reply.cursor());
    // Bob's view of the same conversation ends at the same place.
    QCOMPARE(fetch(BOB, ALICE), reply.cursor());
}

// Takes random steps against two servers on one database while keeping a model of what two chat
// windows hold. At each fetch the model predicts whether the reply is incremental or full, applies
// it, and compares the window with a full fetch made right after. A lost, repeated or misplaced
// message therefore shows at the step that caused it.
void TestIncrementalFetch::incremental_replies_add_up_to_the_full_conversation()
{
    std::unique_ptr<PostgresDatabase> database;
    try {
        database = std::make_unique<PostgresDatabase>();
    } catch (const std::runtime_error& error) {
        // A machine on which the database cannot be set up skips the test instead of failing it.
        QSKIP(error.what());
    }
    std::vector<std::unique_ptr<ServerProcess>> servers;
    servers.push_back(std::make_unique<ServerProcess>(database->url(), USERS));
    // Gets no users of its own, as it works on the database that the first server was given them
    // for.
    servers.push_back(std::make_unique<ServerProcess>(database->url(), QList<User>()));

    const quint32 seed = QRandomGenerator::global()->generate();
    // Printed so that the choices of a failing run can be repeated by putting the number in place
    // of the generated one.
    qInfo("seed %u", seed);
    QRandomGenerator random(seed);
    const auto any_server = [&]() -> ServerProcess& {
        return *servers[random.bounded(static_cast<int>(servers.size()))];
    };

    // What one chat window of alice's or bob's holds, and every cursor it was given with what
    // the window held then.
    struct Window
    {
        const User* user;
        const User* peer;
        QString cursor;
        QJsonArray seen;
        // Maps a cursor to the window's content when it was received, which is what an incremental
        // reply to that cursor must be added to.
        std::map<QString, QJsonArray> at_cursor;
    };
    Window windows[] = {{&ALICE, &BOB, {}, {}, {}}, {&BOB, &ALICE, {}, {}, {}}};
    // Messages carol has sent to alice and to bob.
    QHash<QString, int> from_carol;
    // Cursors of carol's conversation with dave: genuine ones, but not valid for alice or bob.
    QStringList foreign_cursors;
    int sent = 0;
    int incremental = 0;

    constexpr int STEPS = 150;
    for (int step = 0; step < STEPS; ++step) {
        // Out of 100, the values 0 to 29 send between alice and bob, 30 to 39 send from carol, 40
        // to 43 restart a server, and 44 to 99 fetch. Among the fetches, 44 to 51 use a bad cursor
        // and 52 to 59 an earlier one, if the window has any cursor yet; the rest use the latest.
        const int kind = random.bounded(100);
        if (kind < 30) {
            const bool by_alice = random.bounded(2) == 0;
            const User& from = by_alice ? ALICE : BOB;
            const User& to = by_alice ? BOB : ALICE;
            const Reply reply =
                exchange(any_server().port(), send_line(from, to.username, u"m%1"_s.arg(++sent)));
            QVERIFY2(reply.raw == "{\"ok\": true}\n", reply.raw.constData());
            continue;
        }
        if (kind < 40) {
            // Carol writes to alice or bob, or carol and dave talk among themselves.
            const int which = random.bounded(3);
            const User& to = which == 0 ? ALICE : which == 1 ? BOB : DAVE;
            const Reply reply =
                exchange(any_server().port(), send_line(CAROL, to.username, u"c%1"_s.arg(step)));
            QVERIFY2(reply.raw == "{\"ok\": true}\n", reply.raw.constData());
            // Only messages to alice or bob enter the expected activity; one to dave yields a
            // foreign cursor instead.
            if (which < 2)
                ++from_carol[to.username];
            else
                foreign_cursors
                    << exchange(any_server().port(), fetch_line(CAROL, DAVE.username)).cursor();
            continue;
        }
        if (kind < 44) {
            // Held by reference, so that the server stopped is the one started again and not a
            // second random choice.
            ServerProcess& server = any_server();
            QCOMPARE(server.stop(), 0);
            server.start();
            continue;
        }

        Window& window = windows[random.bounded(2)];
        QString after = window.cursor;
        Expect expect = Expect::Incremental;
        QJsonArray base = window.seen;
        if (kind < 52 && !window.cursor.isEmpty()) {
            // A cursor that no server vouches for.
            const int how = random.bounded(3);
            // The cursor is garbled, cut short or taken from strangers. Cutting keeps between none
            // and all but one of the characters; if none are left, the request below becomes a
            // plain fetch.
            if (how == 0)
                after = garbled(window.cursor);
            else if (how == 1)
                after = window.cursor.first(random.bounded(static_cast<int>(window.cursor.size())));
            else if (!foreign_cursors.isEmpty())
                after = foreign_cursors[random.bounded(static_cast<int>(foreign_cursors.size()))];
            else
                after = u"not a cursor"_s;
            expect = Expect::Full;
        } else if (kind < 60 && !window.at_cursor.empty()) {
            // One it was given before, sent again.
            auto it = window.at_cursor.begin();
            std::advance(it, random.bounded(static_cast<int>(window.at_cursor.size())));
            // The reply must continue from the content of that time: a cursor received at three
            // messages, sent when there are five, brings two, which are added to those three.
            after = it->first;
            base = it->second;
        }
        // Covers a window that has no cursor yet as well as one cut down to nothing; both send a
        // plain fetch, which is answered in full.
        if (after.isEmpty())
            expect = Expect::Full;

        const Reply reply =
            after.isEmpty()
                ? exchange(any_server().port(), fetch_line(*window.user, window.peer->username))
                : exchange(any_server().port(),
                           fetch_after_line(*window.user, window.peer->username, after));
        QVERIFY2(reply.object.value(u"ok"_s).toBool(), reply.raw.constData());
        QCOMPARE(reply.incremental(), expect == Expect::Incremental);
        const QJsonArray messages = reply.messages();
        // No reply may hold a message from outside the window's two users, even when the cursor
        // sent belongs to another conversation.
        for (const QJsonValue& message : messages) {
            const QStringList pair{message[u"sender"_s].toString(),
                                   message[u"recipient"_s].toString()};
            QVERIFY2(pair.contains(window.user->username) && pair.contains(window.peer->username),
                     reply.raw.constData());
        }
        // An incremental reply extends the content known at the cursor sent; a full one replaces
        // the window's content.
        if (reply.incremental()) {
            QCOMPARE(reply.object.value(u"after"_s).toString(), after);
            for (const QJsonValue& message : messages)
                base.append(message);
            window.seen = base;
            ++incremental;
        } else {
            window.seen = messages;
        }
        window.cursor = reply.cursor();
        window.at_cursor[window.cursor] = window.seen;

        // A plain fetch is answered without activity, so there is something to compare only when a
        // cursor was sent.
        if (!after.isEmpty()) {
            QJsonObject expected_activity;
            // A peer who has written nothing is expected to be absent, not listed with zero.
            if (from_carol.value(window.user->username) > 0)
                expected_activity.insert(CAROL.username, from_carol.value(window.user->username));
            QCOMPARE(reply.object.value(u"activity"_s).toObject(), expected_activity);
        }
        // May go to the other server, so a message answered by one must be visible through both at
        // once.
        const Reply full =
            exchange(any_server().port(), fetch_line(*window.user, window.peer->username));
        QCOMPARE(window.seen, full.messages());
    }
    // With 150 steps, more than 15 incremental replies are required; otherwise a server that
    // answered in full every time it could would pass unnoticed.
    QVERIFY2(incremental > STEPS / 10, qPrintable(u"%1 incremental replies"_s.arg(incremental)));
}

// The delays aim at different stages of the send. Where exactly the server stops depends on
// timing, but the expected result is the same for each row.
void TestIncrementalFetch::stores_a_send_retried_after_a_time_out_once_data()
{
    QTest::addColumn<int>("pause_after_ms");
    QTest::newRow("paused at once") << 0;
    QTest::newRow("paused while storing") << 5;
    QTest::newRow("paused after storing") << 300;
}

// Stops the server's process during a send, lets the client give up, resumes the server and
// repeats the same request line. Whether the first attempt was stored before, after or not at all,
// the message must end up in the conversation exactly once.
void TestIncrementalFetch::stores_a_send_retried_after_a_time_out_once()
{
    QFETCH(int, pause_after_ms);
    ServerProcess server(USERS);
    // The password passes once, so that the send goes straight to the store.
    QCOMPARE(exchange(server.port(), ping_line(ALICE)).raw, QByteArray("{\"ok\": true}\n"));

    const QByteArray line = send_key_line(ALICE, BOB.username, u"only once"_s, u"key-1"_s);
    {
        // The client's own time-out.
        RawConnection first(server.port(), std::chrono::seconds(5));
        first.send(line);
        QThread::msleep(pause_after_ms);
        // A stopped process keeps its sockets open, so the client meets silence and not a closed
        // connection, as with a server that hangs.
        QCOMPARE(::kill(static_cast<pid_t>(server.process_id()), SIGSTOP), 0);
        // Whatever comes, if anything, the client has given up by the end of its time-out.
        first.receive_all();
    }
    QThread::msleep(1000);
    // The server must run again before the next exchange, which would otherwise get no answer.
    QCOMPARE(::kill(static_cast<pid_t>(server.process_id()), SIGCONT), 0);

    // The user sends again, with the same key.
    const QByteArray retry_reply = exchange(server.port(), line).raw;
    // A retry is answered like a first send; the client is not told whether the message was
    // already there.
    QVERIFY2(retry_reply == "{\"ok\": true}\n", qPrintable(server.log()));
    // Counted from bob's side, so a second copy delivered to the recipient would show. The third
    // send below checks that the key still holds after a successful retry.
    QCOMPARE(count_of(server.port(), BOB, ALICE.username, u"only once"_s), 1);
    QCOMPARE(exchange(server.port(), line).raw, QByteArray("{\"ok\": true}\n"));
    QCOMPARE(count_of(server.port(), BOB, ALICE.username, u"only once"_s), 1);
}

// Uses one key for all keyed sends and varies the sender, the recipient and the text in turn. Only
// the exact repetition may be merged.
void TestIncrementalFetch::merges_a_send_key_only_for_the_same_sender_recipient_and_text()
{
    ServerProcess server(USERS);
    const auto send = [&](const User& from, const User& to, const QString& text) {
        return exchange(server.port(), send_key_line(from, to.username, text, u"same"_s)).raw;
    };
    const QByteArray ok = "{\"ok\": true}\n";
    QCOMPARE(send(ALICE, BOB, u"hello"_s), ok);
    QCOMPARE(send(ALICE, BOB, u"hello"_s), ok);
    QCOMPARE(send(ALICE, BOB, u"hello again"_s), ok);
    QCOMPARE(send(BOB, ALICE, u"hello"_s), ok);
    QCOMPARE(send(ALICE, CAROL, u"hello"_s), ok);
    // Without a key, every send is a message.
    QCOMPARE(exchange(server.port(), send_line(ALICE, BOB.username, u"hello"_s)).raw, ok);

    // Five keyed and unkeyed sends went between alice and bob besides the one to carol. The
    // repeated "hello" is merged, which leaves the first, "hello again", bob's own and the one
    // without a key.
    QCOMPARE(texts_of(exchange(server.port(), fetch_line(ALICE, BOB.username)).messages()),
             (QStringList{u"hello"_s, u"hello again"_s, u"hello"_s, u"hello"_s}));
    QCOMPARE(count_of(server.port(), ALICE, CAROL.username, u"hello"_s), 1);
    // The counts of the activity count every message stored, and only those.
    const Reply reply = exchange(server.port(), fetch_after_line(CAROL, DAVE.username, u"none"_s));
    QCOMPARE(reply.object.value(u"activity"_s).toObject(), (QJsonObject{{u"alice"_s, 1}}));
    const Reply bobs = exchange(server.port(), fetch_after_line(BOB, CAROL.username, u"none"_s));
    // Three from alice: the first "hello", "hello again" and the one without a key. The merged
    // repetition must not raise the count.
    QCOMPARE(bobs.object.value(u"activity"_s).toObject(), (QJsonObject{{u"alice"_s, 3}}));
}

// A row with an empty error expects the request to succeed; the others expect exactly the given
// text.
void TestIncrementalFetch::refuses_a_malformed_key_or_cursor_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("error");

    const QString bad_key = u"The key of the request is not 1 to 64 printable ASCII characters."_s;
    const QString bad_cursor = u"The cursor of the request is not a string."_s;
    QTest::newRow("key a number") << send_key_line(ALICE, BOB.username, u"hi"_s, 5) << bad_key;
    // A member that is present but null is refused; it does not count as left out.
    QTest::newRow("key null") << send_key_line(ALICE, BOB.username, u"hi"_s, QJsonValue())
                              << bad_key;
    QTest::newRow("key empty") << send_key_line(ALICE, BOB.username, u"hi"_s, u""_s) << bad_key;
    QTest::newRow("key of 65") << send_key_line(ALICE, BOB.username, u"hi"_s, QString(65, u'k'))
                               << bad_key;
    QTest::newRow("key not ASCII")
        << send_key_line(ALICE, BOB.username, u"hi"_s, u"cl\u00e9"_s) << bad_key;
    QTest::newRow("key with a line feed")
        << send_key_line(ALICE, BOB.username, u"hi"_s, u"a\nb"_s) << bad_key;
    // The longest key allowed, made of the last printable ASCII character, so it sits on the
    // limits of both length and range.
    QTest::newRow("key of 64") << send_key_line(ALICE, BOB.username, u"hi"_s, QString(64, u'~'))
                               << QString();
    QTest::newRow("cursor a number") << fetch_after_line(ALICE, BOB.username, 7) << bad_cursor;
    QTest::newRow("cursor an object")
        << fetch_after_line(ALICE, BOB.username, QJsonObject{}) << bad_cursor;
    QTest::newRow("cursor null") << fetch_after_line(ALICE, BOB.username, QJsonValue())
                                 << bad_cursor;
    // A member that the action does not use is ignored, as every other one.
    QTest::newRow("cursor on a send")
        << line_of(ALICE, u"send"_s,
                   {{u"recipient"_s, BOB.username}, {u"text"_s, u"x"_s}, {u"after"_s, 7}})
        << QString();
    QTest::newRow("key on a fetch")
        << line_of(ALICE, u"fetch"_s, {{u"peer"_s, BOB.username}, {u"key"_s, 7}}) << QString();
    // The form is checked before the password.
    QTest::newRow("bad key, wrong password")
        << send_key_line(User{u"alice"_s, u"wrong"_s, {}}, BOB.username, u"hi"_s, 1) << bad_key;
}

void TestIncrementalFetch::refuses_a_malformed_key_or_cursor()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, error);
    ServerProcess server(USERS);
    const Reply reply = exchange(server.port(), line);
    if (error.isEmpty()) {
        QVERIFY2(reply.object.value(u"ok"_s).toBool(), reply.raw.constData());
        return;
    }
    // Comparing the whole object also rules out further members beside the error.
    QCOMPARE(reply.object, (QJsonObject{{u"ok"_s, false}, {u"error"_s, error}}));
}

// Makes a send wait for the database's write lock until its client's time is up. The lock is taken
// at 0 ms, the server should close the connection at about 1000 ms, and the lock is released at
// 1300 ms or later. The waiting write can then proceed, but must find its deadline passed and
// store nothing.
void TestIncrementalFetch::does_not_commit_a_send_whose_client_has_gone()
{
    ServerProcess server(USERS, {u"--idle-timeout"_s, u"1"_s});
    // Checks the password beforehand, so that the one second allowed to the send is spent waiting
    // for the lock.
    QCOMPARE(exchange(server.port(), ping_line(ALICE)).raw, QByteArray("{\"ok\": true}\n"));

    // Another process holds the file's write lock past the send's deadline, and lets go of it
    // before the store gives up waiting.
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open(server.database_path().toUtf8().constData(), &db), SQLITE_OK);
    // Closes the connection on an early return from a failed check too, which also ends an open
    // transaction and frees the lock.
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(db, sqlite3_close);
    // The server may still be noting the address of the ping's login.
    sqlite3_busy_timeout(db, 5000);
    // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write and
    // hold nothing back.
    QCOMPARE(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    QElapsedTimer held;
    held.start();
    // The client waits far longer than the server's one second, so that an end without data comes
    // from the server closing and not from the client giving up.
    RawConnection client(server.port(), std::chrono::seconds(10));
    client.send(send_line(ALICE, BOB.username, u"too late"_s));
    // The server closes at its deadline without a word: the message may not be stored yet.
    QCOMPARE(client.receive_all(), QByteArray());
    QVERIFY2(held.elapsed() < 1800, "the server took too long to give up on its client");
    // Keeps the lock until 1300 ms after it was taken: if 1050 ms have passed, it sleeps 250 more.
    // The lower bound of zero matters because a negative value would turn into a huge unsigned
    // sleep.
    QThread::msleep(static_cast<unsigned long>(std::max<qint64>(0, 1300 - held.elapsed())));
    // Gives up the lock without having changed anything in the database.
    QCOMPARE(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);

    // The writer had the lock soon after, and found the deadline passed.
    QThread::msleep(800);
    QCOMPARE(count_of(server.port(), ALICE, BOB.username, u"too late"_s), 0);
    // Sends that are in time are stored.
    QCOMPARE(exchange(server.port(), send_line(ALICE, BOB.username, u"in time"_s)).raw,
             QByteArray("{\"ok\": true}\n"));
}

QTEST_GUILESS_MAIN(TestIncrementalFetch)
#include "test_incremental_fetch.moc"
