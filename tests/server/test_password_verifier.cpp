// SPDX-License-Identifier: MIT

#include "common/password_hash.h"
#include "server/auth/password_verifier.h"
#include "tests/support/socket_addresses.h"

#include <QElapsedTimer>
#include <QTest>

#include <poll.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace Qt::StringLiterals;

class TestPasswordVerifier : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void serves_each_client_in_turn();
    void bounds_the_checks_of_one_client();
    void a_full_queue_makes_room_for_the_least_crowded_data();
    void a_full_queue_makes_room_for_the_least_crowded();
    void serves_a_known_address_first();
    void a_wrong_password_for_a_cheap_hash_costs_a_check_at_full_cost();
    void drops_a_cancelled_check();
    void the_decoy_costs_what_the_dearest_hash_costs();
    void rehashes_a_passing_password_of_another_cost();
    void stops_while_a_check_runs();
};

namespace {

using Admission = PasswordVerifier::Admission;

const QByteArray PASSWORD = "harbor-tide-9052";

// The results of `count` checks, in the order they finished; fewer if they take too long.
QList<PasswordVerifier::Result> wait_for(PasswordVerifier& verifier, qsizetype count)
{
    QList<PasswordVerifier::Result> results;
    QDeadlineTimer deadline(20000);
    while (results.size() < count && !deadline.hasExpired()) {
        pollfd ready{verifier.notify_fd(), POLLIN, 0};
        ::poll(&ready, 1, static_cast<int>(deadline.remainingTime()));
        results += verifier.take_results();
    }
    return results;
}

// Submits `job` to a verifier with room for one waiting check, until the worker has taken the
// check before it: then that one is running. False if it never is.
bool submit_once_one_runs(PasswordVerifier& verifier, const PasswordVerifier::Job& job)
{
    const QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        if (verifier.submit(job) == Admission::Accepted)
            return true;
        QTest::qSleep(1);
    }
    return false;
}

} // namespace

void TestPasswordVerifier::initTestCase()
{
    initialise_sodium();
}

void TestPasswordVerifier::serves_each_client_in_turn()
{
    // A slow hash, so that the flood is still waiting when the other client comes.
    const QByteArray slow = hash_password(PASSWORD, HashCost::Interactive);
    PasswordVerifier verifier({1, 64, 64, 8}, HashCost::Minimum);
    for (quint64 ticket = 1; ticket <= 4; ++ticket) {
        QCOMPARE(verifier.submit(
                     {ticket, client("127.0.0.2"), u"guess%1"_s.arg(ticket), slow, "wrong", false}),
                 Admission::Accepted);
    }
    QCOMPARE(verifier.submit({100, client("127.0.0.3"), u"tolvane"_s, slow, PASSWORD, false}),
             Admission::Accepted);

    const QList<PasswordVerifier::Result> results = wait_for(verifier, 5);
    QCOMPARE(results.size(), 5);
    // The flood's first check may have started already, its source then taking the next turn
    // before the other client came; the other client's check follows at the latest then.
    QVERIFY2(results[0].ticket == 100 || results[1].ticket == 100 || results[2].ticket == 100,
             "the second client waited behind the flood");
    for (const PasswordVerifier::Result& result : results)
        QCOMPARE(result.valid, result.ticket == 100);
}

void TestPasswordVerifier::bounds_the_checks_of_one_client()
{
    const QByteArray hash = hash_password(PASSWORD, HashCost::Minimum);
    // No worker: every check stays waiting.
    PasswordVerifier verifier({0, 5, 5, 2}, HashCost::Minimum);
    QCOMPARE(verifier.submit({1, client("127.0.0.2"), u"a"_s, hash, "x", false}),
             Admission::Accepted);
    QCOMPARE(verifier.submit({2, client("127.0.0.2"), u"b"_s, hash, "x", false}),
             Admission::Accepted);
    QCOMPARE(verifier.submit({3, client("127.0.0.2"), u"c"_s, hash, "x", false}),
             Admission::TooManyAtOnce);
    // Checks from an address where the user logged in count too.
    QCOMPARE(verifier.submit({4, client("127.0.0.2"), u"c"_s, hash, "x", false, true}),
             Admission::TooManyAtOnce);
    // The same username from many addresses is not refused for its number.
    for (quint64 ticket = 5; ticket <= 7; ++ticket) {
        const QByteArray ip = "127.0.1." + QByteArray::number(ticket);
        QCOMPARE(verifier.submit({ticket, client(ip.constData()), u"d"_s, hash, "x", false}),
                 Admission::Accepted);
    }
    QVERIFY(verifier.take_dropped().empty());

    // Once a check is taken back, its client has room again.
    verifier.cancel(2, client("127.0.0.2"));
    QCOMPARE(verifier.submit({8, client("127.0.0.2"), u"c"_s, hash, "x", false}),
             Admission::Accepted);
}

