// SPDX-License-Identifier: MIT

#include "server/auth/login_throttle.h"
#include "tests/support/socket_addresses.h"

#include <QTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

class TestLoginThrottle : public QObject
{
    Q_OBJECT

private slots:
    void makes_a_guesser_wait_longer_and_longer();
    void a_passed_check_ends_the_waiting();
    void guessers_elsewhere_cannot_keep_the_user_out();
    void trusts_an_address_the_user_logged_in_from();
};

namespace {

using Clock = LoginThrottle::Clock;

const QString USER = u"tolvane"_s;

} // namespace

void TestLoginThrottle::makes_a_guesser_wait_longer_and_longer()
{
    LoginThrottle throttle;
    const ClientAddress guesser = client("192.0.2.7");
    Clock::time_point now{};
    for (int i = 0; i < LoginThrottle::FREE_FAILURES; ++i) {
        QVERIFY(throttle.allows(USER, guesser, now));
        throttle.failed(USER, guesser, now);
    }
    // 1, 2, 4, 8... seconds after each further failure, up to a quarter of an hour.
    std::chrono::seconds wait = 1s;
    for (int i = 0; i < 14; ++i) {
        QVERIFY(!throttle.allows(USER, guesser, now));
        QVERIFY(!throttle.allows(USER, guesser, now + wait - 1ms));
        now += wait;
        QVERIFY(throttle.allows(USER, guesser, now));
        throttle.failed(USER, guesser, now);
        wait = std::min<std::chrono::seconds>(wait * 2, LoginThrottle::LONGEST_WAIT);
    }
    QCOMPARE(wait, LoginThrottle::LONGEST_WAIT);
    // Another username, or the same from another address, is not slowed.
    QVERIFY(throttle.allows(u"mosswren58"_s, guesser, now));
    QVERIFY(throttle.allows(USER, client("192.0.2.8"), now));
}

void TestLoginThrottle::a_passed_check_ends_the_waiting()
{
    LoginThrottle throttle;
    const ClientAddress user = client("192.0.2.7");
    const Clock::time_point now{};
    for (int i = 0; i < LoginThrottle::FREE_FAILURES; ++i)
        throttle.failed(USER, user, now);
    QVERIFY(!throttle.allows(USER, user, now));
    QVERIFY(throttle.allows(USER, user, now + 1s));
    throttle.passed(USER, user);
    for (int i = 0; i < LoginThrottle::FREE_FAILURES - 1; ++i)
        throttle.failed(USER, user, now + 1s);
    QVERIFY(throttle.allows(USER, user, now + 1s));
}

void TestLoginThrottle::guessers_elsewhere_cannot_keep_the_user_out()
{
    LoginThrottle throttle;
    const ClientAddress home = client("192.0.2.1");
    throttle.passed(USER, home);
    const Clock::time_point now{};

    // Guesses from many addresses, one each, put the account under attack.
    for (int i = 0; i < LoginThrottle::FAILURES_OF_AN_ACCOUNT_UNDER_ATTACK; ++i) {
        const QByteArray ip = "198.51.100." + QByteArray::number(i + 1);
        throttle.failed(USER, client(ip.constData()), now);
        QVERIFY(throttle.allows(USER, client(ip.constData()), now));
    }
    // From then on a new address waits after its first failure...
    const ClientAddress newcomer = client("203.0.113.9");
    QVERIFY(throttle.allows(USER, newcomer, now));
    throttle.failed(USER, newcomer, now);
    QVERIFY(!throttle.allows(USER, newcomer, now));
    // ...but the user's own address keeps its free failures.
    for (int i = 0; i < LoginThrottle::FREE_FAILURES; ++i) {
        QVERIFY(throttle.allows(USER, home, now));
        throttle.failed(USER, home, now);
    }
    // The attack is forgotten once its window has passed.
    const ClientAddress later = client("203.0.113.10");
    const Clock::time_point after = now + LoginThrottle::ATTACK_WINDOW + 1s;
    throttle.failed(USER, later, after);
    QVERIFY(throttle.allows(USER, later, after));
}

void TestLoginThrottle::trusts_an_address_the_user_logged_in_from()
{
    LoginThrottle throttle;
    const ClientAddress home = client("192.0.2.1");
    const Clock::time_point now{};
    QVERIFY(!throttle.trusts(USER, home));
    throttle.failed(USER, home, now);
    QVERIFY(!throttle.trusts(USER, home));
    throttle.passed(USER, home);
    QVERIFY(throttle.trusts(USER, home));
    // Only for that user...
    QVERIFY(!throttle.trusts(u"mosswren58"_s, home));
    QVERIFY(!throttle.trusts(USER, client("192.0.2.2")));
    // ...through a few typos, but not through as many failures as a guesser makes, so that a
    // guesser there is not served first; the next pass gives the mark back.
    for (int i = 1; i < LoginThrottle::FREE_FAILURES; ++i) {
        throttle.failed(USER, home, now);
        QVERIFY(throttle.trusts(USER, home));
    }
    throttle.failed(USER, home, now);
    QVERIFY(!throttle.trusts(USER, home));
    throttle.passed(USER, home);
    QVERIFY(throttle.trusts(USER, home));

    // An address the store knows for the user, from another server or before a restart.
    const ClientAddress office = client("192.0.2.3");
    // The store keeps it by its key.
    QCOMPARE(ClientAddress::from_key(office.key()), office);
    QCOMPARE(office.key().size(), 32);
    for (const QByteArray& wrong : {QByteArray("zz"), office.key().toUpper() + "0", QByteArray()})
        QVERIFY(!ClientAddress::from_key(wrong));
    throttle.owned(USER, *ClientAddress::from_key(office.key()));
    QVERIFY(throttle.trusts(USER, office));
    QVERIFY(!throttle.trusts(u"mosswren58"_s, office));
}

QTEST_GUILESS_MAIN(TestLoginThrottle)
#include "test_login_throttle.moc"
