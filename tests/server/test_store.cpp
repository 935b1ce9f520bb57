// SPDX-License-Identifier: MIT

#include "common/json_line.h"
#include "server/store/database_error.h"
#include "server/store/message_cost.h"
#include "server/store/sqlite_store.h"
#include "server/store/store.h"
#include "tests/support/postgres_database.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

using namespace Qt::StringLiterals;

// Every test runs against both stores: an SQLite file and a PostgreSQL database.
class TestStore : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test treats this name as global data: each test below runs once for each row it adds, and
    // a test with rows of its own runs once for each pair of rows.
    void initTestCase_data();
    // Runs before every test and every data row, so no test sees what another has stored.
    void init();
    // Runs after every test, even one that failed or was skipped, so tests may leave `store`
    // closed or replaced.
    void cleanup();

    void keeps_accounts();
    void counts_account_changes();
    void keeps_the_addresses_an_account_logs_in_from();
    void keeps_message_texts_byte_for_byte_data();
    void keeps_message_texts_byte_for_byte();
    void reads_a_conversation_from_both_sides_after_an_id();
    void reads_many_conversations_in_one_question();
    void stamps_times_that_never_go_backwards();
    void rolls_back_a_failed_transaction();
    void bounds_what_one_sender_stores();
    void bounds_what_one_conversation_replies();
    void writers_at_once_stay_within_the_bounds_data();
    void writers_at_once_stay_within_the_bounds();
    void stores_a_keyed_message_once();
    void counts_the_messages_each_account_received();
    void keeps_one_cursor_key();
    void keeps_its_data_when_opened_again();
    void refuses_a_newer_layout();
    void brings_a_first_version_file_up_to_date();
    void counts_the_costs_of_messages_stored_before();

private:
    // Tells the two databases apart by whether `folder` is set, so it holds only between init()
    // and cleanup().
    bool on_sqlite() const;
    // Runs SQL statements in the database, as another program would.
    void execute(const QByteArray& sql);
    // Sets the layout version kept in the database.
    void set_layout_version(int version);
    // What a message of `text` from `sender` to `recipient` costs, by these tests' accounts.
    MessageCost cost(qint64 sender, qint64 recipient, QByteArrayView text) const;
    // Sends within `limits`, with the cost that cost() works out for the same accounts and text.
    // The result has an id when a message is stored or found by its key; otherwise `no_room` names
    // the bound that refused it.
    AddedMessage add(Store& into, qint64 sender, qint64 recipient, QByteArrayView text,
                     const SendLimits& limits, QByteArrayView send_key = {}) const;

    // Set on the SQLite row only, and null on the PostgreSQL one; on_sqlite() relies on this. It
    // owns the database file, so it has to outlive every store opened on it.
    std::unique_ptr<QTemporaryDir> folder;
    // Set on the PostgreSQL row only.
    std::unique_ptr<PostgresDatabase> postgres;
    // What open_store() takes. Tests keep it to open a second store on the same data, or to open
    // the first one again.
    QString location;
    // The store under test. Some tests reset it to close the database, then open it again or leave
    // it null for cleanup().
    std::unique_ptr<Store> store;
    // Ids of the three accounts, looked up anew by init(), since one TestStore object serves all
    // the tests.
    qint64 ada = 0;
    qint64 bo = 0;
    qint64 cy = 0;
};

namespace {

// A copy of a StoredMessage that owns its text, so it can be kept and compared after the read's
// callback has returned.
struct Message
{
    qint64 id;
    qint64 sender_id;
    qint64 recipient_id;
    qint64 sent_at_ms;
    QByteArray text;
};

// Collects in a list what read_conversation() hands to its callback, in the order given. The
// default of 1000 messages is far above what any test here stores in one conversation.
QList<Message> conversation(Store& store, qint64 one, qint64 other, qint64 after_id = 0,
                            qint64 max_count = 1000)
{
    QList<Message> messages;
    store.read_conversation(one, other, after_id, max_count, [&](const StoredMessage& stored) {
        messages.append({stored.id, stored.sender_id, stored.recipient_id, stored.sent_at_ms,
                         stored.text.toByteArray()});
    });
    return messages;
}

// The largest limit there is. Giving it for one bound of SendLimits leaves the other as the only
// one that can refuse a message.
constexpr qint64 UNBOUNDED = std::numeric_limits<qint64>::max();

// The texts alone, in order, so that a test can compare contents without knowing ids or times.
QByteArrayList texts(const QList<Message>& messages)
{
    QByteArrayList result;
    for (const Message& message : messages)
        result << message.text;
    return result;
}

} // namespace

// The names in this column choose the branch in init(), which takes anything other than "sqlite"
// to mean PostgreSQL.
void TestStore::initTestCase_data()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << u"sqlite"_s;
    QTest::newRow("postgresql") << u"postgresql"_s;
}

// Makes an empty database for the current row, opens it and adds the three accounts that the tests
// send between. Only one of `folder` and `postgres` gets set.
void TestStore::init()
{
    QFETCH_GLOBAL(QString, backend);
    if (backend == u"sqlite"_s) {
        folder = std::make_unique<QTemporaryDir>();
        QVERIFY(folder->isValid());
        location = u"sqlite:"_s + folder->filePath(u"chat.db"_s);
    } else {
        postgres = std::make_unique<PostgresDatabase>();
        location = postgres->url();
    }
    store = open_store(location);
    store->add_account(u"ada"_s, u"Ada"_s, "hash-a");
    store->add_account(u"bo"_s, u"Bo"_s, "hash-b");
    store->add_account(u"cy"_s, u"Cy"_s, "hash-c");
    // The ids are the database's to choose, so they are read back instead of being assumed to be
    // 1, 2 and 3.
    ada = store->find_account(u"ada"_s)->id;
    bo = store->find_account(u"bo"_s)->id;
    cy = store->find_account(u"cy"_s)->id;
}

