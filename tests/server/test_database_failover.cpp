// SPDX-License-Identifier: MIT

#include "tests/support/demo_users.h"
#include "tests/support/failover_cluster.h"
#include "tests/support/json_replies.h"
#include "tests/support/raw_connection.h"
#include "tests/support/request_lines.h"
#include "tests/support/server_process.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;

// Two server instances on PostgreSQL under Patroni with etcd, with the settings that
// deploy/patroni/patroni.yml ships: when the primary's host dies under senders and readers, the
// standby is promoted with no hand on it, the instances find it by themselves, nothing
// acknowledged is lost or stored twice, and the old primary, started again, comes back as a
// standby that takes no write. When the standby dies instead, the primary stops waiting for
// it within seconds.
class TestDatabaseFailover : public QObject
{
    Q_OBJECT

private slots:
    void a_dead_primary_is_replaced_without_losing_a_send();
    void a_dead_standby_holds_commits_up_for_seconds();
};

namespace {

using demo::ADA;
using demo::BO;
const QList<User> USERS{ADA, BO};

constexpr auto UNREACHABLE = "The server cannot reach its database; try again shortly.";
// How long sends may fail after the primary dies before one succeeds again.
constexpr qint64 FAILOVER_LIMIT_MS = 30000;
// How long the standby's death may hold commits up: some seconds, never for ever.
constexpr qint64 STANDBY_LOSS_LIMIT_MS = 30000;

// What one client saw: it sends through one instance and reads through the other.
struct ClientRun
{
    QStringList acknowledged;
    QStringList refusals;
    QStringList faults;
    // Milliseconds from the start of the run to each acknowledgement.
    QList<qint64> acknowledged_at;
};

// Sends numbered texts from `user` to `peer` through `send_port` until `stop`, and after
// each acknowledged one fetches the conversation through `fetch_port`, which must hold it.
void run_client(quint16 send_port, quint16 fetch_port, const User& user, const User& peer,
                const QElapsedTimer& clock, const std::atomic<bool>& stop, ClientRun& run)
{
    for (int k = 0; !stop && k < 100000; ++k) {
        const QString text = u"%1-%2"_s.arg(user.username).arg(k);
        const QJsonObject sent = exchange_object(send_port, send_line(user, peer.username, text));
        if (!sent.value(u"ok"_s).toBool()) {
            run.refusals << (sent.isEmpty() ? u"(no answer)"_s : sent.value(u"error"_s).toString());
            QThread::msleep(100);
            continue;
        }
        run.acknowledged << text;
        run.acknowledged_at << clock.elapsed();
        // Read-your-writes across instances; a refusal is allowed, a stale answer is not.
        for (int attempt = 0; attempt < 50 && !stop; ++attempt) {
            const QJsonObject fetched =
                exchange_object(fetch_port, fetch_line(user, peer.username));
            if (fetched.value(u"ok"_s).toBool()) {
                if (!message_texts(fetched).contains(text))
                    run.faults << u"a fetch after the send of %1 missed it"_s.arg(text);
                break;
            }
            QThread::msleep(100);
        }
    }
}

// The first acknowledgement at or after `since_ms`, or -1.
qint64 first_acknowledged_after(const QList<ClientRun>& runs, qint64 since_ms)
{
    qint64 first = -1;
    for (const ClientRun& run : runs) {
        for (const qint64 at : run.acknowledged_at) {
            if (at >= since_ms && (first < 0 || at < first))
                first = at;
        }
    }
    return first;
}

std::unique_ptr<FailoverCluster> start_cluster(QString& failure)
{
    try {
        return std::make_unique<FailoverCluster>();
    } catch (const std::runtime_error& error) {
        failure = QString::fromUtf8(error.what());
        return nullptr;
    }
}

} // namespace

