// SPDX-License-Identifier: MIT

#include "tests/support/demo_users.h"
#include "tests/support/raw_connection.h"
#include "tests/support/request_lines.h"
#include "tests/support/server_process.h"

#include <QElapsedTimer>
#include <QTest>

#include <sqlite3.h>

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;

// Serving others while many addresses attack: each 127.x.y.z is a client of its own.
class TestServerAvailability : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void the_user_gets_in_while_guessers_flood_the_account();
    void first_logins_get_in_beside_guessers_at_their_limits();
    void known_addresses_get_in_beside_a_thousand_guessers();
    void an_owner_stays_known_after_a_restart_and_on_another_instance_data();
    void an_owner_stays_known_after_a_restart_and_on_another_instance();
    void idle_sockets_from_many_addresses_make_room();
    void a_wrong_password_takes_as_long_as_an_unknown_user();
};

namespace {

const User TAVI = demo::TAVI;
const QByteArray OK = "{\"ok\": true";

// The `n`th of many loopback addresses, none of them 127.0.0.1.
QByteArray address(QByteArrayView prefix, int n)
{
    return prefix.toByteArray() + '.' + QByteArray::number(n / 250) + '.' +
           QByteArray::number(n % 250 + 1);
}

// Guessers that keep `per_address` wrong passwords waiting from each of their addresses,
// sending a new guess as soon as one is answered, on a thread of their own until destroyed.
// With `fresh_addresses` every guess comes from an address not used before; `username`
// empty guesses a new unknown username every time.
class GuessFlood
{
public:
    GuessFlood(quint16 port, int addresses, int per_address, bool fresh_addresses,
               const QString& username)
        : port(port)
        , addresses(addresses)
        , fresh_addresses(fresh_addresses)
        , username(username)
        , guesses_at(static_cast<size_t>(addresses * per_address))
    {
        for (size_t slot = 0; slot < guesses_at.size(); ++slot)
            open(slot);
        runner = std::thread([this] { run(); });
    }
    ~GuessFlood()
    {
        stopping = true;
        runner.join();
    }
    GuessFlood(const GuessFlood&) = delete;
    GuessFlood& operator=(const GuessFlood&) = delete;

    int answered() const { return answers; }

private:
    void open(size_t slot)
    {
        const int n = fresh_addresses ? guesses : static_cast<int>(slot) % addresses;
        const QByteArray source = address("127.1", n);
        try {
            guesses_at[slot] = std::make_unique<RawConnection>(port, std::chrono::seconds(30), 0,
                                                               source.constData());
            guesses_at[slot]->send(
                ping_line(username.isEmpty() ? u"guess%1"_s.arg(guesses) : username,
                          u"wrong %1"_s.arg(guesses)));
        } catch (const std::runtime_error&) {
            guesses_at[slot].reset();
        }
        ++guesses;
    }

