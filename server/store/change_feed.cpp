// SPDX-License-Identifier: MIT

#include "server/store/change_feed.h"

#include "server/store/postgres_change_feed.h"
#include "server/store/sqlite_change_feed.h"
#include "server/store/store.h"

std::unique_ptr<ChangeFeed> open_change_feed(const QString& database)
{
    if (const std::optional<QString> path = sqlite_path(database))
        return std::make_unique<SqliteChangeFeed>(*path);
    return std::make_unique<PostgresChangeFeed>(database);
}
