// SPDX-License-Identifier: MIT

#pragma once

#include <QString>
#include <QStringList>

// A throw-away PostgreSQL cluster made and started in `folder` by the tests' script, with the
// default durability (fsync on, as in production) and pg_stat_statements; stopped and removed
// on destruction. Throws
// std::runtime_error when it does not start.
class PostgresCluster
{
public:
    explicit PostgresCluster(const QString& folder);
    ~PostgresCluster();
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    const QString& url() const { return cluster_url; }
    // The postmaster's process id, the parent of every backend; 0 when it cannot be read.
    qint64 server_process_id() const;
    // How many statements clients have run in the database of url() so far, as
    // pg_stat_statements counts them (a function's own statements are not counted); -1 when
    // they cannot be read.
    qint64 statements_run() const;

private:
    QString folder;
    QString cluster_url;
};

// Runs `program` with `arguments` for at most a minute and returns its output, standard error
// included; throws std::runtime_error with that output when it fails.
QString run_program(const QString& program, const QStringList& arguments);
