// SPDX-License-Identifier: MIT

#include "server/store/postgres_connection.h"

#include <libpq-fe.h>

#include <array>
#include <utility>

namespace {

constexpr std::array<std::pair<const char*, const char*>, 6> CONNECTION_DEFAULTS{{
    {"connect_timeout", "5"},
    {"keepalives_idle", "10"},
    {"keepalives_interval", "5"},
    {"keepalives_count", "3"},
    {"tcp_user_timeout", "20000"},
    {"application_name", "murmelo-server"},
}};

void ignore_notice(void*, const char*) {}

// The keywords and values of a connection to `connection_text` with the defaults, for
// PQconnectdbParams() and PQconnectStartParams().
struct ConnectionParameters
{
    explicit ConnectionParameters(const QByteArray& connection_text)
    {
        size_t count = 0;
        for (const auto& [keyword, value] : CONNECTION_DEFAULTS) {
            keywords[count] = keyword;
            values[count++] = value;
        }
        // Expanded last, so that what the connection string says wins over the defaults.
        keywords[count] = "dbname";
        values[count] = connection_text.constData();
    }

    std::array<const char*, CONNECTION_DEFAULTS.size() + 2> keywords{};
    std::array<const char*, CONNECTION_DEFAULTS.size() + 2> values{};
};

} // namespace

void PostgresConnectionCloser::operator()(pg_conn* connection) const
{
    PQfinish(connection);
}

PostgresConnection connect_to_postgres(const QByteArray& connection_text)
{
    const ConnectionParameters parameters(connection_text);
    PostgresConnection connection(
        PQconnectdbParams(parameters.keywords.data(), parameters.values.data(), 1));
    if (PQstatus(connection.get()) == CONNECTION_OK)
        set_up_postgres_connection(connection.get());
    return connection;
}

PostgresConnection start_connecting_to_postgres(const QByteArray& connection_text)
{
    const ConnectionParameters parameters(connection_text);
    return PostgresConnection(
        PQconnectStartParams(parameters.keywords.data(), parameters.values.data(), 1));
}

void set_up_postgres_connection(pg_conn* connection)
{
    PQsetNoticeProcessor(connection, ignore_notice, nullptr);
    PQsetClientEncoding(connection, "UTF8");
}
