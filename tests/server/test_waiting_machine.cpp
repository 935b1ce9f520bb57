// SPDX-License-Identifier: MIT

// The rules by which requests wait for the store, driven one answer at a time: the test plays
// the store's threads, running each question against a real SQLite store when it chooses, or
// failing it, so that every order of answers can be set up without a server or a clock. The
// password checks and the commits run on the real verifier and writer.

#include "common/password_hash.h"
#include "server/auth/password_verifier.h"
#include "server/file_descriptor.h"
#include "server/result_queue.h"
#include "server/service/change_watch.h"
#include "server/service/chat_service.h"
#include "server/service/conversation_cache.h"
#include "server/service/conversation_cursor.h"
#include "server/service/request_log.h"
#include "server/store/change_feed.h"
#include "server/store/database_unavailable.h"
#include "server/store/message_writer.h"
#include "server/store/store.h"
#include "server/store/store_questions.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>

#include <deque>
#include <memory>
#include <optional>
#include <thread>

using namespace Qt::StringLiterals;
using Clock = ChatService::Clock;
using Lane = StoreQuestions::Lane;

namespace {

// The database's change feed, played by the test: it listens once told to, and a sync comes
// back when the test says.
class HandPlayedFeed final : public ChangeFeed
{
public:
    int notify_fd() const override { return events.notify_fd(); }
    void sync(quint64 number) override { asked.push_back(number); }
    QList<Event> take_events() override { return events.take(); }

    void say(Event::Kind kind, qint64 sender_id = 0, qint64 recipient_id = 0)
    {
        events.put({kind, sender_id, recipient_id, 0});
    }
    // Answers the oldest sync asked; false when none is.
    bool answer_sync()
    {
        if (asked.empty())
            return false;
        events.put({Event::Kind::Synced, 0, 0, asked.front()});
        asked.pop_front();
        return true;
    }
    qsizetype syncs_asked() const { return asked.size(); }

private:
    ResultQueue<Event> events;
    std::deque<quint64> asked;
};

// The store's threads, played by the test: questions wait until it answers or fails them.
class HandAnsweredQuestions final : public StoreQuestions
{
public:
    explicit HandAnsweredQuestions(Store& store)
        : store(store)
    {}

    int threads() const override { return 2; }
    void submit(Question question, Done done, Lane lane) override
    {
        queue(lane).push_back({std::move(question), std::move(done), false, {}});
    }
    int notify_fd() const override { return answers.notify_fd(); }
    QList<Answer> take_answers() override { return answers.take(); }

    qsizetype waiting(Lane lane) const { return queue(lane).size(); }
    // Runs the oldest question of `lane` against the store now, and hands its answer over
    // only with the next answer().
    void run(Lane lane) { run(queue(lane).front()); }
    // Hands the answer of the oldest question of `lane` over, running it first if it has
    // not run yet.
    void answer(Lane lane)
    {
        Job job = take(lane);
        if (!job.ran)
            run(job);
        answers.put({std::move(job.done), job.failure});
    }
    // Fails the oldest question of `lane` as a database out of reach does.
    void fail(Lane lane)
    {
        Job job = take(lane);
        answers.put(
            {std::move(job.done), std::make_exception_ptr(DatabaseUnavailable("connection lost"))});
    }

private:
    struct Job
    {
        Question question;
        Done done;
        bool ran = false;
        std::exception_ptr failure;
    };

    void run(Job& job)
    {
        job.ran = true;
        try {
            job.question(store);
        } catch (const DatabaseError&) {
            job.failure = std::current_exception();
        }
    }

    std::deque<Job>& queue(Lane lane) { return lane == Lane::Lookout ? lookout : reading; }
    const std::deque<Job>& queue(Lane lane) const
    {
        return lane == Lane::Lookout ? lookout : reading;
    }
    Job take(Lane lane)
    {
        Job job = std::move(queue(lane).front());
        queue(lane).pop_front();
        return job;
    }

