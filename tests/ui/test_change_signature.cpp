// SPDX-License-Identifier: MIT

#include "ui/change_signature.h"

#include <QTest>

namespace {

// The records read by the exact reader alone.
MessageRecords records(const QByteArray& messages_json)
{
    return read_message_records("{\"ok\": true, \"messages\": " + messages_json + "}");
}

// The messages as a chat server would send them in a fetch response.
Conversation conversation(const QByteArray& messages_json)
{
    // The empty second argument stands for no earlier conversation, so the result owes nothing to
    // a response read before. The line feed makes these bytes differ from those that records()
    // reads.
    return read_fetch_response("{\"ok\": true, \"messages\": " + messages_json + "}\n", {});
}

} // namespace

// Checks that two signatures are equal exactly when the messages' sender, recipient, text and
// timestamp are equal as JSON values, record by record. The table drives both ways of making a
// signature, from records and from a fetched conversation, and the remaining tests cover the reuse
// of an earlier response and the case of no messages.
class TestChangeSignature : public QObject
{
    Q_OBJECT

private slots:
    void compares_as_json_values_data();
    void compares_as_json_values();
    void empty_conversation_has_the_default_signature();
    void identical_responses_are_read_once();
};

// Each row holds two message arrays and whether their signatures must be equal. Most rows change
// one thing only, so a failing row names the rule that broke.
void TestChangeSignature::compares_as_json_values_data()
{
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<bool>("equal");

    const QByteArray message =
        R"([{"sender": "tolvane", "recipient": "mosswren58", "text": "hi", "timestamp": "09:00"}])";
    QTest::newRow("same records") << message << message << true;
    QTest::newRow("members in another order")
        << message
        << QByteArray(
               R"([{"timestamp": "09:00", "text": "hi", "recipient": "mosswren58", "sender": "tolvane"}])")
        << true;
    // `id` is not among the four members compared, so 1 against 2 makes no difference.
    QTest::newRow("other members ignored") << QByteArray(R"([{"sender": "a", "id": 1}])")
                                           << QByteArray(R"([{"sender": "a", "id": 2}])") << true;

    // Two rows for each of the four members. For "text", [{}] must equal [{"text": null}] but
    // differ from [{"text": ""}]: a missing member reads as null, while empty text is a value of
    // its own.
    for (const char* member : {"sender", "recipient", "text", "timestamp"}) {
        QTest::addRow("absent %s equals null", member)
            << QByteArray("[{}]") << QByteArray("[{\"") + member + "\": null}]" << true;
        QTest::addRow("absent %s differs from empty text", member)
            << QByteArray("[{}]") << QByteArray("[{\"") + member + "\": \"\"}]" << false;
    }
    QTest::newRow("only the recipient differs")
        << message
        << QByteArray(
               R"([{"sender": "tolvane", "recipient": "brom", "text": "hi", "timestamp": "09:00"}])")
        << false;
    QTest::newRow("only the timestamp differs")
        << message
        << QByteArray(
               R"([{"sender": "tolvane", "recipient": "mosswren58", "text": "hi", "timestamp": "09:01"}])")
        << false;

    // Numbers compare by value, not by spelling, so an integer equals a decimal or exponent form
    // of the same amount.
    QTest::newRow("1 equals 1.0") << QByteArray(R"([{"timestamp": 1}])")
                                  << QByteArray(R"([{"timestamp": 1.0}])") << true;
    QTest::newRow("100 equals 1e2")
        << QByteArray(R"([{"text": 100}])") << QByteArray(R"([{"text": 1e2}])") << true;
    QTest::newRow("0 equals -0.0")
        << QByteArray(R"([{"text": 0}])") << QByteArray(R"([{"text": -0.0}])") << true;
    // Equal signatures must mean equal views, and the view shows numbers as exactly as written.
    QTest::newRow("two decimals that one double would round together")
        << QByteArray(R"([{"text": 0.1}])") << QByteArray(R"([{"text": 0.10000000000000001}])")
        << false;
    // Trailing zeros and the exponent drop out: 1.000e-1 is 0.1 exactly.
    QTest::newRow("a decimal written two ways")
        << QByteArray(R"([{"text": 0.1}])") << QByteArray(R"([{"text": 1.000e-1}])") << true;
    QTest::newRow("0.1 differs from 0.2")
        << QByteArray(R"([{"text": 0.1}])") << QByteArray(R"([{"text": 0.2}])") << false;
    // 9007199254740992 is 2^53. The next integer has no double of its own and rounds back to it,
    // so a comparison through doubles would call these equal.
    QTest::newRow("integers beyond 2^53 compare exactly")
        << QByteArray(R"([{"timestamp": 9007199254740993}])")
        << QByteArray(R"([{"timestamp": 9007199254740992}])") << false;
    // 2^64 is one more than the largest unsigned 64-bit integer, so neither value fits one, and
    // both round to the same double.
    QTest::newRow("2^64 differs from 2^64 + 1")
        << QByteArray(R"([{"timestamp": 18446744073709551616}])")
        << QByteArray(R"([{"timestamp": 18446744073709551617}])") << false;
    // Moving the point 22 places uses up the 19 decimals and adds three zeros, which gives the
    // integer on the line above.
    QTest::newRow("whole numbers beyond 64 bits written two ways")
        << QByteArray(R"([{"timestamp": -18446744073709551617000}])")
        << QByteArray(R"([{"timestamp": -1.8446744073709551617e22}])") << true;
    // A double ends near 1.8e308, so both of these would become infinity and look equal.
    QTest::newRow("numbers beyond a double differ")
        << QByteArray(R"([{"text": 1e400}])") << QByteArray(R"([{"text": 1e401}])") << false;
    // 10E+399 is 1e400; the capital E and the plus sign are spelling only.
    QTest::newRow("numbers beyond a double written two ways")
        << QByteArray(R"([{"text": 1e400}])") << QByteArray(R"([{"text": 10E+399}])") << true;
    // Both are too small for a double and would round to 0.
    QTest::newRow("numbers below a double differ")
        << QByteArray(R"([{"text": 1e-400}])") << QByteArray(R"([{"text": 2e-400}])") << false;
    // The exactness must also hold for numbers inside lists, not just for a member's direct value.
    QTest::newRow("nested numbers beyond 64 bits")
        << QByteArray(R"([{"text": [18446744073709551616]}])")
        << QByteArray(R"([{"text": [18446744073709551617]}])") << false;
    // From here on the JSON type counts too: values that a loose conversion would make equal must
    // stay apart.
    QTest::newRow("text \"1\" differs from 1")
        << QByteArray(R"([{"text": "1"}])") << QByteArray(R"([{"text": 1}])") << false;
    QTest::newRow("true differs from 1")
        << QByteArray(R"([{"text": true}])") << QByteArray(R"([{"text": 1}])") << false;
    QTest::newRow("false differs from 0")
        << QByteArray(R"([{"text": false}])") << QByteArray(R"([{"text": 0}])") << false;
    QTest::newRow("null differs from false")
        << QByteArray(R"([{"text": null}])") << QByteArray(R"([{"text": false}])") << false;
    QTest::newRow("text differs from the same text in a list")
        << QByteArray(R"([{"text": "a"}])") << QByteArray(R"([{"text": ["a"]}])") << false;
    QTest::newRow("nested numbers compare by value")
        << QByteArray(R"([{"text": {"a": [1, 2.5], "b": null}}])")
        << QByteArray(R"([{"text": {"b": null, "a": [1.0, 2.5]}}])") << true;
    QTest::newRow("nested values differ") << QByteArray(R"([{"text": {"a": [1, 2]}}])")
                                          << QByteArray(R"([{"text": {"a": [1, 3]}}])") << false;
    // U+00E9 and e followed by U+0301 look alike and are canonically equivalent, yet they are
    // different character sequences.
    QTest::newRow("characters, not their normal form")
        << QByteArray(R"([{"text": "\u00e9"}])") << QByteArray(R"([{"text": "e\u0301"}])") << false;
    QTest::newRow("characters beyond the BMP")
        << QByteArray(R"([{"text": "\ud83d\ude00"}])")
        << QByteArray(R"([{"text": "\ud83d\ude01"}])") << false;
    // Both records join up to "abc", so the signature must keep the boundary between members.
    QTest::newRow("text moved from one member to the next")
        << QByteArray(R"([{"sender": "ab", "recipient": "c"}])")
        << QByteArray(R"([{"sender": "a", "recipient": "bc"}])") << false;

    const QByteArray two = R"([{"text": "one"}, {"text": "two"}])";
    QTest::newRow("same records in another order")
        << two << QByteArray(R"([{"text": "two"}, {"text": "one"}])") << false;
    // The added {} has no members at all, but it still counts as a record.
    QTest::newRow("one record more")
        << two << QByteArray(R"([{"text": "one"}, {"text": "two"}, {}])") << false;
    QTest::newRow("one record less") << two << QByteArray(R"([{"text": "one"}])") << false;
}

