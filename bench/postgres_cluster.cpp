// SPDX-License-Identifier: MIT

#include "bench/postgres_cluster.h"

#include "tests/support/postgres_database.h"

#include <QFile>
#include <QProcess>

#include <libpq-fe.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

namespace {

constexpr int SCRIPT_LIMIT_MS = 60000;

void run_script(const QStringList& arguments)
{
    run_program(QStringLiteral("bash"),
                QStringList{PostgresDatabase::cluster_script()} + arguments);
}

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs `sql` in the database at `url`: the first value of its result (empty for a statement
// without rows), or none when it fails.
std::optional<QByteArray> first_value(const QString& url, const char* sql)
{
    const std::unique_ptr<PGconn, decltype(&PQfinish)> connection(
        PQconnectdb(url.toUtf8().constData()), PQfinish);
    if (PQstatus(connection.get()) != CONNECTION_OK)
        return std::nullopt;
    const std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection.get(), sql),
                                                               PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK)
        return QByteArray();
    if (status != PGRES_TUPLES_OK || PQntuples(result.get()) < 1)
        return std::nullopt;
    return QByteArray(PQgetvalue(result.get(), 0, 0));
}

} // namespace

QString run_program(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(SCRIPT_LIMIT_MS) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        throw std::runtime_error(program.toStdString() +
                                 " failed: " + process.readAll().toStdString());
    }
    return QString::fromUtf8(process.readAll());
}

PostgresCluster::PostgresCluster(const QString& folder)
    : folder(folder)
{
    run_script({QStringLiteral("start"), folder, QStringLiteral("durable")});
    cluster_url = QString::fromUtf8(contents(folder + QStringLiteral("/url"))).trimmed();
    if (cluster_url.isEmpty())
        throw std::runtime_error("the cluster has no URL");
    if (!first_value(cluster_url, "CREATE EXTENSION IF NOT EXISTS pg_stat_statements"))
        throw std::runtime_error("pg_stat_statements cannot be made");
}

qint64 PostgresCluster::statements_run() const
{
    const std::optional<QByteArray> count =
        first_value(cluster_url, "SELECT coalesce(sum(calls), 0) FROM pg_stat_statements "
                                 "WHERE dbid = (SELECT oid FROM pg_database "
                                 "WHERE datname = current_database())");
    return count ? count->toLongLong() : -1;
}

PostgresCluster::~PostgresCluster()
{
    try {
        run_script({QStringLiteral("stop"), folder});
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
}

qint64 PostgresCluster::server_process_id() const
{
    // The script keeps the cluster under `folder`/cluster, or names where it put it instead
    // (run as root, in a folder that the user nobody can reach).
    QString home = QString::fromUtf8(contents(folder + QStringLiteral("/home"))).trimmed();
    if (home.isEmpty())
        home = folder + QStringLiteral("/cluster");
    const QByteArray pid = contents(home + QStringLiteral("/data/postmaster.pid"));
    return pid.left(pid.indexOf('\n')).toLongLong();
}
