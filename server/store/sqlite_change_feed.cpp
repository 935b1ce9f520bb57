// SPDX-License-Identifier: MIT

#include "server/store/sqlite_change_feed.h"

#include "server/store/database_error.h"

namespace {

// The most new messages told one by one; beyond, the feed says that anything may have changed.
constexpr qint64 MOST_MESSAGES_TOLD = 1000;

} // namespace

SqliteChangeFeed::SqliteChangeFeed(const QString& path)
    : path(path)
{
    sqlite3* opened = nullptr;
    const int status = sqlite3_open_v2(path.toUtf8().constData(), &opened,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    db.reset(opened);
    if (status != SQLITE_OK)
        throw_error(db.get(), path, "opening the file for its changes");
    data_version = prepare(db.get(), path, "PRAGMA data_version");
    newest_id = prepare(db.get(), path, "SELECT coalesce(max(id), 0) FROM messages");
    new_messages = prepare(db.get(), path,
                           "SELECT id, sender_id, recipient_id FROM messages WHERE id > ?1 "
                           "ORDER BY id LIMIT ?2");
}

void SqliteChangeFeed::sync(quint64 number)
{
    if (!listening && !start())
        return;
    if (!read_new_messages()) {
        listening = false;
        events.append({Event::Kind::Lost});
        return;
    }
    Event synced{Event::Kind::Synced};
    synced.sync = number;
    events.append(synced);
}

bool SqliteChangeFeed::start()
{
    const StatementUse version_read(data_version);
    const StatementUse newest(newest_id);
    if (version_read.step() != SQLITE_ROW || newest.step() != SQLITE_ROW)
        return false;
    // The version first: a commit in between is read again by the next sync.
    version = version_read.integer(0);
    last_id = newest.integer(0);
    listening = true;
    events.append({Event::Kind::Listening});
    return true;
}

bool SqliteChangeFeed::read_new_messages()
{
    qint64 now_version = 0;
    {
        const StatementUse version_read(data_version);
        if (version_read.step() != SQLITE_ROW)
            return false;
        now_version = version_read.integer(0);
    }
    if (now_version == version)
        return true;
    const StatementUse rows(new_messages);
    rows.bind(1, last_id);
    rows.bind(2, MOST_MESSAGES_TOLD + 1);
    QList<Event> found;
    int status = SQLITE_ROW;
    while ((status = rows.step()) == SQLITE_ROW) {
        Event event;
        event.sender_id = rows.integer(1);
        event.recipient_id = rows.integer(2);
        found.append(event);
        last_id = rows.integer(0);
    }
    if (status != SQLITE_DONE)
        return false;
    version = now_version;
    if (found.size() > MOST_MESSAGES_TOLD) {
        // Read on from the newest next time.
        const StatementUse newest(newest_id);
        if (newest.step() != SQLITE_ROW)
            return false;
        last_id = newest.integer(0);
        events.append({Event::Kind::Listening});
    } else {
        events.append(found);
    }
    return true;
}
