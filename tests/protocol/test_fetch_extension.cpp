// SPDX-License-Identifier: MIT

// What murmelo-server adds to a fetch reply, read the same by the fast reader and the exact
// one, and never a reason for a reply to fail.

#include "protocol/chat_client_error.h"
#include "protocol/fetch_response.h"

#include <QTest>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// The activity as "name=count" pairs in name order, "-" when the reply has none.
QString activity_text(const std::optional<QHash<QString, qint64>>& activity)
{
    // No activity gives "-" while an activity without names gives an empty text, so a row can tell
    // the two apart.
    if (!activity)
        return QStringLiteral("-");
    QStringList pairs;
    for (auto it = activity->cbegin(); it != activity->cend(); ++it)
        pairs << QStringLiteral("%1=%2").arg(it.key()).arg(it.value());
    // QHash keeps no fixed order, so without the sort the joined text could differ from run to
    // run.
    std::sort(pairs.begin(), pairs.end());
    return pairs.join(u',');
}

// A record that only the exact reader takes (a number beyond a double's range), which sends
// the whole reply to it.
const QByteArray EXACT_ONLY = R"({"text": "x", "timestamp": 1e400})";

} // namespace

// Checks what read_fetch_response makes of cursor, after and activity. One test puts each row's
// members into two replies, one for each reader, and expects the same result from both. The other
// reads equal bytes twice and hands the first result to the second call.
class TestFetchExtension : public QObject
{
    Q_OBJECT

private slots:
    void reads_each_reply_shape_data();
    void reads_each_reply_shape();
    void a_recognised_reply_keeps_its_extension();
};

void TestFetchExtension::reads_each_reply_shape_data()
{
    QTest::addColumn<QByteArray>("members");
    QTest::addColumn<QString>("cursor");
    QTest::addColumn<QString>("after"); // "-": none
    QTest::addColumn<QString>("activity");
    QTest::addColumn<QString>("failure");

    QTest::newRow("plain") << QByteArray(R"("ok": true)") << QString() << u"-"_s << u"-"_s
                           << QString();
    QTest::newRow("full with a cursor") << QByteArray(R"("ok": true, "cursor": "AbC+/=\u00e9")")
                                        << u"AbC+/=\u00e9"_s << u"-"_s << u"-"_s << QString();
    QTest::newRow("newer messages")
        << QByteArray(
               R"("activity": {"quillfen": 3, "mosswren58": 0}, "after": "c1", "ok": true, "cursor": "c2")")
        << u"c2"_s << u"c1"_s << u"mosswren58=0,quillfen=3"_s << QString();
    QTest::newRow("empty activity")
        << QByteArray(R"("ok": true, "after": "", "cursor": "c2", "activity": {})") << u"c2"_s
        << QString() << QString() << QString();
    // A member of the wrong kind counts as absent, and the reply is still read.
    QTest::newRow("members of other kinds")
        << QByteArray(R"("ok": true, "after": 1, "cursor": null, "activity": [["quillfen", 3]])")
        << QString() << u"-"_s << u"-"_s << QString();
    // Counts are judged one by one: 2.0 comes through as 2, and dropping "a" or "b" does not lose
    // it. "h" is 2^53 + 1, which a double would round to the value of "g", so it has to be refused
    // before any such rounding.
    QTest::newRow("counts of other kinds")
        << QByteArray(
               R"("ok": true, "activity": {"a": "1", "b": -1, "c": 1.5, "d": 1e300, "e": 2.0, "f": null, "g": 9007199254740992, "h": 9007199254740993, "i": {}})")
        << QString() << u"-"_s << u"e=2,g=9007199254740992"_s << QString();
    QTest::newRow("a name twice: the last counts")
        << QByteArray(R"("ok": true, "cursor": "old", "cursor": "new")") << u"new"_s << u"-"_s
        << u"-"_s << QString();
    QTest::newRow("refusal") << QByteArray(R"("ok": false, "cursor": "c2", "error": "Not now.")")
                             << QString() << u"-"_s << u"-"_s << u"Not now."_s;
}

void TestFetchExtension::reads_each_reply_shape()
{
    QFETCH(QByteArray, members);
    QFETCH(QString, cursor);
    QFETCH(QString, after);
    QFETCH(QString, activity);
    QFETCH(QString, failure);

    // The expected values hold for both lists; the 1e400 in the second takes the whole reply to
    // the exact reader.
    for (const QByteArray& messages : {QByteArray(R"([{"text": "x"}])"), "[" + EXACT_ONLY + "]"}) {
        const QByteArray reply = "{" + members + ", \"messages\": " + messages + "}\n";
        try {
            const Conversation read = read_fetch_response(reply, {});
            // Getting here means that nothing was thrown, so a row that expects a refusal fails.
            QVERIFY2(failure.isEmpty(), reply.constData());
            QCOMPARE(read.count, 1);
            QCOMPARE(read.extension.cursor, cursor);
            QCOMPARE(read.extension.after.value_or(u"-"_s), after);
            QCOMPARE(activity_text(read.extension.activity), activity);
        } catch (const ChatClientError& error) {
            QCOMPARE(error.text(), failure);
        }
    }
}

void TestFetchExtension::a_recognised_reply_keeps_its_extension()
{
    // The line feed needs an ordinary literal, since a raw one would keep \n as two characters.
    const QByteArray reply = R"({"ok": true, "cursor": "c1", "activity": {"a": 1}, "messages": []})"
                             "\n";
    const Conversation first = read_fetch_response(reply, {});
    // The copy gives the second call equal bytes in a buffer of their own.
    const Conversation again =
        read_fetch_response(QByteArray(reply.constData(), reply.size()), first);
    QCOMPARE(again.response.constData(), first.response.constData());
    QCOMPARE(again.extension.cursor, u"c1"_s);
    QCOMPARE(activity_text(again.extension.activity), u"a=1"_s);
}

QTEST_APPLESS_MAIN(TestFetchExtension)
#include "test_fetch_extension.moc"