// Closes the store before its database goes away. Resetting `folder` also matters to the next run:
// were it left set, on_sqlite() would still answer true on the PostgreSQL row.
void TestStore::cleanup()
{
    store.reset();
    postgres.reset();
    folder.reset();
}

bool TestStore::on_sqlite() const
{
    return folder != nullptr;
}

// On SQLite this opens a connection of its own beside any that `store` has, so tests that change
// the layout close `store` first.
void TestStore::execute(const QByteArray& sql)
{
    if (!on_sqlite()) {
        postgres->execute(sql);
        return;
    }
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open(folder->filePath(u"chat.db"_s).toUtf8().constData(), &db), SQLITE_OK);
    const int status = sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr);
    // Closed before the status is checked, because a failing QCOMPARE returns from this function
    // at once.
    sqlite3_close(db);
    QCOMPARE(status, SQLITE_OK);
}

// SQLite keeps the number in the file's own user_version, while PostgreSQL has a table for it. The
// UPDATE has no WHERE, so it sets whatever rows the table holds.
void TestStore::set_layout_version(int version)
{
    if (on_sqlite())
        execute("PRAGMA user_version = " + QByteArray::number(version));
    else
        execute("UPDATE schema_version SET version = " + QByteArray::number(version));
}

// Names go into the cost as JSON strings, quotes included, so "ada" takes five bytes and "bo"
// four. Any id other than those of ada and bo counts as cy, so an account that a test adds itself
// must not be passed here.
MessageCost TestStore::cost(qint64 sender, qint64 recipient, QByteArrayView text) const
{
    const auto json = [&](qint64 id) {
        QByteArray name;
        append_json_string(name, id == ada ? u"ada"_s : id == bo ? u"bo"_s : u"cy"_s);
        return name;
    };
    return message_cost(json(sender), json(recipient), text);
}

// Takes the store as a parameter so that a test can send through a second connection with the same
// costs.
AddedMessage TestStore::add(Store& into, qint64 sender, qint64 recipient, QByteArrayView text,
                            const SendLimits& limits, QByteArrayView send_key) const
{
    return into.add_message_within(sender, recipient, text, cost(sender, recipient, text), limits,
                                   send_key);
}

void TestStore::keeps_accounts()
{
    const std::optional<Account> found = store->find_account(u"bo"_s);
    QVERIFY(found);
    QCOMPARE(found->nickname, u"Bo"_s);
    QCOMPARE(found->password_hash, QByteArray("hash-b"));
    // Usernames are told apart by case.
    QVERIFY(!store->find_account(u"BO"_s));
    QCOMPARE(store->accounts().size(), 3);

    // A name already taken is an error, whereas changing an account that does not exist just
    // returns false, as the lines below check.
    QVERIFY_THROWS_EXCEPTION(DatabaseError, store->add_account(u"bo"_s, u"Other"_s, "x"));
    QVERIFY(store->update_account(u"bo"_s, u"Bo Renamed"_s, "hash-b2"));
    QVERIFY(!store->update_account(u"nobody"_s, u"N"_s, "x"));
    QVERIFY(store->set_password_hash(u"cy"_s, "hash-c2"));
    QVERIFY(!store->set_password_hash(u"nobody"_s, "x"));
    QCOMPARE(store->find_account(u"bo"_s)->nickname, u"Bo Renamed"_s);
    // A changed account keeps its id, which is what messages refer to.
    QCOMPARE(store->find_account(u"bo"_s)->id, bo);
    QCOMPARE(store->find_account(u"cy"_s)->password_hash, QByteArray("hash-c2"));
}

// The version is compared only for being equal or different; nothing here relies on how far or in
// which direction it moves.
void TestStore::counts_account_changes()
{
    const qint64 start = store->accounts_version();
    QCOMPARE(store->accounts_version(), start);
    store->add_message(ada, bo, "not an account change", std::nullopt);
    QCOMPARE(store->accounts_version(), start);

    // Another connection, as another process would make.
    const std::unique_ptr<Store> other = open_store(location);
    other->set_password_hash(u"ada"_s, "new-hash");
    // Asked of `store`, though `other` made the change: a count kept in the memory of one
    // connection would miss it.
    const qint64 after_password = store->accounts_version();
    QVERIFY(after_password != start);
    other->add_account(u"di"_s, u"Di"_s, "hash-d");
    QVERIFY(store->accounts_version() != after_password);
}

