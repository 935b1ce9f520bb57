// SPDX-License-Identifier: MIT

#include "server/command_line.h"

#include "common/startup_error.h"
#include "server/store/message_cost.h"

#include <QDir>
#include <QLatin1StringView>

#include <limits>
#include <optional>

namespace {

// The help names what a message costs beside its text.
static_assert(MESSAGE_ROW_BYTES == 400);

// One row for each command: the word that selects it, how many arguments may follow that word,
// with both bounds included, and the form to show when the number is wrong.
struct CommandInfo
{
    QLatin1StringView name;
    Command command;
    qsizetype fewest_arguments;
    qsizetype most_arguments;
    QLatin1StringView usage;
};

// A user directory may name any number of accounts.
constexpr qsizetype ANY_NUMBER = std::numeric_limits<qsizetype>::max();

// parse_command_line() falls back on the first row when no command is given, so serve has to stay
// first. A new command needs a row here and, by hand, an entry in help_text(). The usage column
// leaves out the options, which the error message adds itself.
const CommandInfo COMMANDS[] = {
    {QLatin1StringView("serve"), Command::Serve, 0, 0, QLatin1StringView("serve")},
    {QLatin1StringView("init-db"), Command::InitDb, 0, 0, QLatin1StringView("init-db")},
    {QLatin1StringView("add-user"), Command::AddUser, 2, 2,
     QLatin1StringView("add-user USERNAME NICKNAME")},
    {QLatin1StringView("set-password"), Command::SetPassword, 1, 1,
     QLatin1StringView("set-password USERNAME")},
    {QLatin1StringView("import-users"), Command::ImportUsers, 1, 1,
     QLatin1StringView("import-users FILE")},
    {QLatin1StringView("user-directory"), Command::UserDirectory, 1, ANY_NUMBER,
     QLatin1StringView("user-directory USERNAME...")},
};

// Always throws, and the attribute tells the compiler so. Callers rely on it: after a failed
// lookup they go on to use the pointer or optional without another test.
[[noreturn]] void fail(const QString& what)
{
    throw StartupError(what.toStdString());
}

// Both bounds are allowed values. Empty text, other characters and a number too large for 64 bits
// leave valid false and get the same message as a number out of range: --port refuses "http" and
// "65536" alike.
qint64 whole_number(const QString& option, const QString& value, qint64 lowest, qint64 highest)
{
    bool valid = false;
    const qint64 number = value.toLongLong(&valid);
    if (!valid || number < lowest || number > highest) {
        // Each arg() call fills the lowest marker that is left, so the order of the calls matters.
        // The user's value goes in last: a marker inside it, such as "%3", is then printed as it
        // stands and not filled.
        fail(QStringLiteral("%1 takes a whole number from %2 to %3, not \"%4\".")
                 .arg(option)
                 .arg(lowest)
                 .arg(highest)
                 .arg(value));
    }
    return number;
}

// Matches the exact spelling, so "All" is unknown. An unknown name gives an empty optional and no
// error here, because the caller has the option's name for the message.
std::optional<LogLevel> parse_log_level(QStringView name)
{
    if (name == QLatin1StringView("all"))
        return LogLevel::All;
    if (name == QLatin1StringView("failures"))
        return LogLevel::Failures;
    if (name == QLatin1StringView("none"))
        return LogLevel::None;
    return std::nullopt;
}

} // namespace

// With HOME=/srv/chat and no XDG_DATA_HOME, the result is
// /srv/chat/.local/share/murmelo/murmelo-server.db; with XDG_DATA_HOME=/data it is
// /data/murmelo/murmelo-server.db. This only builds the path and creates nothing.
QString default_database_path(const QProcessEnvironment& environment)
{
    QString data_home = environment.value(QStringLiteral("XDG_DATA_HOME"));
    // The XDG base directory rules have a relative path ignored, so it counts as unset. Used as it
    // is, it would make the database's place depend on the folder the server is started from.
    if (data_home.isEmpty() || !QDir::isAbsolutePath(data_home))
        data_home = environment.value(QStringLiteral("HOME")) + QStringLiteral("/.local/share");
    return QDir(data_home).filePath(QStringLiteral("murmelo/murmelo-server.db"));
}