    Store& store;
    std::deque<Job> reading;
    std::deque<Job> lookout;
    ResultQueue<Answer> answers;
};

QByteArray request(QByteArrayView action, QByteArrayView user, QByteArrayView extra = {})
{
    QByteArray line = "{\"action\": \"" + action.toByteArray() + "\", \"username\": \"" +
                      user.toByteArray() + "\", \"password\": \"pw-" + user.toByteArray() + '"';
    if (!extra.isEmpty())
        line += ", " + extra.toByteArray();
    return line + '}';
}

const QByteArray UNREACHABLE = refusal_line(Refusal::DatabaseUnavailable);

qsizetype message_count(const QByteArray& reply)
{
    return QJsonDocument::fromJson(reply).object().value(u"messages"_s).toArray().size();
}
const QByteArray OK = "{\"ok\": true}\n";

ClientAddress loopback()
{
    sockaddr_storage address{};
    auto& ipv4 = reinterpret_cast<sockaddr_in&>(address);
    ipv4.sin_family = AF_INET;
    ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ClientAddress(address);
}

} // namespace

class TestWaitingMachine : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void an_unknown_name_waits_for_the_accounts();
    void a_failed_question_refuses_its_waiters_and_stops_new_ones();
    void a_fetch_waits_for_a_question_asked_after_it_came();
    void an_answer_after_expiry_is_dropped();
    void without_the_database_each_stage_goes_on_or_is_refused_data();
    void without_the_database_each_stage_goes_on_or_is_refused();
    void a_cursor_that_no_longer_holds_falls_back_to_the_whole_line();
    void a_rehash_is_stored_and_the_request_goes_on();
    void a_request_whose_client_left_gets_no_outcome();
    void an_unchanged_line_is_served_after_a_sync_data();
    void an_unchanged_line_is_served_after_a_sync();
    void a_cursor_behind_the_cached_line_is_extended_from_it_data();
    void a_cursor_behind_the_cached_line_is_extended_from_it();
    void a_cursor_behind_a_question_that_the_line_outran_is_extended_data();
    void a_cursor_behind_a_question_that_the_line_outran_is_extended();
    void a_cursor_older_than_the_lines_index_gets_the_line_without_a_question();

private:
    Outcome handle(const QByteArray& line);
    // Moves the outcomes that the service has to `pending`.
    void take_outcomes();
    // Reads the accounts afresh, so that a request handled right after needs no question for
    // them, and handles `line`.
    Outcome handle_fresh(const QByteArray& line);
    // The outcome of `ticket` among those the service has given; none when it has not come.
    std::optional<Outcome> outcome_of(quint64 ticket);
    // Waits, for `patience` at most, for the outcome of `ticket`, answering every question
    // to the store meanwhile when `answer_questions` says so.
    std::optional<Outcome> await(quint64 ticket, bool answer_questions,
                                 std::chrono::milliseconds patience = std::chrono::seconds(5));
    // Answers every question out, lookout first, and every sync of the feed, as often as new
    // ones follow.
    void answer_everything();
    // Follows `outcome` to its reply, answering every question.
    QByteArray follow(Outcome outcome);
    static quint64 ticket_of(const Outcome& outcome);

    std::unique_ptr<QTemporaryDir> folder;
    std::unique_ptr<Store> store;
    std::unique_ptr<HandAnsweredQuestions> questions;
    std::unique_ptr<HandPlayedFeed> feed;
    std::unique_ptr<PasswordVerifier> verifier;
    std::unique_ptr<MessageWriter> writer;
    FileDescriptor null_output;
    std::unique_ptr<RequestLog> log;
    std::unique_ptr<ChatService> service;
    qint64 ada = 0;
    qint64 bo = 0;
    Answered pending;
};

void TestWaitingMachine::init()
{
    initialise_sodium();
    folder = std::make_unique<QTemporaryDir>();
    store = open_store(folder->filePath(u"chat.db"_s));
    for (const char* name : {"ada", "bo"}) {
        const QString username = QString::fromLatin1(name);
        store->add_account(username, username,
                           hash_password("pw-" + QByteArray(name), HashCost::Minimum));
    }
    // Hashed at another cost than the server's: hashed again at its next login.
    store->add_account(u"old"_s, u"Old"_s, hash_password("pw-old", HashCost::Interactive));
    ada = store->find_account(u"ada"_s)->id;
    bo = store->find_account(u"bo"_s)->id;
    questions = std::make_unique<HandAnsweredQuestions>(*store);
    // Until a test says otherwise, the feed does not listen: every fetch asks the database.
    feed = std::make_unique<HandPlayedFeed>();
    verifier = std::make_unique<PasswordVerifier>(PasswordVerifier::Limits(), HashCost::Minimum);
    const qint64 plenty = qint64(1) << 30;
    writer = std::make_unique<MessageWriter>(folder->filePath(u"chat.db"_s), 1,
                                             SendLimits{plenty, plenty});
    null_output.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    log = std::make_unique<RequestLog>(LogLevel::None, null_output.get());
    service = std::make_unique<ChatService>(*store, *questions, *feed, *verifier, *writer, *log,
                                            std::chrono::seconds(5), HashCost::Minimum);
}

