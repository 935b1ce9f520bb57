// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>

#include <memory>

struct pg_conn;

struct PostgresConnectionCloser
{
    void operator()(pg_conn* connection) const;
};
// A libpq connection, finished with its owner.
using PostgresConnection = std::unique_ptr<pg_conn, PostgresConnectionCloser>;

// Connects to `connection_text`, a postgresql:// URL or a libpq connection string, with the
// server's defaults where it says nothing: an attempt gives up after a few seconds, and a
// server host that vanishes is noticed by TCP keep-alives. Waits for the outcome; a connection
// that failed is returned all the same, for PQerrorMessage().
PostgresConnection connect_to_postgres(const QByteArray& connection_text);
// The same without waiting: PQconnectPoll() takes the attempt on, and
// set_up_postgres_connection() ends it once it is made.
PostgresConnection start_connecting_to_postgres(const QByteArray& connection_text);
// What every connection of the server sets once it is made: UTF-8, and no notices on the
// standard error stream.
void set_up_postgres_connection(pg_conn* connection);
