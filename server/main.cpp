// SPDX-License-Identifier: MIT

#include "common/password_hash.h"
#include "common/startup_error.h"
#include "server/auth/password_verifier.h"
#include "server/command_line.h"
#include "server/management.h"
#include "server/net/chat_server.h"
#include "server/net/stop_signals.h"
#include "server/service/chat_service.h"
#include "server/service/request_log.h"
#include "server/service_manager.h"
#include "server/store/change_feed.h"
#include "server/store/message_cost.h"
#include "server/store/message_writer.h"
#include "server/store/store.h"
#include "server/store/store_threads.h"

#include <QTextStream>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace {

// Descriptors beyond the connections: the database, its log, the listener and the like.
constexpr rlim_t SPARE_DESCRIPTORS = 64;

void block_server_signals()
{
    // Blocked before any thread starts, so that every thread inherits the mask and the
    // signals reach only the server's signalfd.
    const sigset_t mask = server_signals();
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    // A closed standard error stream must not end the server.
    std::signal(SIGPIPE, SIG_IGN);
}

void allow_descriptors(int max_connections)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    const rlim_t wanted = static_cast<rlim_t>(max_connections) + SPARE_DESCRIPTORS;
    if (limit.rlim_cur >= wanted)
        return;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

PasswordVerifier::Limits verifier_limits(const ServerSettings& settings)
{
    PasswordVerifier::Limits limits;
    limits.per_client = settings.max_logins_per_address;
    // One core stays for the event loop.
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    limits.threads = std::clamp(cores - 1, 1, 4);
    return limits;
}

int serve(const CommandLine& line)
{
    block_server_signals();
    allow_descriptors(line.server.max_connections);

    RequestLog log(line.log_level);
    // The store that migrates the database and gives the service its start; the threads
    // below keep connections of their own, and this one is let go once the server listens.
    std::unique_ptr<Store> store = open_store(line.database);
    StoreThreads questions(line.database, store->concurrent_readers());
    const std::unique_ptr<ChangeFeed> feed =
        open_change_feed(line.changes_database.isEmpty() ? line.database : line.changes_database);
    PasswordVerifier verifier(verifier_limits(line.server), line.hash_cost);
    MessageWriter writer(line.database, store->concurrent_writers(),
                         {line.max_stored_bytes, MAX_CONVERSATION_REPLY_BYTES});
    ChatService service(*store, questions, *feed, verifier, writer, log, line.server.idle_timeout,
                        line.hash_cost);
    ChatServer server(line.server, service, log);
    log.note(QStringLiteral("murmelo-server %1 listening on %2 with the database %3")
                 .arg(QStringLiteral(MURMELO_VERSION), server.listening_at(), store->location())
                 .toUtf8());
    log.flush();
    store.reset();
    tell_service_manager("READY=1");
    server.run();
    return 0;
}

int manage(const CommandLine& line)
{
    QTextStream out(stdout);
    const std::unique_ptr<Store> store = open_store(line.database);
    switch (line.command) {
    case Command::InitDb:
        out << QStringLiteral("The database is ready: %1\n").arg(store->location());
        break;
    case Command::AddUser:
        add_user(*store, line.arguments[0], line.arguments[1], read_password(line.arguments[0]),
                 line.hash_cost, out);
        break;
    case Command::SetPassword:
        set_password(*store, line.arguments[0], read_password(line.arguments[0]), line.hash_cost,
                     out);
        break;
    case Command::ImportUsers:
        import_users(*store, line.arguments[0], line.hash_cost, out);
        break;
    case Command::UserDirectory:
        write_user_directory(
            *store, line.arguments,
            [](const QString& username) { return read_password(username, Typing::Once); }, out);
        break;
    case Command::Serve:
    case Command::Help:
    case Command::Version:
        break;
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    // The database and its write-ahead log hold password hashes: only the owner reads them.
    umask(077);

    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    CommandLine line;
    try {
        line = parse_command_line(arguments, QProcessEnvironment::systemEnvironment());
    } catch (const StartupError& error) {
        std::fprintf(stderr, "murmelo-server: %s\nTry 'murmelo-server --help'.\n", error.what());
        return 2;
    }

    try {
        switch (line.command) {
        case Command::Help:
            std::fputs(help_text().toUtf8().constData(), stdout);
            return 0;
        case Command::Version:
            std::puts("murmelo-server " MURMELO_VERSION);
            return 0;
        case Command::Serve:
            initialise_sodium();
            return serve(line);
        default:
            initialise_sodium();
            return manage(line);
        }
    } catch (const std::exception& error) {
        // One line, as in the log: a database's message may run over several.
        std::fprintf(stderr, "murmelo-server: %s\n",
                     QByteArray(error.what()).simplified().constData());
        return 1;
    }
}