    void run()
    {
        // Bounded in time, whatever the test does.
        QElapsedTimer running;
        running.start();
        std::vector<pollfd> ready(guesses_at.size());
        while (!stopping && running.elapsed() < 120000) {
            for (size_t slot = 0; slot < guesses_at.size(); ++slot)
                ready[slot] = {guesses_at[slot] ? guesses_at[slot]->descriptor() : -1, POLLIN, 0};
            ::poll(ready.data(), ready.size(), 20);
            for (size_t slot = 0; slot < guesses_at.size(); ++slot) {
                if (!guesses_at[slot] || ready[slot].revents != 0) {
                    if (guesses_at[slot])
                        ++answers;
                    guesses_at[slot].reset();
                    open(slot);
                }
            }
            // The refused come back at once; a pause keeps the guessers from taking the
            // cores of this machine, which the checks need, from the server.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    const quint16 port;
    const int addresses;
    const bool fresh_addresses;
    const QString username;
    std::vector<std::unique_ptr<RawConnection>> guesses_at;
    int guesses = 0;
    std::atomic<int> answers = 0;
    std::atomic<bool> stopping = false;
    std::thread runner;
};

// The servers whose checks wait behind a flood give each request this long, so that on a
// loaded machine the tests show refusals rather than time-outs; how long the logins took is
// printed.
const QStringList PATIENT = {u"--hash-cost"_s, u"interactive"_s, u"--idle-timeout"_s, u"30"_s};

struct Login
{
    QByteArray response;
    qint64 milliseconds = 0;
};
Login log_in(quint16 port, const QString& username, const QString& password, const char* source)
{
    QElapsedTimer timer;
    timer.start();
    RawConnection connection(port, std::chrono::seconds(30), 0, source);
    connection.send(ping_line(username, password));
    const QByteArray response = connection.receive_all();
    return {response, timer.elapsed()};
}

// Sets a new password with the management command, which also makes the server forget the
// one that last passed: the next login needs a full check. A running server notices the change
// within a tenth of a second.
bool set_password(const ServerProcess& server, const QString& username, const QString& password)
{
    const bool set =
        server.manage({u"set-password"_s, username}, (password + u"\n"_s).toUtf8()).exit_code == 0;
    QTest::qSleep(300);
    return set;
}

// The address marks kept in the SQLite file at `path`; -1 when it cannot be read.
int owner_marks(const QString& path)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db);
        return -1;
    }
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> owned(db, sqlite3_close);
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM owner_addresses", -1, &statement, nullptr) !=
        SQLITE_OK)
        return -1;
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> finalizer(statement,
                                                                          sqlite3_finalize);
    return sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : -1;
}

// Tavi logs in `count` times from the address she logs in from (127.0.3.1), each time with a
// new password, so that every login takes a password check; returns how many got in.
int logins_at_home(const ServerProcess& server, int count, const char* where)
{
    int succeeded = 0;
    for (int i = 0; i < count; ++i) {
        const QString password = u"tide %1"_s.arg(i);
        if (!set_password(server, TAVI.username, password))
            return -1;
        const Login login = log_in(server.port(), TAVI.username, password, "127.0.3.1");
        succeeded += login.response.startsWith(OK) ? 1 : 0;
        qInfo("%s: %s in %lld ms", where, login.response.trimmed().constData(), login.milliseconds);
    }
    return succeeded;
}

} // namespace

void TestServerAvailability::initTestCase()
{
    // Each held socket is a descriptor of this process.
    rlimit limit{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &limit) == 0);
    limit.rlim_cur = limit.rlim_max;
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &limit) == 0);
    QVERIFY2(limit.rlim_cur >= 4096, "the tests hold a few thousand sockets");
}

void TestServerAvailability::the_user_gets_in_while_guessers_flood_the_account()
{
    // Checks at interactive cost are slow enough that the guessers always have some waiting.
    ServerProcess server({TAVI}, PATIENT);
    QVERIFY(
        log_in(server.port(), TAVI.username, TAVI.password, "127.0.3.1").response.startsWith(OK));
    QVERIFY(set_password(server, TAVI.username, u"a new tide"_s));

    // More guesses for the account at all times than one username may have checked at once
    // elsewhere, each from an address not seen before.
    GuessFlood flood(server.port(), 1, 9, true, TAVI.username);
    QTRY_VERIFY_WITH_TIMEOUT(flood.answered() >= 8, 20000);

    // From where the user logged in before...
    const Login home = log_in(server.port(), TAVI.username, u"a new tide"_s, "127.0.3.1");
    QVERIFY2(home.response.startsWith(OK), home.response.constData());
    // ...and from a new address, after the guessers ahead of it.
    QVERIFY(set_password(server, TAVI.username, u"another tide"_s));
    const Login away = log_in(server.port(), TAVI.username, u"another tide"_s, "127.0.3.2");
    QVERIFY2(away.response.startsWith(OK), away.response.constData());
    qInfo("beside the flood: %lld ms from a known address, %lld ms from a new one",
          home.milliseconds, away.milliseconds);
}