void TestPasswordVerifier::a_full_queue_makes_room_for_the_least_crowded_data()
{
    QTest::addColumn<int>("addresses");
    QTest::addColumn<bool>("one_username");
    QTest::addColumn<QString>("newcomer");
    QTest::addColumn<bool>("known");
    QTest::addColumn<int>("admission");
    QTest::addColumn<quint64>("dropped");

    const auto accepted = int(Admission::Accepted);
    const auto busy = int(Admission::Busy);
    // 64 waiting checks from `addresses` addresses, the newest last; then one more from a new
    // address.
    QTest::newRow("16 addresses at their limits")
        << 16 << false << u"tolvane"_s << false << accepted << quint64(64);
    QTest::newRow("64 addresses for one username, another username")
        << 64 << true << u"tolvane"_s << false << accepted << quint64(64);
    QTest::newRow("64 addresses for one username, that username again")
        << 64 << true << u"bob"_s << false << busy << quint64(0);
    QTest::newRow("64 addresses, one check each")
        << 64 << false << u"tolvane"_s << false << busy << quint64(0);
    QTest::newRow("64 addresses, the user from where it logged in")
        << 64 << false << u"tolvane"_s << true << accepted << quint64(0);
    QTest::newRow("64 addresses for one username, its user from where it logged in")
        << 64 << true << u"bob"_s << true << accepted << quint64(0);
}

void TestPasswordVerifier::a_full_queue_makes_room_for_the_least_crowded()
{
    QFETCH(int, addresses);
    QFETCH(bool, one_username);
    QFETCH(QString, newcomer);
    QFETCH(bool, known);
    QFETCH(int, admission);
    QFETCH(quint64, dropped);

    const QByteArray hash = hash_password(PASSWORD, HashCost::Minimum);
    PasswordVerifier verifier({0, 64, 64, 8}, HashCost::Minimum);
    for (quint64 ticket = 1; ticket <= 64; ++ticket) {
        const QByteArray ip = "127.0.1." + QByteArray::number((ticket - 1) % addresses + 1);
        const QString username = one_username ? u"bob"_s : u"guess%1"_s.arg(ticket);
        QCOMPARE(verifier.submit({ticket, client(ip.constData()), username, hash, "x", false}),
                 Admission::Accepted);
    }
    QCOMPARE(int(verifier.submit({100, client("127.0.2.1"), newcomer, hash, "x", false, known})),
             admission);
    const std::vector<quint64> expected =
        dropped ? std::vector<quint64>{dropped} : std::vector<quint64>{};
    QCOMPARE(verifier.take_dropped(), expected);
}

void TestPasswordVerifier::serves_a_known_address_first()
{
    const QByteArray slow = hash_password(PASSWORD, HashCost::Interactive);
    PasswordVerifier verifier({1, 64, 64, 8}, HashCost::Minimum);
    for (quint64 ticket = 1; ticket <= 3; ++ticket) {
        const QByteArray ip = "127.0.1." + QByteArray::number(ticket);
        verifier.submit({ticket, client(ip.constData()), u"bob"_s, slow, "wrong", false});
    }
    QCOMPARE(verifier.submit({100, client("127.0.2.1"), u"bob"_s, slow, PASSWORD, false, true}),
             Admission::Accepted);

    const QList<PasswordVerifier::Result> results = wait_for(verifier, 4);
    QCOMPARE(results.size(), 4);
    // The first check may have started before the user's came.
    QVERIFY2(results[0].ticket == 100 || results[1].ticket == 100,
             "the user waited behind the guessers");
}