// Works in two steps: the loop stores each option as it comes and collects the other words, then
// come the checks that need the whole line. Options may therefore stand before or after the
// command, and a repeated option keeps its last value. The list must not begin with the program's
// name, which would be taken for the command. Errors leave through fail() as a StartupError.
CommandLine parse_command_line(const QStringList& arguments, const QProcessEnvironment& environment)
{
    CommandLine line;
    line.database = default_database_path(environment);
    // Set only by --help and --version; the other commands are looked up after the loop, once all
    // positional words are known.
    std::optional<Command> command;
    QStringList positional;

    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // A lone "-" is a word and not an option, as is common on command lines.
        if (!argument.startsWith(u'-') || argument == QLatin1StringView("-")) {
            positional << argument;
            continue;
        }
        // Makes words with a leading dash possible: "add-user -- -x Nick" passes "-x" as the
        // username.
        if (argument == QLatin1StringView("--")) {
            positional << arguments.mid(i + 1);
            break;
        }

        QString name = argument;
        // Optional, to tell "--database=" from "--database": the first has a value, though an
        // empty one, and must not take the next argument in its place.
        std::optional<QString> attached;
        // Splits long options only, and at the first equals sign, so that a value may contain more
        // of them: "--database=dbname=chat" gives the name "--database" and the value
        // "dbname=chat". A short "-p=5050" stays whole and ends as an unknown option.
        if (const qsizetype equals = argument.indexOf(u'=');
            argument.startsWith(QLatin1StringView("--")) && equals > 0) {
            name = argument.left(equals);
            attached = argument.mid(equals + 1);
        }
        // Call this once for an option: without an attached value it moves i on to the next
        // argument, so a second call would take one more. That argument is taken whatever it looks
        // like, so "--listen --quiet" makes "--quiet" the address.
        const auto value = [&]() -> QString {
            if (attached)
                return *attached;
            if (i + 1 >= arguments.size())
                fail(QStringLiteral("%1 needs a value.").arg(name));
            return arguments[++i];
        };
        // Each option without a value calls this, since "--quiet=1" would otherwise be accepted
        // and its value silently dropped.
        const auto flag = [&] {
            if (attached)
                fail(QStringLiteral("%1 takes no value.").arg(name));
        };

        // Parsing goes on after this, so a bad option behind --help is still an error. If --help
        // and --version are both given, the last one wins.
        if (name == QLatin1StringView("-h") || name == QLatin1StringView("--help")) {
            flag();
            command = Command::Help;
        } else if (name == QLatin1StringView("--version")) {
            flag();
            command = Command::Version;
        } else if (name == QLatin1StringView("-q") || name == QLatin1StringView("--quiet")) {
            flag();
            // Shares its field with --log-level, so the later of the two decides: "--quiet
            // --log-level=all" logs every request.
            line.log_level = LogLevel::None;
        } else if (name == QLatin1StringView("--log-level")) {
            // Kept in a variable because the error message needs the text again and value() may
            // not be called twice.
            const QString level = value();
            const std::optional<LogLevel> parsed = parse_log_level(level);
            if (!parsed)
                fail(
                    QStringLiteral("%1 takes all, failures or none, not \"%2\".").arg(name, level));
            line.log_level = *parsed;
        } else if (name == QLatin1StringView("-d") || name == QLatin1StringView("--database")) {
            line.database = value();
            // Catches "--database=" as well as an empty argument, which a shell passes for a
            // quoted variable that is unset. Whether the database can be opened is not tested
            // here.
            if (line.database.isEmpty())
                fail(QStringLiteral("%1 needs a path or URL.").arg(name));
        } else if (name == QLatin1StringView("--changes-database")) {
            line.changes_database = value();
            if (line.changes_database.isEmpty())
                fail(QStringLiteral("%1 needs a URL.").arg(name));
        } else if (name == QLatin1StringView("-l") || name == QLatin1StringView("--listen")) {
            line.server.listen_address = value();
            if (line.server.listen_address.isEmpty())
                fail(QStringLiteral("%1 needs an address.").arg(name));
        } else if (name == QLatin1StringView("-p") || name == QLatin1StringView("--port")) {
            // The bounds are those of quint16, so the cast loses nothing. 0 is allowed and asks
            // for a free port.
            line.server.port = static_cast<quint16>(whole_number(name, value(), 0, 65535));
        } else if (name == QLatin1StringView("--agent-port")) {
            // Begins at 1, so unlike --port it cannot ask for a free port.
            line.server.agent_port = static_cast<quint16>(whole_number(name, value(), 1, 65535));
        } else if (name == QLatin1StringView("--agent-listen")) {
            line.server.agent_address = value();
            if (line.server.agent_address.isEmpty())
                fail(QStringLiteral("%1 needs an address.").arg(name));
        } else if (name == QLatin1StringView("--max-connections")) {
            line.server.max_connections = static_cast<int>(whole_number(name, value(), 1, 100000));
        } else if (name == QLatin1StringView("--max-connections-per-address")) {
            line.server.max_connections_per_address =
                static_cast<int>(whole_number(name, value(), 1, 100000));
        } else if (name == QLatin1StringView("--proxy-protocol")) {
            flag();
            line.server.proxy_protocol = true;
        } else if (name == QLatin1StringView("--max-logins-per-address")) {
            line.server.max_logins_per_address =
                static_cast<int>(whole_number(name, value(), 1, 1000));
        } else if (name == QLatin1StringView("--max-queued-mib")) {
            // Given in MiB and kept in bytes. whole_number() returns a qint64, which makes the
            // whole product 64 bits wide: the highest value, 65536, gives 68,719,476,736 bytes,
            // far beyond a 32-bit int.
            line.server.max_queued_bytes = whole_number(name, value(), 1, 65536) * 1024 * 1024;
        } else if (name == QLatin1StringView("--max-stored-mib")) {
            // The upper bound is itself a product, 1,048,576 MiB, which is 1 TiB. A value of 64
            // becomes 67,108,864 bytes.
            line.max_stored_bytes = whole_number(name, value(), 1, 1024 * 1024) * 1024 * 1024;
        } else if (name == QLatin1StringView("--idle-timeout")) {
            // At least one second and at most one hour; 0 is refused, so it cannot be used to
            // switch the timeout off.
            line.server.idle_timeout = std::chrono::seconds(whole_number(name, value(), 1, 3600));
        } else if (name == QLatin1StringView("--tls-cert")) {
            line.server.tls_certificate = value();
            if (line.server.tls_certificate.isEmpty())
                fail(QStringLiteral("%1 needs a file.").arg(name));
        } else if (name == QLatin1StringView("--tls-key")) {
            line.server.tls_key = value();
            if (line.server.tls_key.isEmpty())
                fail(QStringLiteral("%1 needs a file.").arg(name));
        } else if (name == QLatin1StringView("--tls-ticket-keys")) {
            line.server.tls_ticket_keys = value();
            if (line.server.tls_ticket_keys.isEmpty())
                fail(QStringLiteral("%1 needs a file.").arg(name));
        } else if (name == QLatin1StringView("--hash-cost")) {
            const QString level = value();
            const std::optional<HashCost> cost = parse_hash_cost(level);
            if (!cost) {
                fail(QStringLiteral("%1 takes interactive, moderate, sensitive or minimum, not "
                                    "\"%2\".")
                         .arg(name, level));
            }
            line.hash_cost = *cost;
        } else {
            // Short options are not taken apart, so "-qh" and "-p5050" end here too. For a long
            // option with an attached value, the message names only the part before the equals
            // sign.
            fail(QStringLiteral("Unknown option %1.").arg(name));
        }
    }

    // Returns before the checks below, so help and version also work beside half a TLS pair or an
    // unknown command. Any positional words are dropped.
    if (command) {
        line.command = *command;
        return line;
    }
    // The two sides differ when just one of the files is given; both or neither pass.
    if (line.server.tls_certificate.isEmpty() != line.server.tls_key.isEmpty())
        fail(QStringLiteral("--tls-cert and --tls-key go together."));
    // Testing the certificate is enough, because the check above has already made sure that the
    // key comes with it. Keep the two in this order.
    if (!line.server.tls_ticket_keys.isEmpty() && line.server.tls_certificate.isEmpty())
        fail(QStringLiteral("--tls-ticket-keys needs --tls-cert and --tls-key."));

    // The default when there is no positional word: "murmelo-server --port 6000" serves.
    const CommandInfo* info = &COMMANDS[0];
    if (!positional.isEmpty()) {
        // Cleared so that a word matching no row is reported and not run as serve. The names in
        // the table differ, so at most one row matches even though the loop runs to its end.
        info = nullptr;
        for (const CommandInfo& candidate : COMMANDS) {
            if (positional.first() == candidate.name)
                info = &candidate;
        }
        if (!info)
            fail(QStringLiteral("Unknown command \"%1\".").arg(positional.first()));
        // The command's own word must be gone before the arguments are counted and handed on.
        positional.removeFirst();
    }
    // "add-user USERNAME" leaves one argument where two are needed, "serve now" leaves one where
    // none is allowed, and "user-directory" alone leaves none where one is needed; all three show
    // the usage.
    if (positional.size() < info->fewest_arguments || positional.size() > info->most_arguments)
        fail(QStringLiteral("Usage: murmelo-server %1 [OPTION]...").arg(info->usage));
    line.command = info->command;
    // Keeps the order given, which matters to user-directory: its passwords are read in the same
    // order as the usernames.
    line.arguments = positional;
    return line;
}

