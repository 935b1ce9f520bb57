// SPDX-License-Identifier: MIT

#pragma once

#include "server/store/change_feed.h"
#include "server/store/statement_use.h"

#include <memory>

// The change feed of an SQLite file, read on the loop's thread within sync(): SQLite commits
// one writer at a time, so the ids of the messages grow in the order of the commits, and the
// messages above the newest id seen are those committed since. The file's data version, a
// read of shared memory, tells whether any other connection committed at all, so that a sync
// with nothing new reads no table. The connection never waits for a lock: a file that is
// busy makes the feed say Lost, and the next sync starts again.
class SqliteChangeFeed final : public ChangeFeed
{
public:
    // Throws DatabaseError when the file cannot be opened.
    explicit SqliteChangeFeed(const QString& path);

    int notify_fd() const override { return -1; }
    void sync(quint64 number) override;
    QList<Event> take_events() override { return std::exchange(events, {}); }

private:
    struct ConnectionCloser
    {
        void operator()(sqlite3* db) const { sqlite3_close(db); }
    };

    // Reads where the file stands; false when it cannot be read.
    bool start();
    // Reads what was committed since the last call; false when it cannot be read.
    bool read_new_messages();

    const QString path;
    std::unique_ptr<sqlite3, ConnectionCloser> db;
    Statement data_version;
    Statement newest_id;
    Statement new_messages;
    bool listening = false;
    qint64 version = 0;
    qint64 last_id = 0;
    QList<Event> events;
};
