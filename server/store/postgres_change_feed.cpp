// SPDX-License-Identifier: MIT

#include "server/store/postgres_change_feed.h"

#include "common/startup_error.h"
#include "common/system_error.h"

#include <QRandomGenerator>

#include <libpq-fe.h>

#include <array>
#include <cerrno>
#include <deque>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr QByteArrayView MESSAGES_CHANNEL = "messages_committed";
// The pause before the next attempt to connect, after a connection broke or an attempt failed.
constexpr std::chrono::milliseconds RECONNECT_PAUSE{500};
// How long one attempt to connect may take.
constexpr std::chrono::seconds CONNECT_PATIENCE{5};

QByteArray random_channel()
{
    // Lower-case letters and digits: a name that LISTEN takes without quotes.
    const quint64 number = QRandomGenerator::system()->generate64();
    return "murmelo_sync_" + QByteArray::number(number, 16);
}

struct ResultClearer
{
    void operator()(PGresult* result) const { PQclear(result); }
};

} // namespace

PostgresChangeFeed::PostgresChangeFeed(const QString& connection_text)
    : connection_text(connection_text.toUtf8())
    , sync_channel(random_channel())
    , wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (!wake.is_open()) {
        throw StartupError("Cannot make a wake-up for the change feed: " +
                           system_error_text(errno).toStdString());
    }
    worker = std::thread([this] { run(); });
}

