// SPDX-License-Identifier: MIT

#include "tests/support/postgres_database.h"

#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <libpq-fe.h>

#include <memory>
#include <stdexcept>

namespace {

// Creates a uniquely named database through the cluster's own URL and drops it again, with every
// statement going through run(), which opens a connection and closes it before it returns. No
// session state survives from one call to the next: a SET or a temporary table is gone by then.
// The constructor reads the cluster URL and picks the name first, because url() is put together
// from both.
struct ConnectionCloser
{
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct ResultClearer
{
    void operator()(PGresult* result) const { PQclear(result); }
};

// Runs `sql` at `url`; returns the first value of its first row, if any.
QByteArray run(const QString& url, const QByteArray& sql)
{
    // Owned before its status is checked: libpq hands back an object for a failed connection too,
    // and that one also needs PQfinish().
    const std::unique_ptr<PGconn, ConnectionCloser> connection(
        PQconnectdb(url.toUtf8().constData()));
    if (PQstatus(connection.get()) != CONNECTION_OK)
        throw std::runtime_error("cannot connect to " + url.toStdString() + ": " +
                                 PQerrorMessage(connection.get()));
    // Several statements in one string run as a single transaction unless they say otherwise, and
    // only the last one's result comes back.
    const std::unique_ptr<PGresult, ResultClearer> result(
        PQexec(connection.get(), sql.constData()));
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw std::runtime_error(sql.toStdString() +
                                 " failed: " + PQerrorMessage(connection.get()));
    if (PQntuples(result.get()) == 0 || PQnfields(result.get()) == 0)
        return {};
    // Copied out by length before the result is cleared. An SQL NULL has length 0 and so looks the
    // same as no row.
    return QByteArray(PQgetvalue(result.get(), 0, 0), PQgetlength(result.get(), 0, 0));
}

// postgresql://user@host:port/postgres with another database name.
QString with_database(const QString& url, const QString& database)
{
    return url.left(url.lastIndexOf(u'/') + 1) + database;
}

} // namespace

PostgresDatabase::PostgresDatabase()
{
    QFile file(cluster_folder() + QStringLiteral("/url"));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("no PostgreSQL cluster for the tests: run them through ctest");
    cluster_url = QString::fromUtf8(file.readAll()).trimmed();
    // Id128 is 32 hexadecimal digits without braces or hyphens, so the name can stand unquoted in
    // SQL.
    name = QStringLiteral("test_") + QUuid::createUuid().toString(QUuid::Id128);
    run(cluster_url, "CREATE DATABASE " + name.toUtf8());
}

PostgresDatabase::~PostgresDatabase()
{
    try {
        // Goes through the cluster's URL because a session cannot drop the database it is in.
        // FORCE ends sessions that are still open there, which would otherwise make the DROP fail.
        run(cluster_url, "DROP DATABASE " + name.toUtf8() + " WITH (FORCE)");
    } catch (const std::runtime_error&) {
        // The cluster is deleted at the end of the run anyway.
    }
}

QString PostgresDatabase::url() const
{
    return with_database(cluster_url, name);
}

void PostgresDatabase::execute(const QByteArray& sql) const
{
    run(url(), sql);
}

QByteArray PostgresDatabase::first_value(const QByteArray& sql) const
{
    return run(url(), sql);
}

QString PostgresDatabase::cluster_script()
{
    return QStringLiteral(MURMELO_POSTGRES_CLUSTER_SCRIPT);
}

QString PostgresDatabase::cluster_folder()
{
    return qEnvironmentVariable("MURMELO_TEST_POSTGRES");
}