void TestServerAvailability::first_logins_get_in_beside_guessers_at_their_limits()
{
    constexpr int LOGINS = 20;
    constexpr int ALONE = 3;
    QList<User> users;
    for (int i = 0; i < LOGINS + ALONE; ++i)
        users.append({u"reed%1"_s.arg(i), u"marsh-light-%1"_s.arg(i), u"Reed %1"_s.arg(i)});
    // Sixteen addresses with their eight checks each fill the queue of 64, and more.
    ServerProcess server(users, PATIENT);
    // What a first login takes on this machine with no one else there, for the figures.
    std::vector<qint64> alone;
    for (int i = LOGINS; i < LOGINS + ALONE; ++i) {
        alone.push_back(log_in(server.port(), users[i].username, users[i].password,
                               address("127.2", i).constData())
                            .milliseconds);
    }
    std::ranges::sort(alone);
    GuessFlood flood(server.port(), 16, 8, false, QString());
    QTRY_VERIFY_WITH_TIMEOUT(flood.answered() >= 4, 20000);

    int succeeded = 0;
    int within_two_seconds = 0;
    std::vector<qint64> beside;
    for (int i = 0; i < LOGINS; ++i) {
        const Login login = log_in(server.port(), users[i].username, users[i].password,
                                   address("127.2", i).constData());
        beside.push_back(login.milliseconds);
        if (login.response.startsWith(OK)) {
            ++succeeded;
            within_two_seconds += login.milliseconds <= 2000 ? 1 : 0;
        } else {
            qInfo("refused after %lld ms: %s", login.milliseconds, login.response.constData());
        }
    }
    std::ranges::sort(beside);
    qInfo("first logins beside 16 guessing addresses: %d of %d succeeded, %d within 2 s; "
          "median %lld ms, %lld ms with no one else there",
          succeeded, LOGINS, within_two_seconds, beside[LOGINS / 2], alone[ALONE / 2]);
    QVERIFY2(succeeded * 100 >= LOGINS * 95, qPrintable(u"%1 of %2"_s.arg(succeeded).arg(LOGINS)));
}

void TestServerAvailability::known_addresses_get_in_beside_a_thousand_guessers()
{
    constexpr int LOGINS = 5;
    ServerProcess server({TAVI}, PATIENT + QStringList{u"--max-connections"_s, u"4000"_s});
    QVERIFY(
        log_in(server.port(), TAVI.username, TAVI.password, "127.0.3.1").response.startsWith(OK));
    GuessFlood flood(server.port(), 1000, 1, false, QString());
    QTRY_VERIFY_WITH_TIMEOUT(flood.answered() >= 100, 20000);

    QCOMPARE(logins_at_home(server, LOGINS, "beside 1000 guessing addresses, from a known one"),
             LOGINS);
}

void TestServerAvailability::an_owner_stays_known_after_a_restart_and_on_another_instance_data()
{
    QTest::addColumn<bool>("restart");
    QTest::newRow("the same instance, restarted") << true;
    QTest::newRow("another instance on the same database") << false;
}

void TestServerAvailability::an_owner_stays_known_after_a_restart_and_on_another_instance()
{
    QFETCH(bool, restart);
    constexpr int LOGINS = 8;
    const QStringList options = PATIENT + QStringList{u"--max-connections"_s, u"4000"_s};
    ServerProcess first({TAVI}, options);
    QVERIFY(
        log_in(first.port(), TAVI.username, TAVI.password, "127.0.3.1").response.startsWith(OK));
    // The mark is stored once the check has passed, by a question of its own.
    QTRY_COMPARE_WITH_TIMEOUT(owner_marks(first.database_path()), 1, 10000);
    std::unique_ptr<ServerProcess> other;
    if (restart) {
        first.stop();
        first.start();
    } else {
        other = std::make_unique<ServerProcess>(first.database_path(), QList<User>(), options);
    }
    const ServerProcess& server = restart ? first : *other;

    // A hundred addresses each keep a guess for a new unknown username waiting.
    GuessFlood flood(server.port(), 100, 1, false, QString());
    QTRY_VERIFY_WITH_TIMEOUT(flood.answered() >= 100, 20000);
    QCOMPARE(logins_at_home(server, LOGINS,
                            restart ? "beside 100 guessing addresses, at home after a restart"
                                    : "beside 100 guessing addresses, at home after a login on "
                                      "another instance"),
             LOGINS);
}

