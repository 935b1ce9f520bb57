// SPDX-License-Identifier: MIT

#include "server/auth/password_hash.h"
#include "server/auth/password_verifier.h"
#include "tests/support/socket_addresses.h"

#include <QTest>

#include <poll.h>

#include <memory>

using namespace Qt::StringLiterals;

class TestPasswordVerifier : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void serves_each_client_in_turn();
    void bounds_the_checks_of_one_client_and_one_username();
    void drops_a_cancelled_check();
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
    PasswordVerifier verifier({1, 64, 8, 8}, HashCost::Minimum);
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

void TestPasswordVerifier::bounds_the_checks_of_one_client_and_one_username()
{
    const QByteArray hash = hash_password(PASSWORD, HashCost::Interactive);
    PasswordVerifier verifier({1, 5, 2, 3}, HashCost::Minimum);
    QCOMPARE(verifier.submit({1, client("127.0.0.2"), u"a"_s, hash, "x", false}),
             Admission::Accepted);
    QCOMPARE(verifier.submit({2, client("127.0.0.2"), u"b"_s, hash, "x", false}),
             Admission::Accepted);
    QCOMPARE(verifier.submit({3, client("127.0.0.2"), u"c"_s, hash, "x", false}),
             Admission::TooManyAtOnce);
    // The same username from three other addresses.
    QCOMPARE(verifier.submit({4, client("127.0.0.3"), u"d"_s, hash, "x", false}),
             Admission::Accepted);
    QCOMPARE(verifier.submit({5, client("127.0.0.4"), u"d"_s, hash, "x", false}),
             Admission::Accepted);
    QCOMPARE(verifier.submit({6, client("127.0.0.5"), u"d"_s, hash, "x", false}),
             Admission::Accepted);
    QCOMPARE(verifier.submit({7, client("127.0.0.6"), u"d"_s, hash, "x", false}),
             Admission::TooManyAtOnce);
    // Five are taken and at most one runs: the queue of five has room for one more, at most.
    verifier.submit({8, client("127.0.0.7"), u"e"_s, hash, "x", false});
    QCOMPARE(verifier.submit({9, client("127.0.0.8"), u"f"_s, hash, "x", false}), Admission::Busy);

    // Once the checks are done or taken back, there is room again.
    const std::pair<quint64, const char*> waiting[] = {
        {2, "127.0.0.2"}, {4, "127.0.0.3"}, {5, "127.0.0.4"}, {6, "127.0.0.5"}, {8, "127.0.0.7"}};
    for (const auto& [ticket, ip] : waiting)
        verifier.cancel(ticket, client(ip));
    QCOMPARE(wait_for(verifier, 1).size(), 1);
    QCOMPARE(verifier.submit({10, client("127.0.0.2"), u"c"_s, hash, "x", false}),
             Admission::Accepted);
}

void TestPasswordVerifier::drops_a_cancelled_check()
{
    const QByteArray slow = hash_password(PASSWORD, HashCost::Interactive);
    PasswordVerifier verifier({1, 64, 8, 8}, HashCost::Minimum);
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
    PasswordVerifier verifier({1, 64, 8, 8}, HashCost::Interactive);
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
        std::make_unique<PasswordVerifier>(PasswordVerifier::Limits{1, 1, 8, 8}, HashCost::Minimum);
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
