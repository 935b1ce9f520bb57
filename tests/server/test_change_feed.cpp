// SPDX-License-Identifier: MIT

// Two server processes on one PostgreSQL database, the second of which hears of new messages
// through the tests' relay: passing, lagging behind the database, or gone silent. Whatever
// the relay does, a message acknowledged by the first server is in the very next fetch through
// the second, in the conversation and in the activity of the recipient's other conversations;
// a late or lost change stream may cost questions or time, never a stale answer.

#include "tests/support/demo_users.h"
#include "tests/support/json_replies.h"
#include "tests/support/link_relay.h"
#include "tests/support/postgres_database.h"
#include "tests/support/raw_connection.h"
#include "tests/support/request_lines.h"
#include "tests/support/server_process.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QUrl>

#include <chrono>
#include <optional>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

class TestChangeFeed : public QObject
{
    Q_OBJECT

private slots:
    void another_instance_reads_every_acknowledged_send_data();
    void another_instance_reads_every_acknowledged_send();
};

namespace {

using demo::ADA;
using demo::BO;
using demo::CY;
const QList<User> USERS{ADA, BO, CY};

enum class Link
{
    Passing,
    Lagging,
    LaggingBeyondPatience,
    Silent,
};

constexpr int ROUNDS = 6;

QByteArray fetch_after_line(const User& user, const QString& peer, const QString& after)
{
    const QJsonObject request{{u"action"_s, u"fetch"_s},
                              {u"username"_s, user.username},
                              {u"password"_s, user.password},
                              {u"peer"_s, peer},
                              {u"after"_s, after}};
    return QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
}

QJsonObject exchange(quint16 port, const QByteArray& line)
{
    const QJsonObject reply = QJsonDocument::fromJson(RawConnection::exchange(port, line)).object();
    if (!reply.value(u"ok"_s).toBool())
        qWarning("refused: %s", qPrintable(reply.value(u"error"_s).toString()));
    return reply;
}

} // namespace

void TestChangeFeed::another_instance_reads_every_acknowledged_send_data()
{
    QTest::addColumn<Link>("link");
    QTest::newRow("passing") << Link::Passing;
    // Within the time a fetch waits for the feed: the fetches wait for it.
    QTest::newRow("lagging 60 ms each way") << Link::Lagging;
    // Beyond it: the fetches ask the database.
    QTest::newRow("lagging 400 ms each way") << Link::LaggingBeyondPatience;
    QTest::newRow("silent") << Link::Silent;
}

void TestChangeFeed::another_instance_reads_every_acknowledged_send()
{
    QFETCH(Link, link);
    const PostgresDatabase database;
    LinkRelay relay(static_cast<quint16>(QUrl(database.url()).port()));
    QUrl through_relay(database.url());
    through_relay.setPort(relay.port());
    const ServerProcess writer(database.url(), USERS);
    const ServerProcess reader(database.url(), {},
                               {u"--changes-database"_s, through_relay.toString()});
    // The reader listens once its feed has connected.
    QTRY_VERIFY_WITH_TIMEOUT(relay.connections_made() > 0, 5000);
    QTest::qWait(200);

    switch (link) {
    case Link::Passing:
        break;
    case Link::Lagging:
        relay.delay(60ms);
        break;
    case Link::LaggingBeyondPatience:
        relay.delay(400ms);
        break;
    case Link::Silent:
        relay.silence();
        break;
    }

    // The reader's cache holds both conversations and Ada's counts before every send.
    QJsonObject polled = exchange(reader.port(), fetch_line(ADA, BO.username));
    QString cursor = polled.value(u"cursor"_s).toString();
    QVERIFY(!cursor.isEmpty());
    for (int round = 1; round <= ROUNDS; ++round) {
        polled = exchange(reader.port(), fetch_after_line(ADA, BO.username, cursor));
        QVERIFY(polled.value(u"ok"_s).toBool());
        QVERIFY(message_texts(exchange(reader.port(), fetch_line(BO, ADA.username))).size() ==
                round - 1);
        cursor = polled.value(u"cursor"_s).toString();

        const QString text = u"round %1"_s.arg(round);
        QVERIFY(exchange(writer.port(), send_line(BO, ADA.username, text)).value(u"ok"_s).toBool());
        polled = exchange(reader.port(), fetch_after_line(ADA, BO.username, cursor));
        QCOMPARE(message_texts(polled), QStringList{text});
        cursor = polled.value(u"cursor"_s).toString();
        QCOMPARE(message_texts(exchange(reader.port(), fetch_line(BO, ADA.username))).size(),
                 round);

        QVERIFY(exchange(writer.port(), send_line(CY, ADA.username, text)).value(u"ok"_s).toBool());
        polled = exchange(reader.port(), fetch_after_line(ADA, BO.username, cursor));
        QCOMPARE(message_texts(polled), QStringList{});
        QCOMPARE(polled.value(u"activity"_s).toObject().value(CY.username).toInt(), round);
        cursor = polled.value(u"cursor"_s).toString();
    }
    relay.pass();
}

QTEST_GUILESS_MAIN(TestChangeFeed)
#include "test_change_feed.moc"