void TestWaitingMachine::cleanup()
{
    service.reset();
    log.reset();
    null_output.reset();
    writer.reset();
    verifier.reset();
    feed.reset();
    questions.reset();
    store.reset();
    folder.reset();
    pending.clear();
}

quint64 TestWaitingMachine::ticket_of(const Outcome& outcome)
{
    const auto* ticket = std::get_if<Ticket>(&outcome.next);
    return ticket ? ticket->number : 0;
}

Outcome TestWaitingMachine::handle(const QByteArray& line)
{
    return service->handle(line, loopback(), Clock::now());
}

void TestWaitingMachine::take_outcomes()
{
    for (auto& answered : service->take_answers(Clock::now()))
        pending.push_back(std::move(answered));
}

Outcome TestWaitingMachine::handle_fresh(const QByteArray& line)
{
    service->notice_outside_changes();
    while (questions->waiting(Lane::Lookout) > 0)
        questions->answer(Lane::Lookout);
    take_outcomes();
    return handle(line);
}

std::optional<Outcome> TestWaitingMachine::outcome_of(quint64 ticket)
{
    take_outcomes();
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (it->first == ticket) {
            Outcome outcome = std::move(it->second);
            pending.erase(it);
            return outcome;
        }
    }
    return std::nullopt;
}

