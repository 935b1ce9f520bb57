// SPDX-License-Identifier: MIT

#pragma once

#include "app/user.h"

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <csignal>
#include <memory>

// A real murmelo-server process for tests: it listens on a free loopback port and keeps its
// database in a temporary folder of its own, made with the given accounts (their passwords
// hashed at the lowest cost, which keeps tests quick). Stopped and deleted on destruction.
// Throws std::runtime_error, with the server's log, when the server does not come up.
class ServerProcess
{
public:
    // `extra_arguments` go to the serve command (--idle-timeout 1, --max-connections 2...).
    explicit ServerProcess(const QList<User>& users, const QStringList& extra_arguments = {});
    // A server on `database` (a file path or a PostgreSQL URL), which other servers may share;
    // the accounts are added to it unless `users` is empty.
    ServerProcess(const QString& database, const QList<User>& users,
                  const QStringList& extra_arguments = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    quint16 port() const { return listening_port; }
    qint64 process_id() const { return process ? process->processId() : 0; }
    // Points SERVER_HOST and SERVER_PORT at this server; again after each start().
    void use() const;
    // What --database names.
    QString database_path() const;
    // Everything the server wrote to its standard error stream, over all its starts.
    QString log() const;

    // Starts the server again, with the same database, on a new free port.
    void start();
    // Sends `signal_number` (SIGTERM or SIGINT) and waits; returns the exit status, or -1 if
    // the server crashed or had to be killed.
    int stop(int signal_number = SIGTERM);
    // Sends SIGKILL and waits.
    void kill();
    bool running() const;

    struct Result
    {
        int exit_code = -1;
        // Standard output and standard error together.
        QString output;
    };
    // Runs the server program with `arguments`, then this server's --database and
    // --hash-cost minimum, feeding `input` to its standard input.
    Result manage(const QStringList& arguments, const QByteArray& input = {}) const;

    static QString executable();

private:
    QTemporaryDir folder;
    QString database;
    QStringList extra_arguments;
    std::unique_ptr<QProcess> process;
    quint16 listening_port = 0;
};