void TestStore::keeps_the_addresses_an_account_logs_in_from()
{
    // Sorted, because the order in which a store lists the addresses is not part of what is
    // tested. An account that is not found gives an empty list, the same as one without marks.
    const auto addresses_of = [&](qint64 account_id) {
        for (const Account& account : store->accounts()) {
            if (account.id == account_id) {
                QList<QByteArray> sorted = account.owner_addresses;
                std::sort(sorted.begin(), sorted.end());
                return sorted;
            }
        }
        return QList<QByteArray>{};
    };
    // In milliseconds: 24 * 60 * 60 * 1000.
    const qint64 day = 86400000;
    // A made-up time, day 1000 of the epoch. The marks' age is reckoned from the times passed in,
    // so the outcome does not hang on the clock.
    const qint64 now = 1000 * day;
    const qint64 start = store->accounts_version();
    store->mark_owner_address(ada, "home", now);
    // A new mark is an account change for every server; marked again, it is none.
    const qint64 marked = store->accounts_version();
    QVERIFY(marked != start);
    // Neither a second nor two days later does marking the same address again move the version.
    store->mark_owner_address(ada, "home", now + 1000);
    store->mark_owner_address(ada, "home", now + 2 * day);
    QCOMPARE(store->accounts_version(), marked);
    QCOMPARE(addresses_of(ada), QList<QByteArray>{"home"});
    QVERIFY(addresses_of(bo).isEmpty());

    // An account keeps its newest marks, none older than the marks' lifetime.
    for (int i = 0; i < MOST_OWNER_ADDRESSES + 4; ++i)
        store->mark_owner_address(bo, "a" + QByteArray::number(i + 10), now + i);
    // Four marks more than the most are made, one millisecond apart, so the four oldest, a10 to
    // a13, must be gone and a14 is the first one kept. Adding 10 gives the numbers two digits from
    // the start, so that the sorted order of the strings is also the order of the marks.
    QList<QByteArray> newest;
    for (int i = 4; i < MOST_OWNER_ADDRESSES + 4; ++i)
        newest << "a" + QByteArray::number(i + 10);
    QCOMPARE(addresses_of(bo), newest);
    // A day beyond the lifetime, counted from `now`. The earlier marks are only milliseconds
    // younger than that, so all of them have expired and the new one stands alone.
    store->mark_owner_address(bo, "later", now + (OWNER_MARK_DAYS + 1) * day);
    QCOMPARE(addresses_of(bo), QList<QByteArray>{"later"});
    // The other account's marks stay.
    QCOMPARE(addresses_of(ada), QList<QByteArray>{"home"});
}

void TestStore::keeps_message_texts_byte_for_byte_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("plain") << u"hello"_s;
    // The emoji lies outside the 16-bit range: two code units in the QString, four bytes in UTF-8.
    QTest::newRow("accents and emoji") << u"Grüße \U0001F600"_s;
    // The literal carries its length, so the text has three characters. A store that handled it as
    // a C string would keep only the "a".
    QTest::newRow("nul character") << u"a\u0000b"_s;
    // Characters that would break or change a statement if the text were pasted into SQL or into a
    // format string.
    QTest::newRow("quotes and backslash") << u"\"'\\ %s $1"_s;
    // Each of these characters takes two bytes in UTF-8, so the store gets 8000 bytes.
    QTest::newRow("4000 characters") << QString(4000, u'\u00e9');
}

void TestStore::keeps_message_texts_byte_for_byte()
{
    QFETCH(QString, text);
    store->add_message(ada, bo, text.toUtf8(), std::nullopt);
    // Compared as bytes and not as a QString, so a change of encoding on the way would show.
    QCOMPARE(texts(conversation(*store, bo, ada)), QByteArrayList{text.toUtf8()});
}

// The message to cy is stored between the others, so ids rise within a conversation but need not
// follow one another directly.
void TestStore::reads_a_conversation_from_both_sides_after_an_id()
{
    const qint64 first = store->add_message(ada, bo, "one", std::nullopt);
    store->add_message(ada, cy, "elsewhere", std::nullopt);
    const qint64 second = store->add_message(bo, ada, "two", std::nullopt);
    const qint64 third = store->add_message(ada, bo, "three", std::nullopt);
    QVERIFY(first < second && second < third);

    const QList<Message> all = conversation(*store, bo, ada);
    QCOMPARE(texts(all), (QByteArrayList{"one", "two", "three"}));
    QCOMPARE(all[1].sender_id, bo);
    QCOMPARE(all[1].recipient_id, ada);
    QCOMPARE(all[2].id, third);
    QCOMPARE(texts(conversation(*store, ada, bo)), texts(all));
    // The id given is itself left out: reading after `first` starts at "two", and reading after
    // the last id gives nothing.
    QCOMPARE(texts(conversation(*store, ada, bo, first)), (QByteArrayList{"two", "three"}));
    QCOMPARE(texts(conversation(*store, ada, bo, third)), QByteArrayList());
    // A limit keeps the oldest messages after the id, not the newest, so a reader can go on from
    // the last id it got.
    QCOMPARE(texts(conversation(*store, ada, bo, 0, 2)), (QByteArrayList{"one", "two"}));
    QCOMPARE(texts(conversation(*store, ada, bo, first, 1)), QByteArrayList{"two"});
    QCOMPARE(texts(conversation(*store, bo, cy)), QByteArrayList());
}

