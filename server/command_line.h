// SPDX-License-Identifier: MIT

#pragma once

#include "common/password_hash.h"
#include "server/server_settings.h"
#include "server/service/request_log.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

enum class Command
{
    Serve,
    InitDb,
    AddUser,
    SetPassword,
    ImportUsers,
    UserDirectory,
    Help,
    Version,
};

// What murmelo-server was asked to do, with every option at its value or its default.
struct CommandLine
{
    Command command = Command::Serve;
    // The command's own arguments: USERNAME NICKNAME, USERNAME, FILE, or USERNAME....
    QStringList arguments;
    // A file path, a sqlite: URL or a PostgreSQL connection string or URL.
    QString database;
    // Where the change feed connects, when not to `database`: a PostgreSQL connection that
    // keeps its session (LISTEN does not pass a pooler that shares connections by
    // transaction).
    QString changes_database;
    ServerSettings server;
    HashCost hash_cost = HashCost::Interactive;
    // What the messages that one account sends may cost in all (MessageCost::total()), over
    // all its conversations.
    qint64 max_stored_bytes = qint64(64) * 1024 * 1024;
    LogLevel log_level = LogLevel::All;
};

// $XDG_DATA_HOME/murmelo/murmelo-server.db, where XDG_DATA_HOME falls back to
// ~/.local/share when it is unset, empty or not an absolute path.
QString default_database_path(const QProcessEnvironment& environment);

// Reads the arguments after the program's name. Throws StartupError, saying what is wrong,
// for an unknown command or option, a missing or malformed value, or the wrong number of
// arguments for the command.
CommandLine parse_command_line(const QStringList& arguments,
                               const QProcessEnvironment& environment);

QString help_text();
