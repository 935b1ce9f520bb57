// SPDX-License-Identifier: MIT

#pragma once

#include "server/file_descriptor.h"
#include "server/result_queue.h"
#include "server/store/change_feed.h"
#include "server/store/postgres_connection.h"

#include <QByteArray>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// The change feed of a PostgreSQL database: a thread of its own holds one connection that
// listens on the channel messages_committed, on which every message announces itself when it
// commits, and on a channel of this feed's own. A sync is a notification on that own channel:
// notifications come in the order of their commits, so once it is back, every message
// committed before it has come too. Syncs go out in pipeline mode, several at once when the
// loop asks for them faster than they come back, and their commits need no disk flush.
//
// When the connection breaks, or a sync's answer stays away for SILENCE, the feed says Lost,
// connects again after a pause and says Listening once it listens again.
class PostgresChangeFeed final : public ChangeFeed
{
public:
    // How long a sync may go unanswered before the connection is given up for lost.
    static constexpr std::chrono::seconds SILENCE{2};

    // Starts the thread that connects to `connection_text`; throws StartupError when the
    // thread cannot wake the loop.
    explicit PostgresChangeFeed(const QString& connection_text);
    ~PostgresChangeFeed() override;
    PostgresChangeFeed(const PostgresChangeFeed&) = delete;
    PostgresChangeFeed& operator=(const PostgresChangeFeed&) = delete;

    int notify_fd() const override { return events.notify_fd(); }
    void sync(quint64 number) override;
    QList<Event> take_events() override;

private:
    using Clock = std::chrono::steady_clock;

    void run();
    // A connection that listens, or null when stopping.
    PostgresConnection connect();
    // Serves syncs and passes notifications on until the connection breaks or the feed stops.
    void listen(pg_conn* connection);
    void take_notifications(pg_conn* connection);
    // Waits until `fd` is ready for `events`, the feed is woken, or `until`; false when the
    // feed stops.
    bool wait(int fd, short events, std::optional<Clock::time_point> until);
    bool stop_asked();

    const QByteArray connection_text;
    // This feed's own channel, for its syncs.
    const QByteArray sync_channel;
    ResultQueue<Event> events;
    // Wakes the thread for a sync or the stop.
    FileDescriptor wake;
    std::mutex mutex;
    std::vector<quint64> asked_syncs;
    bool stopping = false;
    std::thread worker;
};