void TestStore::reads_many_conversations_in_one_question()
{
    const qint64 first = store->add_message(ada, bo, "one", std::nullopt);
    store->add_message(cy, ada, "elsewhere", std::nullopt);
    store->add_message(bo, ada, "two", std::nullopt);
    store->add_message(ada, bo, "three", std::nullopt);

    // Each read gets what read_conversation gives it alone, in its place in the list, even
    // when two read the same conversation or one reads nothing.
    const std::vector<ConversationRead> reads{
        {bo, ada, first, 1}, {ada, cy, 0, 10}, {bo, cy, 0, 10}, {ada, bo, 0, 10}};
    // One list for each read, filled by index. A read that finds nothing never reaches the
    // callback and leaves its list empty.
    std::vector<QByteArrayList> got(reads.size());
    // Starts with -1 so that back() has a value to compare with at the first message, whichever
    // read it belongs to.
    std::vector<qint64> last_index{-1};
    store->read_conversations(reads, [&](size_t index, const StoredMessage& stored) {
        // Messages must come grouped by read, in the order of the list. The index is made signed
        // first; compared as unsigned, the -1 would become the largest number and the check would
        // fail.
        QVERIFY(qint64(index) >= last_index.back());
        last_index.push_back(qint64(index));
        got[index] << stored.text.toByteArray();
    });
    // Two messages follow `first` in this conversation, and the read's own limit of 1 cuts off
    // "three". The last read covers the same conversation without that limit.
    QCOMPARE(got[0], QByteArrayList{"two"});
    QCOMPARE(got[1], QByteArrayList{"elsewhere"});
    QCOMPARE(got[2], QByteArrayList());
    QCOMPARE(got[3], (QByteArrayList{"one", "two", "three"}));

    QList<std::tuple<qint64, qint64, qint64>> counts;
    store->read_message_counts_of({ada, bo, cy},
                                  [&](qint64 recipient, qint64 sender, qint64 count) {
                                      counts.append({recipient, sender, count});
                                  });
    std::sort(counts.begin(), counts.end());
    // Ada got one message each from bo and cy, and bo got two from ada. Cy received nothing and so
    // has no entry at all, not one with a zero.
    QCOMPARE(counts,
             (QList<std::tuple<qint64, qint64, qint64>>{{ada, bo, 1}, {ada, cy, 1}, {bo, ada, 2}}));
}

void TestStore::stamps_times_that_never_go_backwards()
{
    // The clock is read on both sides of the send, so the stamp must fall between the two
    // readings, with a second to spare at each end.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    store->add_message(ada, bo, "now", std::nullopt);
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    const qint64 now = conversation(*store, ada, bo).last().sent_at_ms;
    // The database's clock is this machine's.
    QVERIFY2(now >= before - 1000 && now <= after + 1000, QByteArray::number(now - before));

    // The times are set a minute to either side of the first stamp, so that the few milliseconds
    // the test takes cannot change the outcome.
    store->add_message(bo, ada, "later", now + 60000);
    store->add_message(ada, bo, "given earlier", now - 60000);
    store->add_message(ada, bo, "from the clock", std::nullopt);
    const QList<Message> messages = conversation(*store, ada, bo);
    QCOMPARE(messages[1].sent_at_ms, now + 60000);
    // Given as a minute before the first message, but raised to the latest time in the
    // conversation. The next message gets the same treatment: the clock is still almost a minute
    // behind that time.
    QCOMPARE(messages[2].sent_at_ms, now + 60000);
    QCOMPARE(messages[3].sent_at_ms, now + 60000);

    // Another conversation has its own times.
    store->add_message(ada, cy, "apart", now - 60000);
    // The time is kept as given, though ada already has a message two minutes later in her
    // conversation with bo.
    QCOMPARE(conversation(*store, ada, cy).last().sent_at_ms, now - 60000);
}

void TestStore::rolls_back_a_failed_transaction()
{
    // The exception that ends the transaction also reaches the caller, once both the message and
    // the account are undone.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, store->in_transaction([&] {
        store->add_message(ada, bo, "undone", std::nullopt);
        store->add_account(u"di"_s, u"Di"_s, "hash-d");
        throw std::runtime_error("stop");
    }));
    QVERIFY(conversation(*store, ada, bo).isEmpty());
    QVERIFY(!store->find_account(u"di"_s));

    // A failed transaction leaves the store fit for the next one, which commits when the function
    // returns normally.
    store->in_transaction([&] {
        store->add_message(ada, bo, "kept", std::nullopt);
        store->add_message(bo, ada, "kept too", std::nullopt);
    });
    QCOMPARE(conversation(*store, ada, bo).size(), 2);
}

