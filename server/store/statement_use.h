// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArrayView>
#include <QString>

#include <sqlite3.h>

#include <memory>

struct StatementFinalizer
{
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
// A prepared SQLite statement, finalized with its owner.
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Throws DatabaseError saying that `what` failed on the file `path`, with SQLite's reason.
[[noreturn]] void throw_error(sqlite3* db, const QString& path, const char* what);
// Prepares `sql` to be run many times; throws DatabaseError when it cannot.
Statement prepare(sqlite3* db, const QString& path, const char* sql);

// One use of a statement: resets it and clears its bindings on every path out.
class StatementUse
{
public:
    explicit StatementUse(const Statement& statement)
        : statement(statement.get())
    {}
    ~StatementUse()
    {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;

    sqlite3_stmt* get() const { return statement; }
    int step() const { return sqlite3_step(statement); }

    void bind(int index, qint64 value) const { sqlite3_bind_int64(statement, index, value); }
    void bind(int index, QByteArrayView text) const
    {
        sqlite3_bind_text64(statement, index, text.data(), static_cast<sqlite3_uint64>(text.size()),
                            SQLITE_TRANSIENT, SQLITE_UTF8);
    }

    qint64 integer(int column) const { return sqlite3_column_int64(statement, column); }
    QByteArrayView text(int column) const
    {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        return QByteArrayView(text, sqlite3_column_bytes(statement, column));
    }

private:
    sqlite3_stmt* statement;
};
