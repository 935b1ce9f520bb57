// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QString>

// A fresh, empty database in the tests' PostgreSQL cluster (started by CTest, its URL in the
// file that MURMELO_TEST_POSTGRES names), dropped on destruction. Throws std::runtime_error
// when there is no cluster or the database cannot be made.
class PostgresDatabase
{
public:
    PostgresDatabase();
    ~PostgresDatabase();
    PostgresDatabase(const PostgresDatabase&) = delete;
    PostgresDatabase& operator=(const PostgresDatabase&) = delete;

    // The URL of this database, for --database.
    QString url() const;
    // Runs SQL statements in this database; throws std::runtime_error when they fail.
    void execute(const QByteArray& sql) const;
    // The first value of the first row of a query in this database, in text form; empty when
    // there is no row. Throws std::runtime_error when the query fails.
    QByteArray first_value(const QByteArray& sql) const;

    // The script that starts and stops the cluster (halt, resume).
    static QString cluster_script();
    static QString cluster_folder();

private:
    QString cluster_url;
    QString name;
};