void TestStore::bounds_what_one_sender_stores()
{
    // Limits the sender alone; the conversation never refuses here.
    const auto room = [](qint64 limit) {
        return SendLimits{limit, UNBOUNDED};
    };
    // Ada's room holds exactly these three messages; one of them is stored without a limit.
    const qint64 ada_room = cost(ada, bo, "12345").total() + cost(ada, cy, "1234").total() +
                            cost(ada, cy, "12345678901").total();
    // Uses up the first of the three shares in `ada_room`.
    QCOMPARE(add(*store, ada, bo, "12345", room(ada_room)).no_room, NoRoom::None);
    // Every message counts, whatever stored it.
    store->add_message(ada, cy, "1234", std::nullopt);
    // The room left fits a text of 11 bytes to cy, and this one has 12. The refusal takes up
    // nothing, so the 11 bytes sent next still fit exactly.
    QCOMPARE(add(*store, ada, cy, "123456789012", room(ada_room)).no_room, NoRoom::Sender);
    QVERIFY(add(*store, ada, cy, "12345678901", room(ada_room)).id);
    const AddedMessage refused = add(*store, ada, bo, "1", room(ada_room));
    QCOMPARE(refused.no_room, NoRoom::Sender);
    QVERIFY(!refused.id);
    QCOMPARE(texts(conversation(*store, ada, cy)), (QByteArrayList{"1234", "12345678901"}));
    // A message costs what it takes in the database and in a reply, far beyond its text: a
    // one-byte message does not fit in room for 300 bytes.
    QVERIFY(cost(ada, bo, "1").total() > MESSAGE_ROW_BYTES + 60);
    // Cy has sent nothing so far, so it is the cost of this one message that goes beyond the
    // limit.
    QCOMPARE(add(*store, cy, ada, "1", room(300)).no_room, NoRoom::Sender);
    // Each sender has room of its own.
    QVERIFY(
        add(*store, bo, ada, QByteArray(20, 'b'), room(cost(bo, ada, QByteArray(20, 'b')).total()))
            .id);

    // The count is the store's, which every process shares.
    const std::unique_ptr<Store> other = open_store(location);
    // Ada's room was filled through `store`, and a connection opened afterwards refuses her as
    // well.
    QCOMPARE(add(*other, ada, bo, "1", room(ada_room)).no_room, NoRoom::Sender);
    const qint64 cy_room =
        cost(cy, bo, "from cy").total() + cost(cy, bo, QByteArray(13, 'c')).total();
    // Stored through one connection and counted by the other: of cy's room, 13 bytes of text then
    // fit and 14 do not.
    QVERIFY(add(*other, cy, bo, "from cy", room(cy_room)).id);
    QCOMPARE(add(*store, cy, bo, QByteArray(14, 'c'), room(cy_room)).no_room, NoRoom::Sender);
    QVERIFY(add(*store, cy, bo, QByteArray(13, 'c'), room(cy_room)).id);

    // A message undone with its transaction leaves its room free.
    const qint64 bo_room =
        cost(bo, ada, QByteArray(20, 'b')).total() + cost(bo, cy, "undone").total();
    // The room is exactly enough for bo's earlier 20 bytes and one six-letter text to cy. "redone"
    // is as long as "undone", so it fits only if the undone message gave back its whole cost.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, store->in_transaction([&] {
        QVERIFY(add(*store, bo, cy, "undone", room(bo_room)).id);
        throw std::runtime_error("stop");
    }));
    QVERIFY(add(*store, bo, cy, "redone", room(bo_room)).id);
    QCOMPARE(texts(conversation(*store, bo, cy)),
             (QByteArrayList{"from cy", QByteArray(13, 'c'), "redone"}));
}

// The bound here is on the `reply` part of the cost, summed over both directions of a
// conversation, while the sender's bound is on total().
void TestStore::bounds_what_one_conversation_replies()
{
    // The conversation of Ada and Bo has room for the records of these two messages.
    const qint64 reply_room = cost(ada, bo, "hello").reply + cost(bo, ada, "hi").reply;
    const SendLimits limits{UNBOUNDED, reply_room};
    QCOMPARE(add(*store, ada, bo, "hello", limits).no_room, NoRoom::None);
    // Both sides fill the same room: one byte more is refused.
    QCOMPARE(add(*store, bo, ada, "hi!", limits).no_room, NoRoom::Conversation);
    // A message its sender has no room for leaves the conversation's room as it was.
    QCOMPARE(add(*store, bo, ada, "hi", {cost(bo, ada, "hi").total() - 1, reply_room}).no_room,
             NoRoom::Sender);
    // Fills the conversation to the last byte. It would not fit if either of the two refusals
    // before it had been counted.
    QVERIFY(add(*store, bo, ada, "hi", limits).id);
    const AddedMessage refused = add(*store, ada, bo, "1", limits);
    QCOMPARE(refused.no_room, NoRoom::Conversation);
    QVERIFY(!refused.id);
    // The count is the store's, which every process shares.
    const std::unique_ptr<Store> other = open_store(location);
    QCOMPARE(add(*other, bo, ada, "1", limits).no_room, NoRoom::Conversation);
    // Nothing refused is stored, nor counts against its sender.
    QCOMPARE(texts(conversation(*store, ada, bo)), (QByteArrayList{"hello", "hi"}));
    // The sender's limit is exactly "hi" plus "x", so this fails if any of bo's refused messages
    // was charged to him.
    QVERIFY(add(*store, bo, cy, "x",
                {cost(bo, ada, "hi").total() + cost(bo, cy, "x").total(), reply_room})
                .id);

    // Each conversation has its own room, and messages stored without a limit count in it.
    store->add_message(ada, cy, "hello", std::nullopt);
    const qint64 ada_cy_room = cost(ada, cy, "hello").reply + cost(cy, ada, "1").reply;
    // One byte short, then exact: the pair shows that the unlimited "hello" was counted at its
    // full cost.
    QCOMPARE(add(*store, cy, ada, "1", {UNBOUNDED, ada_cy_room - 1}).no_room, NoRoom::Conversation);
    QVERIFY(add(*store, cy, ada, "1", {UNBOUNDED, ada_cy_room}).id);

    // A message undone with its transaction leaves the conversation's room free.
    // Bo and Cy have one message already.
    const SendLimits cy_bo{UNBOUNDED, cost(bo, cy, "x").reply + cost(cy, bo, "undone").reply};
    // Same method as for the sender's room: "redone" costs what "undone" did, and the limit has
    // space for just one of them beside the "x".
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, store->in_transaction([&] {
        QVERIFY(add(*store, cy, bo, "undone", cy_bo).id);
        throw std::runtime_error("stop");
    }));
    QVERIFY(add(*store, cy, bo, "redone", cy_bo).id);
}

