// SPDX-License-Identifier: MIT

#include "server/net/deadline_list.h"

#include <QTest>

#include <array>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

// Replays short scripts of arming and disarming on a DeadlineList with one fixed span, then checks
// the order in which entries expire and which deadline is left. Each data row holds a script, the
// moment to expire at and the outcome. The test takes the first expired entry and disarms it until
// none is due, because asking alone does not remove an entry. Moments are passed in as values and
// no real clock is read, so a row does not depend on timing.
class TestDeadlineList : public QObject
{
    Q_OBJECT

private slots:
    void expires_in_order_of_deadline_data();
    void expires_in_order_of_deadline();
};

namespace {

using Clock = DeadlineList::Clock;

constexpr Clock::duration SPAN = 10ms;

// Counts from the clock's epoch, so the milliseconds of a script map directly to time points.
Clock::time_point at(int ms)
{
    return Clock::time_point() + std::chrono::milliseconds(ms);
}

} // namespace

void TestDeadlineList::expires_in_order_of_deadline_data()
{
    // The script arms entry x at t milliseconds with "x@t" and disarms it with "-x"; a deadline
    // is 10 ms after its arming. The entries due at `until` expire in the order `expired`, and
    // the earliest deadline left is at `next` ms, or -1 when none is left.
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("until");
    QTest::addColumn<QString>("expired");
    QTest::addColumn<int>("next");

    QTest::newRow("nothing armed") << u""_s << 100 << u""_s << -1;
    QTest::newRow("in the order armed") << u"a@0 b@1 c@2"_s << 20 << u"abc"_s << -1;
    // The deadlines are 10, 15 and 19; at 15 both a and b are due, and c's 19 is left.
    QTest::newRow("only those due") << u"a@0 b@5 c@9"_s << 15 << u"ab"_s << 19;
    QTest::newRow("none due yet") << u"a@0"_s << 9 << u""_s << 10;
    QTest::newRow("due at the deadline itself") << u"a@0"_s << 10 << u"a"_s << -1;
    // Arming a again at 3 moves its deadline from 10 to 13, behind c's 12.
    QTest::newRow("re-armed goes last") << u"a@0 b@1 c@2 a@3"_s << 20 << u"bca"_s << -1;
    QTest::newRow("re-armed is due later") << u"a@0 b@1 a@5"_s << 11 << u"b"_s << 15;
    QTest::newRow("re-armed last stays last") << u"a@0 b@1 b@2"_s << 20 << u"ab"_s << -1;
    QTest::newRow("disarmed first") << u"a@0 b@1 c@2 -a"_s << 20 << u"bc"_s << -1;
    QTest::newRow("disarmed in the middle") << u"a@0 b@1 c@2 -b"_s << 20 << u"ac"_s << -1;
    QTest::newRow("disarmed last") << u"a@0 b@1 c@2 -c"_s << 20 << u"ab"_s << -1;
    QTest::newRow("disarmed last, then one armed") << u"a@0 b@1 -b c@2"_s << 20 << u"ac"_s << -1;
    QTest::newRow("disarmed the only one") << u"a@0 -a"_s << 20 << u""_s << -1;
    QTest::newRow("disarmed twice") << u"a@0 b@1 -a -a"_s << 20 << u"b"_s << -1;
    QTest::newRow("disarmed, never armed") << u"a@0 -b"_s << 20 << u"a"_s << -1;
    QTest::newRow("armed again once empty") << u"a@0 -a b@1 a@2"_s << 20 << u"ba"_s << -1;
    QTest::newRow("every one disarmed") << u"a@0 b@1 c@2 -b -c -a"_s << 20 << u""_s << -1;
}

void TestDeadlineList::expires_in_order_of_deadline()
{
    QFETCH(QString, script);
    QFETCH(int, until);
    QFETCH(QString, expired);
    QFETCH(int, next);

    DeadlineList list(SPAN);
    std::array<DeadlineList::Entry, 26> entries;
    const auto entry = [&](QChar name) -> DeadlineList::Entry& {
        return entries[static_cast<size_t>(name.unicode() - u'a')];
    };
    // Skipping empty parts gives an empty script no steps; an empty step would have no name to
    // read.
    for (const QString& step : script.split(u' ', Qt::SkipEmptyParts)) {
        if (step.startsWith(u'-'))
            list.disarm(entry(step[1]));
        else
            list.arm(entry(step[0]), at(step.mid(2).toInt()));
    }

    QString seen;
    // No more than 26 entries can expire, so the bound ends the loop even if the list kept
    // returning one.
    for (size_t left = entries.size(); left > 0; --left) {
        DeadlineList::Entry* due = list.first_expired(at(until));
        if (!due)
            break;
        QVERIFY2(due->armed(), "an expired entry is armed");
        // The entry's offset in the array gives back its letter: offset 2 is c.
        seen += QChar(u'a' + static_cast<char16_t>(due - entries.data()));
        list.disarm(*due);
        QVERIFY2(!due->armed(), "a disarmed entry is not armed");
    }
    QCOMPARE(seen, expired);

    if (next < 0) {
        QVERIFY2(!list.next(), "no deadline is left");
    } else {
        QVERIFY2(list.next(), "a deadline is left");
        QCOMPARE(list.next()->time_since_epoch(), at(next).time_since_epoch());
        // Both sides of the deadline are tried: with 19 left, nothing is due at 18 and something
        // is at 19.
        QVERIFY2(list.first_expired(at(next) - 1ms) == nullptr, "the next one is not due early");
        QVERIFY2(list.first_expired(at(next)) != nullptr, "the next one is due at its deadline");
    }
}

QTEST_GUILESS_MAIN(TestDeadlineList)
#include "test_deadline_list.moc"
