// SPDX-License-Identifier: MIT

#include "tests/support/demo_users.h"
#include "tests/support/postgres_database.h"
#include "tests/support/raw_connection.h"
#include "tests/support/request_lines.h"
#include "tests/support/server_process.h"

#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <memory>
#include <stdexcept>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

// A send whose commit waits on the database holds up its own request only: the server goes on
// answering everyone else meanwhile, and the send is answered once the database lets it through.
class TestSlowDatabase : public QObject
{
    Q_OBJECT

private slots:
    void a_waiting_send_holds_up_no_one_else_data();
    void a_waiting_send_holds_up_no_one_else();
};

namespace {

using demo::ADA;
using demo::BO;
using demo::CY;

// Another writer that holds the database so that no message can be stored until release().
class Blocker
{
public:
    virtual ~Blocker() = default;
    // Returns once a writer of the server waits on the block, or as near to that as can be told.
    virtual void wait_for_waiter() = 0;
    virtual void release() = 0;
};

// An open write transaction on the SQLite file: the server's writer sleeps on SQLite's lock,
// for up to its two-second busy timeout.
class SqliteBlocker : public Blocker
{
public:
    explicit SqliteBlocker(const QString& path)
    {
        sqlite3* opened = nullptr;
        if (sqlite3_open(path.toUtf8().constData(), &opened) != SQLITE_OK) {
            sqlite3_close(opened);
            throw std::runtime_error("cannot open " + path.toStdString());
        }
        db.reset(opened);
        // The server may still be noting the address of a login.
        sqlite3_busy_timeout(db.get(), 5000);
        execute("BEGIN IMMEDIATE");
    }
    void wait_for_waiter() override
    {
        // SQLite does not tell who waits for its lock; the send was written before this.
        QThread::msleep(200);
    }
    void release() override { execute("COMMIT"); }

private:
    void execute(const char* sql)
    {
        if (sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string(sql) + " failed: " + sqlite3_errmsg(db.get()));
    }

    struct Closer
    {
        void operator()(sqlite3* db) const { sqlite3_close(db); }
    };
    std::unique_ptr<sqlite3, Closer> db;
};

// A transaction holding the messages table against every insert; reads go on.
class PostgresBlocker : public Blocker
{
public:
    explicit PostgresBlocker(const QString& url)
        : connection(PQconnectdb(url.toUtf8().constData()), &PQfinish)
    {
        if (PQstatus(connection.get()) != CONNECTION_OK)
            throw std::runtime_error("cannot connect to " + url.toStdString());
        execute("BEGIN; LOCK TABLE messages IN EXCLUSIVE MODE");
    }
    void wait_for_waiter() override
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 10000) {
            if (execute("SELECT count(*) FROM pg_locks WHERE NOT granted") != "0")
                return;
            QThread::msleep(10);
        }
        throw std::runtime_error("no writer came to wait on the lock");
    }
    void release() override { execute("COMMIT"); }

private:
    // The first value of the result.
    QByteArray execute(const char* sql)
    {
        const std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection.get(), sql),
                                                                   &PQclear);
        const ExecStatusType status = PQresultStatus(result.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            throw std::runtime_error(std::string(sql) +
                                     " failed: " + PQerrorMessage(connection.get()));
        return PQntuples(result.get()) > 0 ? QByteArray(PQgetvalue(result.get(), 0, 0)) : "";
    }

    std::unique_ptr<PGconn, decltype(&PQfinish)> connection;
};

// The response line that `connection` has received within its time-out, without its line feed.
QByteArray response_of(RawConnection& connection)
{
    return connection.receive_all().trimmed();
}

} // namespace

void TestSlowDatabase::a_waiting_send_holds_up_no_one_else_data()
{
    QTest::addColumn<bool>("postgres");
    QTest::newRow("SQLite") << false;
    QTest::newRow("PostgreSQL") << true;
}

void TestSlowDatabase::a_waiting_send_holds_up_no_one_else()
{
    QFETCH(bool, postgres);
    std::unique_ptr<PostgresDatabase> database;
    std::unique_ptr<ServerProcess> server;
    if (postgres) {
        database = std::make_unique<PostgresDatabase>();
        server = std::make_unique<ServerProcess>(database->url(), QList<User>{ADA, BO, CY});
    } else {
        server = std::make_unique<ServerProcess>(QList<User>{ADA, BO, CY});
    }
    // Checks the passwords once, so that no request below waits for a password check.
    QVERIFY(RawConnection::exchange(server->port(), fetch_line(ADA, BO.username))
                .startsWith(R"({"ok": true)"));
    QVERIFY(RawConnection::exchange(server->port(), fetch_line(CY, BO.username))
                .startsWith(R"({"ok": true)"));

    std::unique_ptr<Blocker> blocker;
    if (postgres)
        blocker = std::make_unique<PostgresBlocker>(database->url());
    else
        blocker = std::make_unique<SqliteBlocker>(server->database_path());

    RawConnection send(server->port(), 20ms);
    send.send(send_line(ADA, BO.username, u"held up"_s));
    blocker->wait_for_waiter();

    // Another client is answered at once, and the send is still waiting.
    RawConnection fetch(server->port(), 1500ms);
    fetch.send(fetch_line(CY, BO.username));
    const QByteArray fetched = response_of(fetch);
    QVERIFY2(fetched.startsWith(R"({"ok": true)"),
             qPrintable(u"another client's fetch got \"%1\""_s.arg(QString::fromUtf8(fetched))));
    QVERIFY2(send.receive_some(1024).isEmpty() && !send.closed_by_server(),
             "the send was answered while the database held it");

    blocker->release();
    QByteArray sent;
    QElapsedTimer waited;
    waited.start();
    while (sent.isEmpty() && !send.closed_by_server() && waited.elapsed() < 10000)
        sent = response_of(send);
    QCOMPARE(sent, QByteArray(R"({"ok": true})"));
    const QByteArray conversation =
        RawConnection::exchange(server->port(), fetch_line(BO, ADA.username));
    QVERIFY2(conversation.contains("held up"), conversation.constData());
}

QTEST_GUILESS_MAIN(TestSlowDatabase)
#include "test_slow_database.moc"