PostgresChangeFeed::~PostgresChangeFeed()
{
    {
        const std::lock_guard lock(mutex);
        stopping = true;
    }
    const quint64 one = 1;
    while (::write(wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    worker.join();
}

void PostgresChangeFeed::sync(quint64 number)
{
    {
        const std::lock_guard lock(mutex);
        asked_syncs.push_back(number);
    }
    const quint64 one = 1;
    while (::write(wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

QList<ChangeFeed::Event> PostgresChangeFeed::take_events()
{
    return events.take();
}

void PostgresChangeFeed::run()
{
    bool said_lost = false;
    while (!stop_asked()) {
        const PostgresConnection connection = connect();
        if (connection) {
            said_lost = false;
            listen(connection.get());
        }
        if (stop_asked())
            return;
        // Once per outage: what was committed meanwhile is not known.
        if (!said_lost)
            events.put({Event::Kind::Lost});
        said_lost = true;
        wait(-1, 0, Clock::now() + RECONNECT_PAUSE);
    }
}

PostgresConnection PostgresChangeFeed::connect()
{
    PostgresConnection connection = start_connecting_to_postgres(connection_text);
    if (!connection || PQstatus(connection.get()) == CONNECTION_BAD)
        return {};
    const Clock::time_point until = Clock::now() + CONNECT_PATIENCE;
    for (;;) {
        const PostgresPollingStatusType status = PQconnectPoll(connection.get());
        if (status == PGRES_POLLING_OK)
            break;
        if (status == PGRES_POLLING_FAILED || Clock::now() >= until)
            return {};
        const short want = status == PGRES_POLLING_WRITING ? POLLOUT : POLLIN;
        if (!wait(PQsocket(connection.get()), want, until))
            return {};
    }
    set_up_postgres_connection(connection.get());
    if (PQsetnonblocking(connection.get(), 1) != 0)
        return {};
    // A sync's commit waits for no disk: it is never read back.
    const QByteArray setup = "SET synchronous_commit = off; LISTEN " +
                             MESSAGES_CHANNEL.toByteArray() + "; LISTEN " + sync_channel;
    if (!PQsendQuery(connection.get(), setup.constData()))
        return {};
    // The syncs asked before are answered by the Lost said since.
    const std::lock_guard lock(mutex);
    asked_syncs.clear();
    return connection;
}

void PostgresChangeFeed::listen(pg_conn* connection)
{
    const int socket = PQsocket(connection);
    // The setup is answered first; Listening is said then, and the syncs go out in pipeline
    // mode, each with a sync point of its own, so that several may be out at once.
    bool setting_up = true;
    Clock::time_point setup_sent = Clock::now();
    // When each sync out was sent, oldest first.
    std::deque<Clock::time_point> out;
    for (;;) {
        if (!setting_up) {
            std::vector<quint64> numbers;
            {
                const std::lock_guard lock(mutex);
                numbers.swap(asked_syncs);
            }
            for (const quint64 number : numbers) {
                const QByteArray payload = QByteArray::number(number);
                const std::array<const char*, 2> values{sync_channel.constData(),
                                                        payload.constData()};
                if (!PQsendQueryParams(connection, "SELECT pg_notify($1, $2)", 2, nullptr,
                                       values.data(), nullptr, nullptr, 0) ||
                    !PQpipelineSync(connection)) {
                    return;
                }
                out.push_back(Clock::now());
            }
        }
        const int flushed = PQflush(connection);
        if (flushed < 0)
            return;
        short want = POLLIN;
        if (flushed == 1)
            want |= POLLOUT;
        std::optional<Clock::time_point> until;
        if (setting_up)
            until = setup_sent + SILENCE;
        else if (!out.empty())
            until = out.front() + SILENCE;
        if (!wait(socket, want, until) || (until && Clock::now() >= *until))
            return;
        if (!PQconsumeInput(connection))
            return;
        while (!PQisBusy(connection)) {
            const std::unique_ptr<PGresult, ResultClearer> result(PQgetResult(connection));
            if (!result) {
                if (setting_up) {
                    setting_up = false;
                    if (!PQenterPipelineMode(connection))
                        return;
                    events.put({Event::Kind::Listening});
                }
                // Between two queries' results in pipeline mode; none when nothing is out.
                if (out.empty())
                    break;
                continue;
            }
            const ExecStatusType status = PQresultStatus(result.get());
            if (status == PGRES_PIPELINE_SYNC)
                out.pop_front();
            else if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
                return;
        }
        take_notifications(connection);
    }
}

void PostgresChangeFeed::take_notifications(pg_conn* connection)
{
    while (PGnotify* const notification = PQnotifies(connection)) {
        const std::unique_ptr<PGnotify, decltype(&PQfreemem)> owned(notification, PQfreemem);
        const QByteArrayView payload(notification->extra);
        Event event;
        if (QByteArrayView(notification->relname) == QByteArrayView(sync_channel)) {
            event.kind = Event::Kind::Synced;
            event.sync = payload.toULongLong();
        } else {
            const qsizetype space = payload.indexOf(' ');
            bool sender_read = false;
            bool recipient_read = false;
            if (space > 0) {
                event.sender_id = payload.first(space).toLongLong(&sender_read);
                event.recipient_id = payload.sliced(space + 1).toLongLong(&recipient_read);
            }
            // A notification that this server cannot read says that something changed, but
            // not what.
            if (!sender_read || !recipient_read)
                event.kind = Event::Kind::Listening;
        }
        events.put(event);
    }
}

bool PostgresChangeFeed::wait(int fd, short events_wanted, std::optional<Clock::time_point> until)
{
    std::array<pollfd, 2> fds{{{wake.get(), POLLIN, 0}, {fd, events_wanted, 0}}};
    int timeout = -1;
    if (until) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
        timeout = static_cast<int>(std::max<qint64>(0, left.count()));
    }
    int ready = 0;
    do {
        ready = ::poll(fds.data(), fd >= 0 ? 2 : 1, timeout);
    } while (ready < 0 && errno == EINTR);
    if (fds[0].revents & POLLIN) {
        quint64 count = 0;
        while (::read(wake.get(), &count, sizeof count) < 0 && errno == EINTR) {
        }
    }
    return !stop_asked();
}

bool PostgresChangeFeed::stop_asked()
{
    const std::lock_guard lock(mutex);
    return stopping;
}
