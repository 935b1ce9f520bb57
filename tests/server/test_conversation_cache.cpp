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

ConversationCache::Line cached(QByteArray line, qsizetype count, qint64 last_id,
                               qint64 last_sent_at_ms)
{
    ConversationCache::Line cached;
    cached.line = std::move(line);
    cached.count = count;
    cached.last_id = last_id;
    cached.last_sent_at_ms = last_sent_at_ms;
    return cached;
}

std::vector<ConversationCache::Record>
records(std::initializer_list<ConversationCache::Record> list)
{
    return list;
}

} // namespace

void TestConversationCache::appends_records_to_a_cached_line()
{
    ConversationCache cache(1 << 20);
    const ConversationCache::Key key = ConversationCache::key(7, 3);
    QCOMPARE(key, ConversationCache::key(3, 7));
    QVERIFY(!cache.find(key));

    cache.append(key, "{\"n\": 0}", records({{10, 1000, 0}}), "c1");
    QVERIFY(!cache.find(key));

    cache.insert(key, cached(EMPTY, 0, 0, 0));
    cache.append(key, "{\"n\": 1}", records({{11, 1001, 0}}), "c2");
    cache.append(key, "{\"n\": 2}, {\"n\": 3}", records({{12, 1002, 0}, {13, 1003, 10}}), "c3");
    const QByteArray line = cache.find(key)->line;
    QCOMPARE(line, QByteArray("{\"ok\": true, \"cursor\": \"c3\", \"messages\": [{\"n\": 1}, "
                              "{\"n\": 2}, {\"n\": 3}]}\n"));
    QCOMPARE(cache.find(key)->count, 3);
    QCOMPARE(cache.find(key)->last_id, 13);
    QCOMPARE(cache.find(key)->last_sent_at_ms, 1003);
    // The index points at each record that was added.
    const std::vector<ConversationCache::Record>& tail = cache.find(key)->tail;
    QCOMPARE(tail.size(), 3u);
    for (const auto& [index, text] :
         {std::pair{0, "{\"n\": 1}"}, {1, "{\"n\": 2}"}, {2, "{\"n\": 3}"}})
        QVERIFY(QByteArrayView(line).sliced(tail[index].at).startsWith(text));
    QCOMPARE(tail[2].id, 13);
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
    cache.insert(a, cached(line_of(60), 1, 1, 1));
    cache.insert(b, cached(line_of(60), 1, 1, 1));
    QVERIFY(cache.find(a));
    cache.insert(c, cached(line_of(60), 1, 1, 1));

    QVERIFY(cache.find(a));
    QVERIFY(!cache.find(b));
    QVERIFY(cache.find(c));
    QCOMPARE(cache.size_in_bytes(), 120);

    // Growing one line past the limit drops the other, not the one just used.
    cache.append(c, QByteArray(30, 'y'), records({{2, 2, 0}}), "c1");
    QVERIFY(!cache.find(a));
    QVERIFY(cache.find(c));
    QCOMPARE(cache.size_in_bytes(), 92);
}

void TestConversationCache::keeps_a_line_larger_than_its_limit()
{
    ConversationCache cache(100);
    const auto a = ConversationCache::key(1, 2);
    cache.insert(a, cached(line_of(150), 1, 1, 1));
    QVERIFY(cache.find(a));
    QCOMPARE(cache.size_in_bytes(), 150);

    cache.clear();
    QVERIFY(!cache.find(a));
    QCOMPARE(cache.size_in_bytes(), 0);
}

QTEST_GUILESS_MAIN(TestConversationCache)
#include "test_conversation_cache.moc"