void TestStore::writers_at_once_stay_within_the_bounds_data()
{
    QTest::addColumn<bool>("one_conversation");
    // Ada and Bo write to each other: the conversation's room is the bound.
    QTest::newRow("conversation") << true;
    // Ada writes to Bo and to Cy (names of the same length): her own room is.
    QTest::newRow("sender") << false;
}

// Four connections send at the same moment against one bound. If a store checked the room and
// added the message in separate steps, two writers could both see the last free place and both
// take it.
void TestStore::writers_at_once_stay_within_the_bounds()
{
    QFETCH(bool, one_conversation);
    constexpr int WRITERS = 4;
    constexpr int SENDS = 10;
    // Fewer than the 40 sends made, so the bound is reached while the writers are still busy.
    constexpr qint64 ROOM_FOR = 15;
    // Every message here costs the same.
    QCOMPARE(cost(ada, bo, "m").total(), cost(bo, ada, "m").total());
    QCOMPARE(cost(ada, bo, "m").total(), cost(ada, cy, "m").total());
    const SendLimits limits = one_conversation
                                  ? SendLimits{UNBOUNDED, ROOM_FOR * cost(ada, bo, "m").reply}
                                  : SendLimits{ROOM_FOR * cost(ada, bo, "m").total(), UNBOUNDED};
    const NoRoom expected = one_conversation ? NoRoom::Conversation : NoRoom::Sender;

    // Each writer has a connection of its own, as the server's writers and other servers do.
    std::vector<std::unique_ptr<Store>> stores;
    for (int i = 0; i < WRITERS; ++i)
        stores.push_back(open_store(location));
    // The threads only count. The checks come after the join, in the thread that runs the test.
    std::atomic<int> stored{0};
    std::atomic<int> refused{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < WRITERS; ++i) {
        writers.emplace_back([&, i] {
            // In the conversation row, writers 0 and 2 send as ada and writers 1 and 3 as bo. In
            // the other row all four send as ada, the even ones to bo and the odd ones to cy.
            const qint64 sender = one_conversation && i % 2 ? bo : ada;
            const qint64 recipient =
                one_conversation ? (sender == ada ? bo : ada) : (i % 2 ? cy : bo);
            for (int n = 0; n < SENDS; ++n) {
                // An exception leaving a thread's function would end the whole program, so a
                // database error, such as a lock not obtained, is counted as a wrong outcome
                // instead.
                try {
                    const AddedMessage added = add(*stores[i], sender, recipient, "m", limits);
                    if (added.id)
                        ++stored;
                    else if (added.no_room == expected)
                        ++refused;
                    else
                        ++wrong;
                } catch (const DatabaseError&) {
                    ++wrong;
                }
            }
        });
    }
    // All writers must be done before their counters are read, and before `stores`, which they use
    // by reference, goes away.
    for (std::thread& writer : writers)
        writer.join();
    QCOMPARE(wrong.load(), 0);
    // Exactly full: more would mean that the bound was broken, fewer that a send was turned away
    // while there was room.
    QCOMPARE(stored.load(), ROOM_FOR);
    // 4 * 10 sends less the 15 stored leaves 25, each refused by the expected bound.
    QCOMPARE(refused.load(), WRITERS * SENDS - ROOM_FOR);
    // Counts the messages really in the database, apart from what the writers were told.
    const qsizetype kept = one_conversation ? conversation(*store, ada, bo).size()
                                            : conversation(*store, ada, bo).size() +
                                                  conversation(*store, ada, cy).size();
    QCOMPARE(kept, ROOM_FOR);
}

void TestStore::stores_a_keyed_message_once()
{
    // Ample for everything sent here, so in the keyed sends only the key decides, except where a
    // test narrows the limits.
    const SendLimits room{1000000, 1000000};
    const std::optional<qint64> first = add(*store, ada, bo, "hi", room, "k1").id;
    QVERIFY(first);
    // The same key, recipient and text, through another connection too: the same message.
    QCOMPARE(add(*store, ada, bo, "hi", room, "k1").id, first);
    const std::unique_ptr<Store> other = open_store(location);
    QCOMPARE(add(*other, ada, bo, "hi", room, "k1").id, first);
    // A retry gets the message stored, however little room is left since.
    const AddedMessage retried = add(*store, ada, bo, "hi", {0, 0}, "k1");
    QCOMPARE(retried.id, first);
    QCOMPARE(retried.no_room, NoRoom::None);
    // Anything else differs: a new message.
    QVERIFY(add(*store, ada, bo, "hi!", room, "k1").id != first);
    QVERIFY(add(*store, ada, cy, "hi", room, "k1").id != first);
    QVERIFY(add(*store, bo, ada, "hi", room, "k1").id != first);
    QVERIFY(add(*store, ada, bo, "hi", room, "k2").id != first);
    QVERIFY(add(*store, ada, bo, "hi", room, {}).id != first);
    // The first message and four of the five new ones; the one to cy is in another conversation.
    // The three retries have added nothing.
    QCOMPARE(texts(conversation(*store, ada, bo)), (QByteArrayList{"hi", "hi!", "hi", "hi", "hi"}));
    // A key undone with its message is no key; nor is the key of a send refused for room.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, store->in_transaction([&] {
        // The transaction takes back the message together with its key, so the later sends with
        // "k3" must not be answered with the id that is gone.
        QVERIFY(add(*store, cy, bo, "undone", room, "k3").id);
        throw std::runtime_error("stop");
    }));
    // Refused, which also shows that the key was forgotten: a key still known would have found its
    // message despite the limit of 0.
    QCOMPARE(add(*store, cy, bo, "undone", {0, room.conversation_reply_bytes}, "k3").no_room,
             NoRoom::Sender);
    QVERIFY(add(*store, cy, bo, "undone", room, "k3").id);
    QCOMPARE(texts(conversation(*store, cy, bo)), QByteArrayList{"undone"});
}

