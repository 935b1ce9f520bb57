// SPDX-License-Identifier: MIT

#include "server/store/statement_use.h"

#include "server/store/database_error.h"

void throw_error(sqlite3* db, const QString& path, const char* what)
{
    throw DatabaseError(
        QStringLiteral("%1: %2 failed: %3")
            .arg(path, QString::fromLatin1(what), QString::fromUtf8(sqlite3_errmsg(db)))
            .toStdString());
}

Statement prepare(sqlite3* db, const QString& path, const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
        SQLITE_OK) {
        throw_error(db, path, "preparing a statement");
    }
    return Statement(statement);
}
