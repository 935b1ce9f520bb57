// SPDX-License-Identifier: MIT

#include "tests/support/server_process.h"

#include "app/settings.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>

#include <stdexcept>

#include <sys/prctl.h>

namespace {

// Runs the server program as a child process and follows its start through the log file that
// collects its standard error. The constructor settles the database, imports the accounts with
// manage() and only then calls start(), which asks for port 0 and reads the real port from the
// log. start() replaces the QProcess that stop(), kill() and running() act on, while the folder,
// the database and the log stay, so a restarted server finds the same accounts.
constexpr int START_LIMIT_MS = 15000;
// Bounds the wait after a signal and also the whole run of a manage() command.
constexpr int STOP_LIMIT_MS = 10000;

QString log_path(const QTemporaryDir& folder)
{
    return folder.filePath(QStringLiteral("server.log"));
}

// A file that cannot be opened reads as empty; start() relies on this before the first start, when
// there is no log yet.
QByteArray read_file(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// The empty name stands for a database file in the temporary folder. The path cannot be passed
// here, because the folder does not exist until the other constructor has set up the members.
ServerProcess::ServerProcess(const QList<User>& users, const QStringList& extra_arguments)
    : ServerProcess(QString(), users, extra_arguments)
{}

ServerProcess::ServerProcess(const QString& database, const QList<User>& users,
                             const QStringList& extra_arguments)
    : database(database)
    , extra_arguments(extra_arguments)
{
    if (!folder.isValid())
        throw std::runtime_error("cannot make a temporary folder for the server");
    // The parameter hides the member of the same name, so the member needs `this->` here and above
    // all in the assignment.
    if (this->database.isEmpty())
        this->database = folder.filePath(QStringLiteral("murmelo-server.db"));
    if (users.isEmpty()) {
        start();
        return;
    }

    QJsonArray records;
    for (const User& user : users) {
        records.append(QJsonObject{{QStringLiteral("username"), user.username},
                                   {QStringLiteral("password"), user.password},
                                   {QStringLiteral("nickname"), user.nickname}});
    }
    const QString users_path = folder.filePath(QStringLiteral("users.json"));
    QFile users_file(users_path);
    if (!users_file.open(QIODevice::WriteOnly) ||
        users_file.write(QJsonDocument(records).toJson()) < 0) {
        throw std::runtime_error("cannot write the users for the server");
    }
    // Flushes the buffered text to disk; the import reads the file from another process and could
    // otherwise find it incomplete.
    users_file.close();

    // Runs to its end before the server starts, so the accounts are there when the first client
    // connects.
    const Result imported = manage({QStringLiteral("import-users"), users_path});
    if (imported.exit_code != 0)
        throw std::runtime_error("import-users failed: " + imported.output.toStdString());
    start();
}

ServerProcess::~ServerProcess()
{
    if (running())
        stop();
}

QString ServerProcess::executable()
{
    return QStringLiteral(MURMELO_SERVER_EXECUTABLE);
}

void ServerProcess::use() const
{
    // These settings are shared by the whole test process: with several servers, the last use()
    // wins.
    SERVER_HOST = QStringLiteral("127.0.0.1");
    SERVER_PORT = listening_port;
}

QString ServerProcess::database_path() const
{
    return database;
}

QString ServerProcess::log() const
{
    return QString::fromUtf8(read_file(log_path(folder)));
}

void ServerProcess::start()
{
    if (running())
        throw std::runtime_error("the server is running already");

    // The log grows over all starts, so only what comes after this point counts. If an earlier run
    // left 400 bytes, the search begins at byte 400; without it, the old "listening on" line would
    // match and give the old port.
    const qsizetype log_start = read_file(log_path(folder)).size();
    process = std::make_unique<QProcess>();
    process->setStandardErrorFile(log_path(folder), QIODevice::Append);
    // No stream of the server is a pipe to the test, so it cannot block on a full one that nobody
    // reads.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardInputFile(QProcess::nullDevice());
    // A test that dies on an assertion must not leave its server running.
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process->start(executable(), QStringList{QStringLiteral("serve"), QStringLiteral("--database"),
                                             database_path(), QStringLiteral("--listen"),
                                             QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                                             QStringLiteral("0"), QStringLiteral("--hash-cost"),
                                             QStringLiteral("minimum")} +
                                     extra_arguments);
    if (!process->waitForStarted(START_LIMIT_MS))
        throw std::runtime_error("cannot start " + executable().toStdString());

    // The server says where it listens once it is ready to serve.
    static const QRegularExpression listening(
        QStringLiteral(" listening on 127\\.0\\.0\\.1:(\\d+) "));
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        const QString started = QString::fromUtf8(read_file(log_path(folder)).mid(log_start));
        const QRegularExpressionMatch match = listening.match(started);
        if (match.hasMatch()) {
            listening_port = match.captured(1).toUShort();
            return;
        }
        if (process->state() == QProcess::NotRunning || waited.elapsed() > START_LIMIT_MS) {
            // After a time-out the server may still be running and must not outlive the exception;
            // if it has ended, this returns at once.
            kill();
            throw std::runtime_error("the server did not start: " + started.toStdString());
        }
        QThread::msleep(5);
    }
}

// Also returns -1 when no server is running, so a caller cannot tell that from a crash by the
// result alone.
int ServerProcess::stop(int signal_number)
{
    if (!running())
        return -1;
    ::kill(static_cast<pid_t>(process->processId()), signal_number);
    // A server that has not ended 10 s after the signal is killed; its result is -1, as it never
    // exited by itself.
    if (!process->waitForFinished(STOP_LIMIT_MS)) {
        kill();
        return -1;
    }
    // An exit code means something only after a normal exit, so a crash is reported as -1 whatever
    // the code says.
    return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
}

void ServerProcess::kill()
{
    if (!running())
        return;
    process->kill();
    // Waits so that the process is gone, and running() is false, before a caller starts the next
    // one.
    process->waitForFinished(STOP_LIMIT_MS);
}

bool ServerProcess::running() const
{
    // The pointer is null until the first start(), which itself asks this, as does the destructor.
    return process && process->state() != QProcess::NotRunning;
}

// Uses a process of its own and leaves the server's alone, so it works whether or not the server
// is running. Failures to start or finish come back as exit code -1 with a message, not as an
// exception.
ServerProcess::Result ServerProcess::manage(const QStringList& arguments,
                                            const QByteArray& input) const
{
    QProcess command;
    command.setProcessChannelMode(QProcess::MergedChannels);
    command.start(executable(),
                  arguments + QStringList{QStringLiteral("--database"), database_path(),
                                          QStringLiteral("--hash-cost"),
                                          QStringLiteral("minimum")});
    if (!command.waitForStarted(START_LIMIT_MS))
        return {-1, QStringLiteral("cannot start ") + executable()};
    command.write(input);
    // Gives the command an end of input, even when `input` is empty; one that reads until then
    // would otherwise wait for the time-out.
    command.closeWriteChannel();
    if (!command.waitForFinished(STOP_LIMIT_MS)) {
        command.kill();
        command.waitForFinished();
        return {-1, QStringLiteral("timed out")};
    }
    const int code = command.exitStatus() == QProcess::NormalExit ? command.exitCode() : -1;
    return {code, QString::fromUtf8(command.readAll())};
}