void TestChangeSignature::compares_as_json_values()
{
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(bool, equal);
    const ChangeSignature first(records(a));
    const ChangeSignature second(records(b));
    // Compared both ways round, since equality must not depend on which signature is on the left.
    QCOMPARE(first == second, equal);
    QCOMPARE(second == first, equal);
    QVERIFY(first == ChangeSignature(records(a)));

    // The same through fetched conversations, whose differing bytes must not decide.
    const ChangeSignature fetched_first(conversation(a));
    const ChangeSignature fetched_second(conversation(b));
    QCOMPARE(fetched_first == fetched_second, equal);
    QCOMPARE(fetched_second == fetched_first, equal);
    // A signature made from a fetched conversation must also match one made from records alone.
    QCOMPARE(fetched_first == second, equal);
    QVERIFY(fetched_first == ChangeSignature(conversation(a)));
}

void TestChangeSignature::identical_responses_are_read_once()
{
    const Conversation first = conversation(R"([{"sender": "a", "text": "hi"}])");
    // The constructor copies the bytes, so the second response starts out in a buffer of its own,
    // with `first` passed as the earlier conversation.
    const Conversation again =
        read_fetch_response(QByteArray(first.response.constData(), first.response.size()), first);
    QCOMPARE(again.response.constData(), first.response.constData());
    QVERIFY(ChangeSignature(again) == ChangeSignature(first));

    // Other bytes with as many messages are read again and compared by value.
    const Conversation spaced = read_fetch_response(first.response + ' ', first);
    // The added space is JSON whitespace: it changes the bytes but no value, so the signatures
    // below stay equal.
    QVERIFY(spaced.response.constData() != first.response.constData());
    QCOMPARE(spaced.count, 1);
    QVERIFY(ChangeSignature(spaced) == ChangeSignature(first));

    // "ho" is as long as "hi" and the count is still one, so neither size nor count can reveal the
    // change; the bytes must be compared.
    const Conversation changed =
        read_fetch_response(conversation(R"([{"sender": "a", "text": "ho"}])").response, first);
    QVERIFY(!(ChangeSignature(changed) == ChangeSignature(first)));
}

void TestChangeSignature::empty_conversation_has_the_default_signature()
{
    QVERIFY(ChangeSignature(MessageRecords{}) == ChangeSignature());
    // One record without members is not the same as no records.
    QVERIFY(!(ChangeSignature(records("[{}]")) == ChangeSignature()));
}

QTEST_GUILESS_MAIN(TestChangeSignature)
#include "test_change_signature.moc"