void TestPasswordVerifier::a_wrong_password_for_a_cheap_hash_costs_a_check_at_full_cost()
{
    // A cheap hash refuses a wrong password in well under a millisecond; a check of
    // interactive cost takes tens of milliseconds. The refusal must take as long as one of
    // the verifier's own cost.
    const QByteArray cheap = hash_password(PASSWORD, HashCost::Minimum);
    const QByteArray full = hash_password(PASSWORD, HashCost::Interactive);
    QVERIFY(*argon2id_work(cheap) < work_of(HashCost::Interactive));
    QCOMPARE(*argon2id_work(full), work_of(HashCost::Interactive));
    QVERIFY(!argon2id_work("not a hash"));

    PasswordVerifier verifier({1, 64, 64, 8}, HashCost::Interactive);
    const auto time_of = [&](quint64 ticket, const QByteArray& hash) {
        QElapsedTimer timer;
        timer.start();
        verifier.submit({ticket, client("127.0.0.2"), u"x"_s, hash, "wrong", true});
        const QList<PasswordVerifier::Result> results = wait_for(verifier, 1);
        if (results.size() != 1 || results[0].valid)
            return qint64(-1);
        return timer.nsecsElapsed();
    };
    std::vector<qint64> against_cheap;
    std::vector<qint64> against_full;
    for (quint64 round = 0; round < 3; ++round) {
        against_cheap.push_back(time_of(2 * round + 1, cheap));
        against_full.push_back(time_of(2 * round + 2, full));
    }
    std::ranges::sort(against_cheap);
    std::ranges::sort(against_full);
    QVERIFY(against_cheap.front() > 0 && against_full.front() > 0);
    QVERIFY2(against_cheap[1] * 2 >= against_full[1],
             qPrintable(u"median refusal: %1 ns against the cheap hash, %2 ns at full cost"_s
                            .arg(against_cheap[1])
                            .arg(against_full[1])));
}

void TestPasswordVerifier::the_decoy_costs_what_the_dearest_hash_costs()
{
    const QByteArray cheap = hash_password(PASSWORD, HashCost::Minimum);
    const QByteArray dear = hash_password(PASSWORD, HashCost::Interactive);
    // A decoy like a hash has its parameters, and no password matches it.
    const std::optional<QByteArray> like = make_decoy_like(dear);
    QVERIFY(like);
    QCOMPARE(argon2id_work(*like), argon2id_work(dear));
    QCOMPARE(like->split('$').mid(0, 4), dear.split('$').mid(0, 4));
    QVERIFY(!verify_password(*like, PASSWORD));
    QVERIFY(!make_decoy_like("not a hash"));

    PasswordVerifier verifier({1, 64, 64, 8}, HashCost::Minimum);
    QCOMPARE(argon2id_work(verifier.decoy()), work_of(HashCost::Minimum));
    verifier.match_decoy_to(dear);
    QCOMPARE(argon2id_work(verifier.decoy()), work_of(HashCost::Interactive));
    // It never gets cheaper.
    verifier.match_decoy_to(cheap);
    QCOMPARE(argon2id_work(verifier.decoy()), work_of(HashCost::Interactive));

    // An unknown username (checked against the decoy) and a wrong password for a cheap hash
    // are refused as slowly as a wrong password for the dear one.
    const auto time_of = [&](quint64 ticket, const QByteArray& hash) {
        QElapsedTimer timer;
        timer.start();
        verifier.submit({ticket, client("127.0.0.2"), u"x"_s, hash, "wrong", false});
        const QList<PasswordVerifier::Result> results = wait_for(verifier, 1);
        return results.size() == 1 && !results[0].valid ? timer.nsecsElapsed() : qint64(-1);
    };
    std::vector<qint64> unknown;
    std::vector<qint64> against_cheap;
    std::vector<qint64> against_dear;
    for (quint64 round = 0; round < 3; ++round) {
        unknown.push_back(time_of(3 * round + 1, verifier.decoy()));
        against_cheap.push_back(time_of(3 * round + 2, cheap));
        against_dear.push_back(time_of(3 * round + 3, dear));
    }
    for (auto* times : {&unknown, &against_cheap, &against_dear})
        std::ranges::sort(*times);
    QVERIFY(unknown.front() > 0 && against_cheap.front() > 0 && against_dear.front() > 0);
    for (const qint64 median : {unknown[1], against_cheap[1]}) {
        QVERIFY2(
            median * 2 >= against_dear[1],
            qPrintable(u"median refusal: %1 ns, %2 ns against the dearest hash"_s.arg(median).arg(
                against_dear[1])));
    }
}