void TestDatabaseFailover::a_dead_primary_is_replaced_without_losing_a_send()
{
    QString failure;
    const auto started = start_cluster(failure);
    QVERIFY2(started, qPrintable(failure));
    FailoverCluster& cluster = *started;
    const QString old_primary = cluster.primary();
    QVERIFY2(old_primary == u"node1"_s,
             qPrintable(u"the primary is \"%1\":\n"_s.arg(old_primary) + cluster.state()));
    ServerProcess one(cluster.url(), USERS);
    ServerProcess two(cluster.url(), {});

    // Each client sends through one instance and reads through the other.
    QList<ClientRun> runs(2);
    std::atomic<bool> stop = false;
    QElapsedTimer clock;
    clock.start();
    std::vector<std::thread> clients;
    clients.emplace_back(
        [&] { run_client(one.port(), two.port(), ADA, BO, clock, stop, runs[0]); });
    clients.emplace_back(
        [&] { run_client(two.port(), one.port(), BO, ADA, clock, stop, runs[1]); });

    QThread::msleep(1500);
    cluster.kill(old_primary);
    // Counted from when every process of the node is gone.
    const qint64 killed_at = clock.elapsed();
    // Until a send succeeds again, and two seconds of sends after it, or the limit.
    qint64 back_at = -1;
    while (clock.elapsed() < killed_at + FAILOVER_LIMIT_MS + 5000) {
        // An answer already on its way at the kill is not a sign of the new primary.
        back_at = first_acknowledged_after(runs, killed_at + 1000);
        if (back_at >= 0 && clock.elapsed() > back_at + 2000)
            break;
        QThread::msleep(100);
    }
    stop = true;
    for (std::thread& client : clients)
        client.join();

    QVERIFY2(back_at >= 0,
             qPrintable(u"no send succeeded after the primary died; the "
                        u"cluster:\n%1\nan instance's log:\n%2"_s.arg(cluster.state(), one.log())));
    qInfo("sends succeeded again %lld ms after the primary was killed", back_at - killed_at);
    QVERIFY2(back_at - killed_at <= FAILOVER_LIMIT_MS,
             qPrintable(u"sends succeeded again only after %1 ms"_s.arg(back_at - killed_at)));
    QCOMPARE(cluster.primary(), FailoverCluster::other(old_primary));

    // The instance may still be connecting again to the new primary: a few tries.
    QJsonObject fetched;
    for (int i = 0; i < 50 && !fetched.value(u"ok"_s).toBool(); ++i) {
        if (i > 0)
            QThread::msleep(200);
        fetched = exchange_object(one.port(), fetch_line(ADA, BO.username));
    }
    QVERIFY2(fetched.value(u"ok"_s).toBool(),
             qPrintable(u"the last fetch got: "_s +
                        QString::fromUtf8(QJsonDocument(fetched).toJson(QJsonDocument::Compact))));
    const QStringList conversation = message_texts(fetched);
    for (const ClientRun& run : runs) {
        QVERIFY2(run.faults.isEmpty(), qPrintable(run.faults.join(u"; "_s)));
        for (const QString& refusal : run.refusals)
            QCOMPARE(refusal, QString::fromLatin1(UNREACHABLE));
        for (const QString& text : run.acknowledged)
            QVERIFY2(
                conversation.count(text) == 1,
                qPrintable(u"%1 is stored %2 times"_s.arg(text).arg(conversation.count(text))));
    }
    QCOMPARE(QSet<QString>(conversation.cbegin(), conversation.cend()).size(), conversation.size());

    // The old primary, started again, must never take a write: its Patroni reads the leader
    // key first and brings it back as the new primary's standby.
    cluster.run(old_primary);
    bool standby = false;
    for (int i = 0; i < 300 && !standby; ++i) {
        QString output;
        const bool wrote =
            cluster.sql(old_primary, u"CREATE TABLE split_brain_probe ()"_s, &output);
        QVERIFY2(!wrote, "the old primary took a write after its restart");
        standby = output.contains(u"read-only transaction"_s);
        if (!standby)
            QThread::msleep(100);
    }
    QVERIFY2(standby,
             qPrintable(u"the old primary did not come back as a standby:\n"_s + cluster.state()));
    // Sends go on while the old primary catches up as the standby; one may meet a reconnection.
    QJsonObject sent;
    QElapsedTimer rejoined;
    rejoined.start();
    for (int i = 0; i < 50 && !sent.value(u"ok"_s).toBool(); ++i) {
        if (i > 0)
            QThread::msleep(200);
        sent = exchange_object(two.port(), send_line(ADA, BO.username, u"after %1"_s.arg(i)));
    }
    qInfo("a send succeeded %lld ms after the old primary was a standby", rejoined.elapsed());
    QVERIFY2(sent.value(u"ok"_s).toBool(),
             qPrintable(u"the last send got: "_s +
                        QString::fromUtf8(QJsonDocument(sent).toJson(QJsonDocument::Compact)) +
                        u"\n"_s + two.log()));
}

void TestDatabaseFailover::a_dead_standby_holds_commits_up_for_seconds()
{
    QString failure;
    const auto started = start_cluster(failure);
    QVERIFY2(started, qPrintable(failure));
    FailoverCluster& cluster = *started;
    ServerProcess server(cluster.url(), USERS);
    QVERIFY(exchange_object(server.port(), send_line(ADA, BO.username, u"before"_s))
                .value(u"ok"_s)
                .toBool());

    // A commit waits for the synchronous standby until Patroni sees it gone and lets the
    // primary go on alone.
    QElapsedTimer clock;
    clock.start();
    cluster.kill(FailoverCluster::other(cluster.primary()));
    qint64 back_at = -1;
    for (int k = 0; back_at < 0 && clock.elapsed() < STANDBY_LOSS_LIMIT_MS + 5000; ++k) {
        const qint64 sent_at = clock.elapsed();
        const QJsonObject sent =
            exchange_object(server.port(), send_line(ADA, BO.username, u"alone-%1"_s.arg(k)));
        // Answered at once, not after a wait for the standby.
        if (sent.value(u"ok"_s).toBool() && clock.elapsed() - sent_at < 500)
            back_at = clock.elapsed();
        else
            QThread::msleep(100);
    }
    QVERIFY2(back_at >= 0,
             qPrintable(u"commits still wait for the dead standby:\n"_s + cluster.state()));
    qInfo("sends were answered at once again %lld ms after the standby was killed", back_at);
    QVERIFY(back_at <= STANDBY_LOSS_LIMIT_MS);
}

QTEST_GUILESS_MAIN(TestDatabaseFailover)
#include "test_database_failover.moc"