void TestStore::counts_the_messages_each_account_received()
{
    store->add_message(ada, bo, "1", std::nullopt);
    store->add_message(ada, bo, "2", std::nullopt);
    // Sent through the bounded call, where the others use add_message(): both must add to the
    // counts.
    QVERIFY(add(*store, cy, bo, "3", {1000000, 1000000}).id);
    store->add_message(bo, ada, "4", std::nullopt);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, store->in_transaction([&] {
        store->add_message(cy, bo, "undone", std::nullopt);
        throw std::runtime_error("stop");
    }));
    // Sorted by sender id, since the order of the callbacks is not what is tested.
    const auto counts = [&](qint64 recipient) {
        QList<std::pair<qint64, qint64>> found;
        store->read_message_counts(recipient, [&](qint64 sender, qint64 count) {
            found.append({sender, count});
        });
        std::sort(found.begin(), found.end());
        return found;
    };
    QCOMPARE(counts(bo), (QList<std::pair<qint64, qint64>>{{ada, 2}, {cy, 1}}));
    QCOMPARE(counts(ada), (QList<std::pair<qint64, qint64>>{{bo, 1}}));
    // A recipient without messages gets no callback at all.
    QCOMPARE(counts(cy), (QList<std::pair<qint64, qint64>>{}));

    // A cursor's message is read back, with its time, by reading from just before it.
    const qint64 id = store->add_message(ada, bo, "5", std::nullopt);
    // Reading starts after the id given, so id - 1 with a limit of 1 yields the message itself,
    // whether or not a message with id - 1 exists.
    const QList<Message> from_cursor = conversation(*store, bo, ada, id - 1, 1);
    QCOMPARE(from_cursor.size(), 1);
    QCOMPARE(from_cursor[0].id, id);
    QCOMPARE(conversation(*store, ada, bo).back().sent_at_ms, from_cursor[0].sent_at_ms);
    // Only within its conversation.
    QCOMPARE(conversation(*store, ada, cy, id - 1, 1).size(), 0);
    // From the id itself nothing follows, as this is the newest message of the conversation.
    QCOMPARE(conversation(*store, ada, bo, id, 1).size(), 0);
}

void TestStore::keeps_one_cursor_key()
{
    // The argument is only a proposal. The first one is stored and returned, and later callers get
    // that key whatever they propose.
    const QByteArray key = store->cursor_key(QByteArray(32, 'a'));
    QCOMPARE(key, QByteArray(32, 'a'));
    const std::unique_ptr<Store> other = open_store(location);
    QCOMPARE(other->cursor_key(QByteArray(32, 'b')), key);
    // Opening the store again shows that the key comes from the database and not from the object's
    // memory.
    store.reset();
    store = open_store(location);
    QCOMPARE(store->cursor_key(QByteArray(32, 'c')), key);
}

void TestStore::keeps_its_data_when_opened_again()
{
    store->add_message(ada, bo, "stays", std::nullopt);
    // The old store is closed before the new one opens, so what is read next must have reached the
    // database.
    store.reset();
    store = open_store(location);
    QCOMPARE(store->accounts().size(), 3);
    QCOMPARE(texts(conversation(*store, ada, bo)), QByteArrayList{"stays"});
}

void TestStore::refuses_a_newer_layout()
{
    // Closed first, so that the version is changed with no store open and then met by a fresh one.
    store.reset();
    set_layout_version(SCHEMA_VERSION + 1);
    // Written out instead of using the exception macro, because the message is checked too:
    // another DatabaseError, such as a failed connection, must not pass for the refusal.
    try {
        open_store(location);
        QFAIL("a database of a newer layout was opened");
    } catch (const DatabaseError& error) {
        QVERIFY2(QByteArray(error.what()).contains("newer than this program knows"), error.what());
    }
}