void TestPasswordVerifier::drops_a_cancelled_check()
{
    const QByteArray slow = hash_password(PASSWORD, HashCost::Interactive);
    PasswordVerifier verifier({1, 64, 64, 8}, HashCost::Minimum);
    for (quint64 ticket = 1; ticket <= 3; ++ticket)
        verifier.submit({ticket, client("127.0.0.2"), u"x"_s, slow, PASSWORD, false});
    verifier.cancel(2, client("127.0.0.2"));
    verifier.cancel(3, client("127.0.0.2"));
    verifier.submit({4, client("127.0.0.2"), u"x"_s, slow, PASSWORD, false});

    const QList<PasswordVerifier::Result> results = wait_for(verifier, 2);
    QCOMPARE(results.size(), 2);
    QCOMPARE(results[0].ticket, 1u);
    QCOMPARE(results[1].ticket, 4u);
}

void TestPasswordVerifier::rehashes_a_passing_password_of_another_cost()
{
    const QByteArray cheap = hash_password(PASSWORD, HashCost::Minimum);
    PasswordVerifier verifier({1, 64, 64, 8}, HashCost::Interactive);
    verifier.submit({1, client("127.0.0.2"), u"x"_s, cheap, PASSWORD, true});
    verifier.submit({2, client("127.0.0.2"), u"x"_s, cheap, "wrong", true});
    verifier.submit({3, client("127.0.0.2"), u"x"_s, cheap, PASSWORD, false});

    const QList<PasswordVerifier::Result> results = wait_for(verifier, 3);
    QCOMPARE(results.size(), 3);
    QVERIFY(verify_password(results[0].new_hash, PASSWORD));
    QVERIFY(!hash_needs_rehash(results[0].new_hash, HashCost::Interactive));
    QVERIFY(results[1].new_hash.isEmpty());
    QVERIFY(results[2].new_hash.isEmpty());
}

void TestPasswordVerifier::stops_while_a_check_runs()
{
    const QByteArray slow = hash_password(PASSWORD, HashCost::Interactive);
    const auto job = [&](quint64 ticket) {
        return PasswordVerifier::Job{ticket, client("127.0.0.2"), u"x"_s, slow, PASSWORD, false};
    };
    auto verifier =
        std::make_unique<PasswordVerifier>(PasswordVerifier::Limits{1, 1, 1, 8}, HashCost::Minimum);
    QCOMPARE(verifier->submit(job(1)), Admission::Accepted);
    QVERIFY2(submit_once_one_runs(*verifier, job(2)), "the first check never started");
    verifier->cancel(2, client("127.0.0.2"));
    QCOMPARE(verifier->submit(job(3)), Admission::Accepted);

    // The running check ends as usual; the one taken back while it ran gives no result.
    const QList<PasswordVerifier::Result> results = wait_for(*verifier, 2);
    QCOMPARE(results.size(), 2);
    QCOMPARE(results[0].ticket, 1u);
    QCOMPARE(results[1].ticket, 3u);

    // The verifier goes while a check runs and another waits: it lets the running one end,
    // drops the other, and wipes both passwords, without a leak or a wait for the dropped one.
    QCOMPARE(verifier->submit(job(4)), Admission::Accepted);
    QVERIFY2(submit_once_one_runs(*verifier, job(5)), "the fourth check never started");
    verifier.reset();
}

QTEST_GUILESS_MAIN(TestPasswordVerifier)
#include "test_password_verifier.moc"