std::optional<Outcome> TestWaitingMachine::await(quint64 ticket, bool answer_questions,
                                                 std::chrono::milliseconds patience)
{
    const Clock::time_point give_up = Clock::now() + patience;
    while (Clock::now() < give_up) {
        if (answer_questions)
            answer_everything();
        if (std::optional<Outcome> outcome = outcome_of(ticket))
            return outcome;
        std::vector<pollfd> fds;
        for (const int fd : service->notify_fds())
            fds.push_back({fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 10);
    }
    return std::nullopt;
}

void TestWaitingMachine::answer_everything()
{
    for (int round = 0; round < 20; ++round) {
        service->ask_gathered_questions();
        while (feed->answer_sync())
            take_outcomes();
        if (questions->waiting(Lane::Lookout) + questions->waiting(Lane::Reading) == 0)
            return;
        while (questions->waiting(Lane::Lookout) > 0)
            questions->answer(Lane::Lookout);
        while (questions->waiting(Lane::Reading) > 0)
            questions->answer(Lane::Reading);
        take_outcomes();
    }
    QFAIL("The questions never ended.");
}

QByteArray TestWaitingMachine::follow(Outcome outcome)
{
    for (int step = 0; step < 10; ++step) {
        if (const auto* reply = std::get_if<Reply>(&outcome.next))
            return reply->line;
        std::optional<Outcome> next = await(ticket_of(outcome), true);
        if (!next)
            return "(no outcome)";
        outcome = std::move(*next);
    }
    return "(too many steps)";
}

void TestWaitingMachine::an_unknown_name_waits_for_the_accounts()
{
    // Added after the service read the accounts, as another process would.
    store->add_account(u"cy"_s, u"Cy"_s, hash_password("pw-cy", HashCost::Minimum));
    const Outcome waits = handle(request("ping", "cy"));
    const quint64 ticket = ticket_of(waits);
    QVERIFY(ticket != 0);
    QCOMPARE(questions->waiting(Lane::Lookout), 1);
    QVERIFY(!outcome_of(ticket));

    questions->answer(Lane::Lookout);
    std::optional<Outcome> checked = outcome_of(ticket);
    QVERIFY(checked);
    QVERIFY(std::get<Ticket>(checked->next).wait == Wait::Check);
    QCOMPARE(follow(std::move(*checked)), OK);
    // The password passed: the next ping needs no check.
    const Outcome again = handle_fresh(request("ping", "cy"));
    QCOMPARE(std::get<Reply>(again.next).line, OK);
}

void TestWaitingMachine::a_failed_question_refuses_its_waiters_and_stops_new_ones()
{
    const Outcome waits = handle(request("ping", "nobody"));
    QVERIFY(ticket_of(waits) != 0);
    questions->fail(Lane::Lookout);
    std::optional<Outcome> refused = outcome_of(ticket_of(waits));
    QVERIFY(refused);
    QCOMPARE(std::get<Reply>(refused->next).line, UNREACHABLE);
    QVERIFY(!service->database_answers(Clock::now()));

    // Until the lookout answers again, a fetch is refused at once.
    QCOMPARE(follow(handle(request("fetch", "ada", R"("peer": "bo")"))), UNREACHABLE);
    service->notice_outside_changes();
    questions->answer(Lane::Lookout);
    take_outcomes();
    QVERIFY(service->database_answers(Clock::now()));
    QVERIFY(follow(handle(request("fetch", "ada", R"("peer": "bo")")))
                .startsWith(R"({"ok": true, "cursor": ")"));
}

void TestWaitingMachine::a_fetch_waits_for_a_question_asked_after_it_came()
{
    const QByteArray fetch = request("fetch", "ada", R"("peer": "bo")");
    QVERIFY(follow(handle(fetch)).endsWith("\"messages\": []}\n"));

    const quint64 first = ticket_of(handle_fresh(fetch));
    QVERIFY(first != 0);
    service->ask_gathered_questions();
    QCOMPARE(questions->waiting(Lane::Reading), 1);
    // The first question reads the database; then a send is committed, and a second fetch
    // comes after it, before the first answer is in.
    questions->run(Lane::Reading);
    store->add_message(bo, ada, "hello", std::nullopt);
    const quint64 second = ticket_of(handle_fresh(fetch));
    QVERIFY(second != 0);

    questions->answer(Lane::Reading);
    const std::optional<Outcome> early = outcome_of(first);
    QVERIFY(early);
    QVERIFY(std::get<Reply>(early->next).line.endsWith("\"messages\": []}\n"));
    // The first question may have read the database before the send: the second fetch waits.
    QVERIFY(!outcome_of(second));
    service->ask_gathered_questions();
    QCOMPARE(questions->waiting(Lane::Reading), 1);
    questions->answer(Lane::Reading);
    const std::optional<Outcome> late = outcome_of(second);
    QVERIFY(late);
    QVERIFY(std::get<Reply>(late->next).line.contains("\"text\": \"hello\""));
}

void TestWaitingMachine::an_answer_after_expiry_is_dropped()
{
    const QByteArray fetch = request("fetch", "ada", R"("peer": "bo")");
    QVERIFY(follow(handle(fetch)).startsWith(R"({"ok": true)"));
    const quint64 ticket = ticket_of(handle_fresh(fetch));
    QVERIFY(ticket != 0);
    service->ask_gathered_questions();
    // The lookout's question goes unanswered past the database's patience.
    service->notice_outside_changes();
    QCOMPARE(questions->waiting(Lane::Lookout), 1);
    const Clock::time_point later = Clock::now() + ChatService::DATABASE_PATIENCE * 2;
    QVERIFY(!service->database_answers(later));
    const Answered expired = service->expire(later);
    QCOMPARE(expired.size(), size_t(1));
    QCOMPARE(expired.front().first, ticket);
    QCOMPARE(std::get<Reply>(expired.front().second.next).line, UNREACHABLE);

    // The read answers after all: its fetch was answered already, and nothing more comes.
    questions->answer(Lane::Reading);
    QVERIFY(!outcome_of(ticket));
    QVERIFY(pending.empty());
    QVERIFY(!service->waiting());
}

void TestWaitingMachine::without_the_database_each_stage_goes_on_or_is_refused_data()
{
    QTest::addColumn<QString>("stage");
    QTest::addColumn<QByteArray>("reply");
    // A known user's ping needs no database: it goes on with the accounts as they are.
    QTest::newRow("accounts, known user") << u"accounts-known"_s << OK;
    QTest::newRow("accounts, unknown user") << u"accounts-unknown"_s << UNREACHABLE;
    QTest::newRow("peer") << u"peer"_s << UNREACHABLE;
    QTest::newRow("conversation") << u"conversation"_s << UNREACHABLE;
    QTest::newRow("cursor") << u"cursor"_s << UNREACHABLE;
    // The password passed; the new hash waits for another login.
    QTest::newRow("rehash") << u"rehash"_s << OK;
}

void TestWaitingMachine::without_the_database_each_stage_goes_on_or_is_refused()
{
    QFETCH(QString, stage);
    QFETCH(QByteArray, reply);

    const QByteArray fetch = request("fetch", "ada", R"("peer": "bo")");
    Outcome waits;
    if (stage == u"accounts-known") {
        // The password passes once; the accounts then grow older than a request may use.
        QCOMPARE(follow(handle(request("ping", "ada"))), OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        waits = handle(request("ping", "ada"));
    } else if (stage == u"accounts-unknown") {
        waits = handle(request("ping", "nobody"));
    } else if (stage == u"peer") {
        QCOMPARE(follow(handle(request("ping", "ada"))), OK);
        service->notice_outside_changes();
        questions->answer(Lane::Lookout);
        take_outcomes();
        // Added after the accounts were read.
        store->add_account(u"cy"_s, u"Cy"_s, "hash");
        waits = handle(request("fetch", "ada", R"("peer": "cy")"));
    } else if (stage == u"conversation") {
        QVERIFY(follow(handle(fetch)).startsWith(R"({"ok": true)"));
        waits = handle_fresh(fetch);
    } else if (stage == u"cursor") {
        const qint64 id = store->add_message(ada, bo, "one", 1000);
        const ConversationCursor cursors(store->cursor_key(ConversationCursor::fresh_key()));
        const QByteArray cursor = cursors.write(ConversationCache::key(ada, bo), {id, 1000});
        QCOMPARE(follow(handle(request("ping", "ada"))), OK);
        waits = handle_fresh(request("fetch", "ada", R"("peer": "bo", "after": ")" + cursor + '"'));
    } else {
        // The password passes, and its new hash waits to be stored.
        const Outcome check = handle_fresh(request("ping", "old"));
        QVERIFY(std::get<Ticket>(check.next).wait == Wait::Check);
        waits = await(ticket_of(check), false).value_or(check);
        QVERIFY(std::get<Ticket>(waits.next).wait == Wait::Questions);
    }
    const quint64 ticket = ticket_of(waits);
    QVERIFY2(ticket != 0, "The request did not wait.");
    QVERIFY(!outcome_of(ticket));

    // The database falls silent: the lookout's question stays out past its patience.
    service->notice_outside_changes();
    const Answered expired = service->expire(Clock::now() + ChatService::DATABASE_PATIENCE * 2);
    QCOMPARE(expired.size(), size_t(1));
    QCOMPARE(expired.front().first, ticket);
    const Outcome& outcome = expired.front().second;
    const auto* direct = std::get_if<Reply>(&outcome.next);
    QCOMPARE(direct ? direct->line : QByteArray("(not a reply)"), reply);
}

void TestWaitingMachine::a_cursor_that_no_longer_holds_falls_back_to_the_whole_line()
{
    const qint64 id = store->add_message(ada, bo, "one", 1000);
    store->add_message(bo, ada, "two", 2000);
    // A cursor of this conversation whose message no longer has its time, as after a restore
    // from an older copy.
    const ConversationCursor cursors(store->cursor_key(ConversationCursor::fresh_key()));
    const QByteArray cursor = cursors.write(ConversationCache::key(ada, bo), {id, 999});
    QCOMPARE(follow(handle(request("ping", "ada"))), OK);
    const Outcome waits =
        handle_fresh(request("fetch", "ada", R"("peer": "bo", "after": ")" + cursor + '"'));
    const quint64 ticket = ticket_of(waits);
    QVERIFY(ticket != 0);
    answer_everything();
    const std::optional<Outcome> reply = outcome_of(ticket);
    QVERIFY(reply);
    const QByteArray line = std::get<Reply>(reply->next).line;
    // The whole conversation, not what came after the cursor.
    QVERIFY2(!line.contains("\"after\""), line.constData());
    QVERIFY(line.contains("\"text\": \"one\"") && line.contains("\"text\": \"two\""));
    QVERIFY(line.contains("\"activity\": {}"));
}

void TestWaitingMachine::a_rehash_is_stored_and_the_request_goes_on()
{
    const QByteArray old_hash = store->find_account(u"old"_s)->password_hash;
    QCOMPARE(follow(handle(request("ping", "old"))), OK);
    const QByteArray new_hash = store->find_account(u"old"_s)->password_hash;
    QVERIFY(new_hash != old_hash);
    QVERIFY(verify_password(new_hash, "pw-old"));
    QVERIFY(!hash_needs_rehash(new_hash, HashCost::Minimum));
    // The password stays checked across the reload that finds the new hash.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const Outcome again = handle(request("ping", "old"));
    QVERIFY(std::get<Ticket>(again.next).wait == Wait::Questions);
    answer_everything();
    const std::optional<Outcome> reloaded = outcome_of(ticket_of(again));
    QVERIFY(reloaded);
    QCOMPARE(std::get<Reply>(reloaded->next).line, OK);
}

void TestWaitingMachine::a_request_whose_client_left_gets_no_outcome()
{
    // The first check keeps the verifier's one thread busy while the second waits for it.
    const quint64 busy = ticket_of(handle(request("ping", "old")));
    const quint64 left = ticket_of(handle(request("ping", "ada")));
    QVERIFY(busy != 0 && left != 0);
    service->forget(left);
    QVERIFY(await(busy, true));
    // Its check would have been next, and takes a few milliseconds.
    QVERIFY(!await(left, true, std::chrono::milliseconds(300)));

    // A message is stored all the same: its client may have gone after it was sent.
    QCOMPARE(follow(handle(request("ping", "bo"))), OK);
    const Outcome send =
        handle_fresh(request("send", "bo", R"("recipient": "ada", "text": "still here")"));
    QVERIFY(std::get<Ticket>(send.next).wait == Wait::Store);
    service->forget(ticket_of(send));
    QVERIFY(!await(ticket_of(send), false, std::chrono::milliseconds(300)));
    bool stored = false;
    for (int attempt = 0; attempt < 50 && !stored; ++attempt) {
        stored = follow(handle(request("fetch", "ada", R"("peer": "bo")"))).contains("still here");
        if (!stored)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    QVERIFY(stored);
}

namespace {

// What comes between a fetch and the answer of its sync.
enum class Meanwhile
{
    Nothing,
    ItsConversationChanged,
    AnotherConversationChanged,
    FeedLost,
    SyncOverdue,
};

} // namespace

void TestWaitingMachine::an_unchanged_line_is_served_after_a_sync_data()
{
    QTest::addColumn<Meanwhile>("meanwhile");
    QTest::addColumn<bool>("from_cache");
    QTest::newRow("nothing") << Meanwhile::Nothing << true;
    QTest::newRow("its conversation changed") << Meanwhile::ItsConversationChanged << false;
    QTest::newRow("another conversation changed") << Meanwhile::AnotherConversationChanged << true;
    QTest::newRow("the feed lost its connection") << Meanwhile::FeedLost << false;
    QTest::newRow("the sync waited too long") << Meanwhile::SyncOverdue << false;
}

void TestWaitingMachine::an_unchanged_line_is_served_after_a_sync()
{
    QFETCH(Meanwhile, meanwhile);
    QFETCH(bool, from_cache);
    feed->say(ChangeFeed::Event::Kind::Listening);
    take_outcomes();
    const QByteArray fetch = request("fetch", "ada", R"("peer": "bo")");
    const QByteArray first = follow(handle(fetch));
    QVERIFY(first.endsWith("\"messages\": []}\n"));

    const quint64 ticket = ticket_of(handle_fresh(fetch));
    QVERIFY(ticket != 0);
    service->ask_gathered_questions();
    // It waits for the sync, not for a question.
    QCOMPARE(feed->syncs_asked(), 1);
    QCOMPARE(questions->waiting(Lane::Reading), 0);
    // A second fetch waits for a sync of its own.
    const quint64 second = ticket_of(handle_fresh(fetch));
    service->ask_gathered_questions();

    switch (meanwhile) {
    case Meanwhile::Nothing:
        break;
    case Meanwhile::ItsConversationChanged:
        store->add_message(bo, ada, "hello", std::nullopt);
        feed->say(ChangeFeed::Event::Kind::Message, bo, ada);
        break;
    case Meanwhile::AnotherConversationChanged:
        feed->say(ChangeFeed::Event::Kind::Message, bo, store->find_account(u"old"_s)->id);
        break;
    case Meanwhile::FeedLost:
        feed->say(ChangeFeed::Event::Kind::Lost);
        break;
    case Meanwhile::SyncOverdue:
        QVERIFY(service->expire(Clock::now() + ChangeWatch::SYNC_PATIENCE * 2).empty());
        break;
    }
    feed->answer_sync();
    take_outcomes();
    if (from_cache) {
        const std::optional<Outcome> outcome = outcome_of(ticket);
        QVERIFY(outcome);
        QCOMPARE(std::get<Reply>(outcome->next).line, first);
        QCOMPARE(questions->waiting(Lane::Reading), 0);
        QVERIFY(!outcome_of(second));
        // The second fetch's sync goes out once the spacing allows.
        QTRY_VERIFY_WITH_TIMEOUT((service->ask_gathered_questions(), feed->syncs_asked() == 1),
                                 1000);
        feed->answer_sync();
        QCOMPARE(std::get<Reply>(await(second, false)->next).line, first);
        return;
    }
    QVERIFY(!outcome_of(ticket));
    service->ask_gathered_questions();
    QCOMPARE(questions->waiting(Lane::Reading), 1);
    const QByteArray line = follow(next_step(Request(), Ticket{ticket, Wait::Questions}));
    QCOMPARE(line.contains("\"text\": \"hello\""), meanwhile == Meanwhile::ItsConversationChanged);
    QVERIFY(
        follow(next_step(Request(), Ticket{second, Wait::Questions})).startsWith(R"({"ok": true)"));
}

void TestWaitingMachine::a_cursor_behind_the_cached_line_is_extended_from_it_data()
{
    QTest::addColumn<bool>("from_the_start");
    QTest::newRow("a cursor at a message") << false;
    QTest::newRow("a cursor of the empty conversation") << true;
}

void TestWaitingMachine::a_cursor_behind_the_cached_line_is_extended_from_it()
{
    QFETCH(bool, from_the_start);
    if (!from_the_start)
        store->add_message(ada, bo, "first", std::nullopt);
    feed->say(ChangeFeed::Event::Kind::Listening);
    take_outcomes();
    const QByteArray whole = follow(handle(request("fetch", "ada", R"("peer": "bo")")));
    const QByteArray cursor =
        QJsonDocument::fromJson(whole).object().value(u"cursor"_s).toString().toLatin1();
    const QByteArray poll = request("fetch", "ada", R"("peer": "bo", "after": ")" + cursor + '"');
    // The first window's poll reads the counts and finds the line unchanged.
    QVERIFY(follow(handle_fresh(poll)).contains(R"("messages": [])"));

    store->add_message(bo, ada, "hello", std::nullopt);
    feed->say(ChangeFeed::Event::Kind::Message, bo, ada);
    take_outcomes();
    const QByteArray first = follow(handle_fresh(poll));
    QVERIFY(first.contains(R"("text": "hello")"));

    // A second window with the same cursor gets the same reply from the cached line.
    const quint64 ticket = ticket_of(handle_fresh(poll));
    QVERIFY(ticket != 0);
    QTRY_VERIFY_WITH_TIMEOUT((service->ask_gathered_questions(), feed->syncs_asked() == 1), 1000);
    feed->answer_sync();
    take_outcomes();
    QCOMPARE(questions->waiting(Lane::Reading), 0);
    const std::optional<Outcome> outcome = outcome_of(ticket);
    QVERIFY(outcome);
    QCOMPARE(std::get<Reply>(outcome->next).line, first);
    QVERIFY(!first.contains(R"("text": "first")"));
}

void TestWaitingMachine::a_cursor_behind_a_question_that_the_line_outran_is_extended_data()
{
    QTest::addColumn<int>("behind");
    QTest::addColumn<bool>("asked_before_the_answer");
    QTest::newRow("at the line's end, asked after the line moved on") << 0 << false;
    QTest::newRow("one behind, asked after the line moved on") << 1 << false;
    QTest::newRow("one behind, asked before the line moved on") << 1 << true;
    QTest::newRow("two behind, asked before the line moved on") << 2 << true;
}

void TestWaitingMachine::a_cursor_behind_a_question_that_the_line_outran_is_extended()
{
    // Two windows of one conversation poll with different cursors while a question of it is
    // out. The second window's question reads from the place the cached line has when the
    // question is asked, and the first answer moves the line on before or after that. Either
    // way the second window gets only what it lacks, never the whole conversation again.
    QFETCH(int, behind);
    QFETCH(bool, asked_before_the_answer);
    const auto cursor_of = [](const QByteArray& reply) {
        return QJsonDocument::fromJson(reply).object().value(u"cursor"_s).toString().toLatin1();
    };
    const auto poll = [](const QByteArray& cursor) {
        return request("fetch", "ada", R"("peer": "bo", "after": ")" + cursor + '"');
    };
    // Cursors after each of three messages, the line cached at the third.
    QList<QByteArray> cursors;
    store->add_message(bo, ada, "m1", std::nullopt);
    cursors << cursor_of(follow(handle(request("fetch", "ada", R"("peer": "bo")"))));
    for (const char* text : {"m2", "m3"}) {
        store->add_message(bo, ada, text, std::nullopt);
        cursors << cursor_of(follow(handle_fresh(poll(cursors.last()))));
    }

    // The window at the line's end asks; its question will find a fourth message.
    const quint64 ahead = ticket_of(handle_fresh(poll(cursors[2])));
    QVERIFY(ahead != 0);
    service->ask_gathered_questions();
    QCOMPARE(questions->waiting(Lane::Reading), 1);
    store->add_message(bo, ada, "m4", std::nullopt);
    const quint64 late = ticket_of(handle_fresh(poll(cursors[2 - behind])));
    QVERIFY(late != 0);
    if (asked_before_the_answer) {
        service->ask_gathered_questions();
        QCOMPARE(questions->waiting(Lane::Reading), 2);
    }
    questions->answer(Lane::Reading);
    const std::optional<Outcome> first = outcome_of(ahead);
    QVERIFY(first);
    const QByteArray first_line = std::get<Reply>(first->next).line;
    QVERIFY2(first_line.contains(R"("text": "m4")") && !first_line.contains(R"("text": "m3")"),
             first_line.constData());
    service->ask_gathered_questions();
    QCOMPARE(questions->waiting(Lane::Reading), 1);
    questions->answer(Lane::Reading);
    const std::optional<Outcome> second = outcome_of(late);
    QVERIFY(second);
    const QJsonObject reply = QJsonDocument::fromJson(std::get<Reply>(second->next).line).object();
    QList<QString> texts;
    for (const QJsonValue message : reply.value(u"messages"_s).toArray())
        texts << message[u"text"_s].toString();
    QList<QString> missing;
    for (int i = 3 - behind; i <= 3; ++i)
        missing << u"m%1"_s.arg(i + 1);
    QCOMPARE(texts, missing);
    QCOMPARE(reply.value(u"cursor"_s).toString().toLatin1(), cursor_of(first_line));
}

void TestWaitingMachine::a_cursor_older_than_the_lines_index_gets_the_line_without_a_question()
{
    // A window that kept a cursor while many messages came: the full line is its reply, which
    // the cache holds, so it costs the readers nothing however often it asks.
    store->add_message(bo, ada, "first", std::nullopt);
    const QByteArray whole = follow(handle(request("fetch", "ada", R"("peer": "bo")")));
    const QByteArray old_cursor =
        QJsonDocument::fromJson(whole).object().value(u"cursor"_s).toString().toLatin1();
    const qsizetype later = 3 * ConversationCache::TAIL_RECORDS;
    store->in_transaction([&] {
        for (qsizetype i = 0; i < later; ++i)
            store->add_message(ada, bo, "m" + QByteArray::number(i), std::nullopt);
    });
    feed->say(ChangeFeed::Event::Kind::Listening);
    take_outcomes();
    const QByteArray line = follow(handle_fresh(request("fetch", "ada", R"("peer": "bo")")));
    QCOMPARE(message_count(line), later + 1);
    const QByteArray poll =
        request("fetch", "ada", R"("peer": "bo", "after": ")" + old_cursor + '"');
    // The first poll reads the counts of the activity; the later ones ask nothing.
    QCOMPARE(message_count(follow(handle_fresh(poll))), later + 1);
    for (int i = 0; i < 3; ++i) {
        const quint64 ticket = ticket_of(handle_fresh(poll));
        QVERIFY(ticket != 0);
        QTRY_VERIFY_WITH_TIMEOUT((service->ask_gathered_questions(), feed->syncs_asked() == 1),
                                 1000);
        feed->answer_sync();
        take_outcomes();
        QCOMPARE(questions->waiting(Lane::Reading), 0);
        const std::optional<Outcome> outcome = outcome_of(ticket);
        QVERIFY(outcome);
        const QByteArray reply = std::get<Reply>(outcome->next).line;
        QCOMPARE(message_count(reply), later + 1);
        QVERIFY(!reply.contains(R"("after")"));
    }
}

QTEST_GUILESS_MAIN(TestWaitingMachine)
#include "test_waiting_machine.moc"
