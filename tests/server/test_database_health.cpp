// SPDX-License-Identifier: MIT

#include "server/file_descriptor.h"
#include "server/service/database_health.h"
#include "server/service/request_log.h"

#include <QTest>

#include <fcntl.h>

#include <memory>

using namespace std::chrono_literals;
using Clock = DatabaseHealth::Clock;

// When the server takes its database for gone: soon for a nearby database that falls silent,
// late for one whose answers have come late all along, never while any word still comes from
// it; and what the load balancer's agent hears, which changes once per change of the
// database's state, not with each late answer.
class TestDatabaseHealth : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void a_nearby_database_that_falls_silent_is_told_within_a_second();
    void a_slow_database_is_given_twice_its_round_trips();
    void any_word_from_the_database_shows_it_is_there();
    void the_agent_changes_its_word_once_per_change_data();
    void the_agent_changes_its_word_once_per_change();

private:
    FileDescriptor null_output;
    std::unique_ptr<RequestLog> log;
    std::unique_ptr<DatabaseHealth> health;
    Clock::time_point start;
};

namespace {

// The lookout asks at `at` and is answered `round_trip` later.
void round_trip(DatabaseHealth& health, Clock::time_point at, Clock::duration round_trip)
{
    health.lookout_asked(at);
    health.lookout_answered(at, at + round_trip);
}

} // namespace

void TestDatabaseHealth::init()
{
    null_output.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    log = std::make_unique<RequestLog>(LogLevel::None, null_output.get());
    start = Clock::now();
    health = std::make_unique<DatabaseHealth>(*log, start);
}

void TestDatabaseHealth::a_nearby_database_that_falls_silent_is_told_within_a_second()
{
    round_trip(*health, start, 1ms);
    const Clock::time_point asked = start + 100ms;
    health->lookout_asked(asked);
    QVERIFY(health->answers(asked + 790ms));
    QVERIFY(!health->answers(asked + 810ms));
}

void TestDatabaseHealth::a_slow_database_is_given_twice_its_round_trips()
{
    // A database a second away: the first late answer comes, and the next wait is longer.
    round_trip(*health, start, 1s);
    QCOMPARE(health->patience(), Clock::duration(2s));
    const Clock::time_point asked = start + 2s;
    health->lookout_asked(asked);
    QVERIFY(health->answers(asked + 1900ms));
    QVERIFY(!health->answers(asked + 2100ms));

    // However slow, within what a client waits for.
    round_trip(*health, start + 5s, 4s);
    QCOMPARE(health->patience(), Clock::duration(DatabaseHealth::LONGEST_PATIENCE));
    // Once eight faster answers have come, the patience is short again.
    for (int i = 0; i < 8; ++i)
        round_trip(*health, start + 10s + i * 100ms, 1ms);
    QCOMPARE(health->patience(), Clock::duration(DatabaseHealth::DATABASE_PATIENCE));
}

void TestDatabaseHealth::any_word_from_the_database_shows_it_is_there()
{
    round_trip(*health, start, 1ms);
    const Clock::time_point asked = start + 100ms;
    health->lookout_asked(asked);
    health->heard_from(asked + 700ms);
    QVERIFY(health->answers(asked + 1400ms));
    QVERIFY(!health->answers(asked + 1600ms));
}

void TestDatabaseHealth::the_agent_changes_its_word_once_per_change_data()
{
    // The lookout asks at 0 ms on a nearby database; `answered_after_ms` later it is answered, or
    // never when 0. The agent is asked every 100 ms for `watched`.
    QTest::addColumn<int>("answered_after_ms");
    QTest::addColumn<int>("watched_ms");
    QTest::addColumn<QList<bool>>("words");
    QTest::newRow("a late answer") << 1000 << 4000 << QList<bool>{true};
    QTest::newRow("an answer later than the hold")
        << 2500 << 6000 << QList<bool>{true, false, true};
    QTest::newRow("an outage") << 0 << 6000 << QList<bool>{true, false};
}

void TestDatabaseHealth::the_agent_changes_its_word_once_per_change()
{
    QFETCH(int, answered_after_ms);
    QFETCH(int, watched_ms);
    QFETCH(QList<bool>, words);

    round_trip(*health, start, 1ms);
    const Clock::time_point asked = start + 100ms;
    health->lookout_asked(asked);
    QList<bool> said{health->agent_up()};
    for (int ms = 0; ms <= watched_ms; ms += 100) {
        const Clock::time_point now = asked + std::chrono::milliseconds(ms);
        if (answered_after_ms != 0 && ms == answered_after_ms)
            health->lookout_answered(asked, now);
        health->follow(now);
        if (health->agent_up() != said.last())
            said << health->agent_up();
    }
    QCOMPARE(said, words);
}

QTEST_GUILESS_MAIN(TestDatabaseHealth)
#include "test_database_health.moc"
