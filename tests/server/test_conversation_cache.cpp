// SPDX-License-Identifier: MIT

#include "server/service/conversation_cache.h"

#include <QTest>

class TestConversationCache : public QObject
{
    Q_OBJECT

private slots:
    void appends_records_to_a_cached_line();
    void drops_the_least_recently_used_beyond_its_limit();
    void keeps_a_line_larger_than_its_limit();
};

namespace {

const QByteArray EMPTY = "{\"ok\": true, \"cursor\": \"c0\", \"messages\": []}\n";

QByteArray line_of(qsizetype size)
{
    QByteArray line = "{\"ok\": true, \"cursor\": \"c0\", \"messages\": [";
    line += QByteArray(size - line.size() - 3, 'x');
    return line + "]}\n";
}

} // namespace

void TestConversationCache::appends_records_to_a_cached_line()
{
    ConversationCache cache(1 << 20);
    const ConversationCache::Key key = ConversationCache::key(7, 3);
    QCOMPARE(key, ConversationCache::key(3, 7));
    QVERIFY(!cache.find(key));

    cache.append(key, "{\"n\": 0}", 1, 10, 1000, "c1");
    QVERIFY(!cache.find(key));

    cache.insert(key, {EMPTY, 0, 0, 0});
    cache.append(key, "{\"n\": 1}", 1, 11, 1001, "c2");
    cache.append(key, "{\"n\": 2}", 1, 12, 1002, "c3");
    QCOMPARE(cache.find(key)->line,
             QByteArray("{\"ok\": true, \"cursor\": \"c3\", \"messages\": [{\"n\": 1}, "
                        "{\"n\": 2}]}\n"));
    QCOMPARE(cache.find(key)->count, 2);
    QCOMPARE(cache.find(key)->last_id, 12);
    QCOMPARE(cache.find(key)->last_sent_at_ms, 1002);
    QCOMPARE(cache.size_in_bytes(), cache.find(key)->line.size());

    const ConversationCache::Line* other = cache.find(ConversationCache::key(3, 8));
    QVERIFY(!other);
}

void TestConversationCache::drops_the_least_recently_used_beyond_its_limit()
{
    ConversationCache cache(150);
    const auto a = ConversationCache::key(1, 2);
    const auto b = ConversationCache::key(1, 3);
    const auto c = ConversationCache::key(2, 3);
    cache.insert(a, {line_of(60), 1, 1, 1});
    cache.insert(b, {line_of(60), 1, 1, 1});
    QVERIFY(cache.find(a));
    cache.insert(c, {line_of(60), 1, 1, 1});

    QVERIFY(cache.find(a));
    QVERIFY(!cache.find(b));
    QVERIFY(cache.find(c));
    QCOMPARE(cache.size_in_bytes(), 120);

    // Growing one line past the limit drops the other, not the one just used.
    cache.append(c, QByteArray(30, 'y'), 1, 2, 2, "c1");
    QVERIFY(!cache.find(a));
    QVERIFY(cache.find(c));
    QCOMPARE(cache.size_in_bytes(), 92);
}

void TestConversationCache::keeps_a_line_larger_than_its_limit()
{
    ConversationCache cache(100);
    const auto a = ConversationCache::key(1, 2);
    cache.insert(a, {line_of(150), 1, 1, 1});
    QVERIFY(cache.find(a));
    QCOMPARE(cache.size_in_bytes(), 150);

    cache.clear();
    QVERIFY(!cache.find(a));
    QCOMPARE(cache.size_in_bytes(), 0);
}

QTEST_GUILESS_MAIN(TestConversationCache)
#include "test_conversation_cache.moc"
