// SPDX-License-Identifier: MIT

#include "app/settings.h"
#include "protocol/chat_client.h"
#include "protocol/chat_client_error.h"
#include "server/store/store.h"
#include "tests/support/demo_users.h"
#include "tests/support/raw_connection.h"
#include "tests/support/request_lines.h"
#include "tests/support/server_process.h"

#include <QFile>
#include <QTest>

#include <memory>
#include <vector>

using namespace Qt::StringLiterals;

class TestServerMemory : public QObject
{
    Q_OBJECT

private slots:
    void clients_that_do_not_read_hold_bounded_memory();
    void responses_written_free_their_share_of_the_bound();
};

namespace {

const User BROM = demo::BROM;
const User TAVI = demo::TAVI;

// The resident memory of a process, in bytes, from /proc.
qint64 resident_bytes(qint64 pid)
{
    QFile status(u"/proc/%1/status"_s.arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

// Stores `count` messages of `text` between Brom and Tavi straight into the server's database.
void store_conversation(const ServerProcess& server, int count, const QByteArray& text)
{
    const std::unique_ptr<Store> store = open_store(server.database_path());
    const qint64 brom = store->find_account(BROM.username)->id;
    const qint64 tavi = store->find_account(TAVI.username)->id;
    store->in_transaction([&] {
        for (int i = 0; i < count; ++i)
            store->add_message(i % 2 ? brom : tavi, i % 2 ? tavi : brom, text, i);
    });
}

} // namespace

void TestServerMemory::clients_that_do_not_read_hold_bounded_memory()
{
    constexpr int MESSAGES = 2000;
    constexpr int FETCHERS = 20;
    constexpr qint64 QUEUED_LIMIT = 32 * 1024 * 1024;

    // Under AddressSanitizer, freed blocks wait in a quarantine that stays resident: that is
    // the sanitizer's memory, not the server's, so it is kept small here.
    const QByteArray sanitizer_options = qgetenv("ASAN_OPTIONS");
    qputenv("ASAN_OPTIONS",
            sanitizer_options + (sanitizer_options.isEmpty() ? "" : ":") + "quarantine_size_mb=1");
    ServerProcess server({BROM, TAVI}, {u"--max-queued-mib"_s, u"32"_s});
    qputenv("ASAN_OPTIONS", sanitizer_options);
    server.use();
    // About 8 MB of conversation.
    store_conversation(server, MESSAGES, QByteArray(4000, 'm'));
    const qsizetype conversation_bytes =
        QByteArray(RawConnection::exchange(server.port(), fetch_line(TAVI, BROM.username))).size();
    QVERIFY(conversation_bytes > MESSAGES * 4000);
    const qint64 before = resident_bytes(server.process_id());
    QVERIFY(before > 0);

    // Each fetcher asks for the conversation and reads nothing; a new message in between makes
    // each of them get a version of its own.
    std::vector<std::unique_ptr<RawConnection>> fetchers;
    for (int i = 0; i < FETCHERS; ++i) {
        fetchers.push_back(
            std::make_unique<RawConnection>(server.port(), std::chrono::seconds(2), 4096));
        fetchers.back()->send(fetch_line(BROM, TAVI.username));
        post_message(server_endpoint(), TAVI.username, TAVI.password, BROM.username, u"one more"_s);
    }
    const qint64 after = resident_bytes(server.process_id());

    // At most the bytes that may be queued, one more copy of the conversation for the cache,
    // and some room for the rest; without the bound it would be 20 copies.
    const qint64 bound = QUEUED_LIMIT + 2 * conversation_bytes + 16 * 1024 * 1024;
    QVERIFY2(after - before <= bound, qPrintable(u"the server grew by %1 MB, more than %2 MB"_s
                                                     .arg((after - before) / 1000000)
                                                     .arg(bound / 1000000)));
}

// Many more bytes than may wait at once, written one response after another: each response
// gives its share of the bound back once it is out, so none is ever turned away as busy.
void TestServerMemory::responses_written_free_their_share_of_the_bound()
{
    ServerProcess server({BROM, TAVI}, {u"--max-queued-mib"_s, u"1"_s});
    server.use();
    store_conversation(server, 100, QByteArray(4000, 'm'));
    // About 400 KB a response, 4 MB over all: four times the bound.
    for (int i = 0; i < 10; ++i) {
        try {
            QCOMPARE(fetch_messages(server_endpoint(), BROM.username, BROM.password, TAVI.username)
                         .size(),
                     100);
        } catch (const ChatClientError& error) {
            QFAIL(qPrintable(u"fetch %1: %2"_s.arg(i).arg(error.text())));
        }
    }
}

QTEST_GUILESS_MAIN(TestServerMemory)
#include "test_server_memory.moc"