// Nothing here is derived from the parser: a new option, command or default has to be entered by
// hand. Only the 400 bytes that a message costs beside its text are guarded, by the static_assert
// above, which stops the build when the constant changes.
QString help_text()
{
    // The compiler joins these literals into one, so each line of output needs its own newline. An
    // entry split over two literals, such as that of add-user, has it only in the second.
    return QStringLiteral(
        "Usage: murmelo-server [COMMAND] [OPTION]...\n"
        "The Murmelo chat server: one JSON request line and one response line per connection.\n"
        "\n"
        "Commands:\n"
        "  serve                       serve clients until SIGINT or SIGTERM (the default)\n"
        "  init-db                     create the database if it does not exist yet\n"
        "  add-user USERNAME NICKNAME  add an account; the password is read from standard "
        "input\n"
        "  set-password USERNAME       change an account's password, read from standard input\n"
        "  import-users FILE           add or update the accounts of a client's users.json\n"
        "  user-directory USERNAME...  write a client's users.json for these accounts, with\n"
        "                              argon2id hashes of their passwords, read from standard\n"
        "                              input in the same order and checked against the database\n"
        "\n"
        "Options:\n"
        "  -d, --database URL          the SQLite file, as a path or sqlite: URL (default: "
        "$XDG_DATA_HOME/murmelo/murmelo-server.db,\n"
        "                              with ~/.local/share for an unset XDG_DATA_HOME), or a\n"
        "                              postgresql:// URL or libpq connection string\n"
        "      --changes-database URL  where PostgreSQL's notifications of new messages are\n"
        "                              listened for (default: --database); give a direct\n"
        "                              connection when --database goes through a pooler\n"
        "                              that shares connections by transaction\n"
        "  -l, --listen ADDRESS        the address to listen on (default: 127.0.0.1)\n"
        "  -p, --port PORT             the TCP port to listen on (default: 5050; 0 picks a "
        "free one)\n"
        "      --agent-port PORT       also listen on this port for a load balancer's agent\n"
        "                              check: each connection gets \"up\" while the database\n"
        "                              answers, \"down\" once it has not answered for 0.8 s,\n"
        "                              and is closed (HAProxy: agent-check agent-port PORT\n"
        "                              agent-inter 500ms)\n"
        "      --agent-listen ADDRESS  the address of the agent port (default: 127.0.0.1);\n"
        "                              give a private address that only the load balancer\n"
        "                              reaches when it runs on another host\n"
        "      --max-connections N     connections open at once; more are turned away as busy\n"
        "                              (default: 1000)\n"
        "      --max-connections-per-address N\n"
        "                              connections open at once from one client address (an\n"
        "                              IPv6 client counts by its /64); more are turned away\n"
        "                              with \"Too many connections from your address; try again\n"
        "                              shortly.\" (default: 64)\n"
        "      --proxy-protocol        expect a PROXY protocol header (version 1 or 2, as\n"
        "                              HAProxy's send-proxy-v2 sends) at the start of every\n"
        "                              connection, close a connection without one, and count\n"
        "                              the client by the address it carries; only for a port\n"
        "                              that nothing but the load balancer can reach\n"
        "      --tls-cert FILE         speak TLS 1.2 or newer on the port, with this PEM\n"
        "                              certificate followed by its chain; SIGHUP re-reads it\n"
        "                              and the key without dropping a connection, and keeps\n"
        "                              the old ones if the new files do not load\n"
        "      --tls-key FILE          the certificate's PEM private key (with systemd, pass it\n"
        "                              through LoadCredential= and name %d/KEY)\n"
        "      --tls-ticket-keys FILE  session-ticket keys shared by every instance behind one\n"
        "                              load balancer: one key a line, 160 hexadecimal digits\n"
        "                              (openssl rand -hex 80); the first seals new tickets,\n"
        "                              all open them; re-read on SIGHUP (default: a key of\n"
        "                              the process's own)\n"
        "      --max-logins-per-address N\n"
        "                              password checks waiting or running at once for one\n"
        "                              client address; more are turned away with \"Too many\n"
        "                              logins at once; try again shortly.\" (default: 8)\n"
        "      --max-queued-mib N      MiB of responses waiting to be written, over all\n"
        "                              connections; a longer response that would go beyond is\n"
        "                              turned away as busy (default: 256)\n"
        "      --max-stored-mib N      MiB that the messages one account sends may cost, over\n"
        "                              all its conversations: each costs its UTF-8 text, 400\n"
        "                              bytes of database beside it and its record in a fetch\n"
        "                              reply; a send beyond is turned away with \"Your account\n"
        "                              has no room for more messages.\" (default: 64)\n"
        "      --idle-timeout SECONDS  how long a client may take to send its request, and any\n"
        "                              later step may go without progress (default: 5)\n"
        "      --hash-cost LEVEL       argon2id cost of the password hashes made, and of the\n"
        "                              check that unknown users get: interactive (default),\n"
        "                              moderate or sensitive; minimum is only fit for tests\n"
        "      --log-level LEVEL       which requests get a line in the log: all (default),\n"
        "                              failures (refused, failed or cut off) or none; the\n"
        "                              start, the stop and database failures always do\n"
        "  -q, --quiet                 the same as --log-level=none\n"
        "  -h, --help                  show this help\n"
        "      --version               show the version\n"
        "\n"
        "Without --tls-cert the port speaks plain TCP, and passwords cross the network in\n"
        "clear text: keep it on loopback or behind a load balancer that ends TLS. One server\n"
        "listens on one port; to serve plain and TLS clients at once, run a second server on\n"
        "the same database.\n"
        "\n"
        "The server logs one line per request to standard error. It keeps all its data in the\n"
        "database, which it creates (an SQLite file with its folder) or brings up to date on\n"
        "start. Any number of servers may share one database. It is built for conversations\n"
        "of up to 100,000 messages (a fetch reply of about 24 MB) and replies up to the\n"
        "client's bound of 64 MiB. It never waits for the database on its event loop: reads\n"
        "run on threads of their own (on SQLite the loop only asks the file whether anything\n"
        "was committed, which takes no lock), a fetch of a conversation that nothing changed\n"
        "is answered from memory once the database has told every commit made before it\n"
        "came, and a request whose database does not answer within\n"
        "0.8 s is told \"The server cannot reach its database; try again shortly.\" A send\n"
        "that would make a conversation's reply longer than the client takes is turned away\n"
        "with \"The conversation has no room for more messages.\"\n");
}