void TestStore::brings_a_first_version_file_up_to_date()
{
    if (!on_sqlite())
        QSKIP("Only SQLite files were made with the first layout.");
    store.reset();
    // A second file beside the one init() made, in the same folder, so that it is removed along
    // with it.
    const QString path = folder->filePath(u"first.db"_s);
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    // The layout is written out by hand so that it stays as it was, whatever tables the store
    // creates today. It has no counts of any kind, so the store must work them out from the one
    // message.
    const int status = sqlite3_exec(db, R"sql(
CREATE TABLE users (id INTEGER PRIMARY KEY, username TEXT NOT NULL UNIQUE,
                    nickname TEXT NOT NULL, password_hash TEXT NOT NULL);
CREATE TABLE messages (id INTEGER PRIMARY KEY, sender_id INTEGER NOT NULL REFERENCES users (id),
                       recipient_id INTEGER NOT NULL REFERENCES users (id),
                       sent_at INTEGER NOT NULL, text TEXT NOT NULL);
CREATE INDEX messages_by_conversation
    ON messages (min(sender_id, recipient_id), max(sender_id, recipient_id), id);
INSERT INTO users VALUES (1, 'eve', 'Eve', 'hash-e'), (2, 'fay', 'Fay', 'hash-f');
INSERT INTO messages VALUES (1, 1, 2, 1767225600000, 'from before');
PRAGMA user_version = 1;
)sql",
                                    nullptr, nullptr, nullptr);
    sqlite3_close(db);
    QCOMPARE(status, SQLITE_OK);

    // Opening the file is what brings it up to date; no other call is needed.
    SqliteStore updated(path);
    QCOMPARE(texts(conversation(updated, 1, 2)), QByteArrayList{"from before"});
    // The messages from before count in their senders' room, and in their conversation's.
    const MessageCost before = message_cost("\"eve\"", "\"fay\"", "from before");
    const MessageCost next = message_cost("\"eve\"", "\"fay\"", "x");
    const qint64 sender_room = before.total() + next.total();
    const qint64 reply_room = before.reply + next.reply;
    // One byte short for the sender, then one byte short for the conversation, then exact. The old
    // message must have been counted to the byte for all three to hold.
    QCOMPARE(updated.add_message_within(1, 2, "x", next, {sender_room - 1, reply_room}, {}).no_room,
             NoRoom::Sender);
    QCOMPARE(updated.add_message_within(1, 2, "x", next, {sender_room, reply_room - 1}, {}).no_room,
             NoRoom::Conversation);
    QVERIFY(updated.add_message_within(1, 2, "x", next, {sender_room, reply_room}, {}).id);
    // And in the counts of the messages each account received.
    qint64 received = 0;
    updated.read_message_counts(2, [&](qint64 sender, qint64 count) {
        QCOMPARE(sender, 1);
        received = count;
    });
    // The message from before and the one just added. Had the callback not been called, this would
    // still be 0.
    QCOMPARE(received, 2);
    const qint64 version = updated.accounts_version();
    updated.set_password_hash(u"eve"_s, "hash-e2");
    // The old file had nothing to count account changes with, so this shows that the update has
    // added it.
    QVERIFY(updated.accounts_version() != version);
}

namespace {

// The last layout whose counts held the bytes of text alone.
constexpr int LAYOUT_BEFORE_COSTS = 4;

} // namespace

void TestStore::counts_the_costs_of_messages_stored_before()
{
    // Messages of the layout before, which counted the bytes of text alone and had no count
    // per conversation.
    const QByteArray greeting = u"Grüße \U0001F600\n\"quoted\" \u0001"_s.toUtf8();
    store->add_message(ada, bo, "hello", std::nullopt);
    // This text holds quotes, a line feed and a control character, which JSON has to escape, as
    // well as characters of several bytes. A recount by characters or by plain text length would
    // come out different from message_cost().
    store->add_message(bo, ada, greeting, std::nullopt);
    store->add_message(ada, cy, "x", std::nullopt);
    store.reset();
    // Every old count is set to 1, a value that fits none of the senders, so keeping it instead of
    // counting again would show in the exact limits below.
    execute("DROP TABLE conversation_reply_bytes; UPDATE stored_bytes SET bytes = 1");
    set_layout_version(LAYOUT_BEFORE_COSTS);
    // Finds the older version number and counts the stored messages anew.
    store = open_store(location);

    // Each sender has exactly the room that its messages left; each conversation likewise.
    const MessageCost next = cost(ada, bo, "1");
    // Includes the cost of the message about to be sent, so it fits at exactly this limit and is
    // refused at one byte less.
    const qint64 ada_room =
        cost(ada, bo, "hello").total() + cost(ada, cy, "x").total() + next.total();
    const qint64 ada_bo_room =
        cost(ada, bo, "hello").reply + cost(bo, ada, greeting).reply + next.reply;
    QCOMPARE(add(*store, ada, bo, "1", {ada_room - 1, ada_bo_room}).no_room, NoRoom::Sender);
    QCOMPARE(add(*store, ada, bo, "1", {ada_room, ada_bo_room - 1}).no_room, NoRoom::Conversation);
    QVERIFY(add(*store, ada, bo, "1", {ada_room, ada_bo_room}).id);
    // The greeting is the only message bo has sent, so this pair checks the recount of the escaped
    // text by itself.
    const qint64 bo_room = cost(bo, ada, greeting).total() + cost(bo, cy, "1").total();
    QCOMPARE(add(*store, bo, cy, "1", {bo_room - 1, UNBOUNDED}).no_room, NoRoom::Sender);
    QVERIFY(add(*store, bo, cy, "1", {bo_room, UNBOUNDED}).id);
    // Here the earlier message went from ada and the new one comes from cy, so the recount must
    // have put both directions under one conversation.
    const qint64 ada_cy_room = cost(ada, cy, "x").reply + cost(cy, ada, "1").reply;
    QCOMPARE(add(*store, cy, ada, "1", {UNBOUNDED, ada_cy_room - 1}).no_room, NoRoom::Conversation);
    QVERIFY(add(*store, cy, ada, "1", {UNBOUNDED, ada_cy_room}).id);
}

// Runs the tests without a GUI application. The include after it is needed because the Q_OBJECT
// class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestStore)
#include "test_store.moc"