void TestServerAvailability::idle_sockets_from_many_addresses_make_room()
{
    constexpr int ADDRESSES = 100;
    constexpr int PER_ADDRESS = 8;
    constexpr int REQUESTS = 100;
    ServerProcess server({TAVI},
                         {u"--max-connections"_s, u"400"_s, u"--max-connections-per-address"_s,
                          QString::number(PER_ADDRESS), u"--idle-timeout"_s, u"60"_s});
    // Every address holds its limit of idle sockets: twice what the server has room for.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < ADDRESSES * PER_ADDRESS; ++i) {
        idle.push_back(
            std::make_unique<RawConnection>(server.port(), std::chrono::seconds(5), 0,
                                            address("127.1", i % ADDRESSES).constData()));
    }

    // Good requests, while the idle clients keep coming back.
    int answered = 0;
    const QByteArray request = ping_line(TAVI.username, TAVI.password);
    for (int i = 0; i < REQUESTS; ++i) {
        const QByteArray response =
            RawConnection::exchange(server.port(), request, false, address("127.2", i).constData());
        answered += response.startsWith(OK) ? 1 : 0;
        for (int j = 0; j < 4; ++j) {
            idle.push_back(std::make_unique<RawConnection>(
                server.port(), std::chrono::seconds(5), 0,
                address("127.1", (i * 4 + j) % ADDRESSES).constData()));
        }
    }
    qInfo("beside %d idle sockets from %d addresses: %d of %d requests answered",
          ADDRESSES * PER_ADDRESS, ADDRESSES, answered, REQUESTS);
    QVERIFY2(answered * 100 >= REQUESTS * 99,
             qPrintable(u"%1 of %2"_s.arg(answered).arg(REQUESTS)));

    // The shed sockets were told why.
    const QByteArray busy =
        "{\"ok\": false, \"error\": \"The server is busy; try again shortly.\"}\n";
    QCOMPARE(idle.front()->receive_all(), busy);
}

void TestServerAvailability::a_wrong_password_takes_as_long_as_an_unknown_user()
{
    constexpr int ROUNDS = 5;
    // The account's hash is of the lowest cost, the server's of interactive cost: as after an
    // import, or a change of --hash-cost.
    ServerProcess server({TAVI}, {u"--hash-cost"_s, u"interactive"_s});
    std::vector<qint64> wrong_password;
    std::vector<qint64> unknown_user;
    for (int i = 0; i < ROUNDS; ++i) {
        // A new address each time keeps the throttle out of the measure.
        const Login wrong =
            log_in(server.port(), TAVI.username, u"wrong"_s, address("127.3", 2 * i).constData());
        const Login unknown = log_in(server.port(), u"nobody%1"_s.arg(i), u"wrong"_s,
                                     address("127.3", 2 * i + 1).constData());
        QVERIFY2(!wrong.response.startsWith(OK) && !wrong.response.isEmpty(),
                 wrong.response.constData());
        QCOMPARE(unknown.response, wrong.response);
        wrong_password.push_back(wrong.milliseconds);
        unknown_user.push_back(unknown.milliseconds);
    }
    std::ranges::sort(wrong_password);
    std::ranges::sort(unknown_user);
    const qint64 wrong_median = wrong_password[ROUNDS / 2];
    const qint64 unknown_median = unknown_user[ROUNDS / 2];
    qInfo("median refusal: %lld ms for a wrong password, %lld ms for an unknown user", wrong_median,
          unknown_median);
    QVERIFY2(wrong_median * 2 >= unknown_median,
             qPrintable(u"%1 ms against %2 ms"_s.arg(wrong_median).arg(unknown_median)));
}

QTEST_GUILESS_MAIN(TestServerAvailability)
#include "test_server_availability.moc"
