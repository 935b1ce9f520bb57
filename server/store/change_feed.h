// SPDX-License-Identifier: MIT

#pragma once

#include <QList>
#include <QString>

#include <memory>

// What the database tells a server of the messages committed by anyone (this server, other
// servers, the management commands), in the order of their commits, so that a fetch of a
// conversation that nothing changed needs no question. A sync marks a place in that stream:
// its Synced event comes after the events of every commit made before sync() was called.
//
// PostgresChangeFeed listens to the notifications that the messages table sends on commit,
// on a connection of its own; SqliteChangeFeed reads the file's new messages when its data
// version says that another connection committed.
class ChangeFeed
{
public:
    struct Event
    {
        enum class Kind
        {
            // A message from `sender_id` to `recipient_id` was committed.
            Message,
            // Every commit made before sync(`sync`) has come as an event.
            Synced,
            // From here on every commit comes as an event; what came before may not have.
            Listening,
            // Commits may be missed from here on, until the next Listening.
            Lost,
        };
        Kind kind = Kind::Message;
        qint64 sender_id = 0;
        qint64 recipient_id = 0;
        quint64 sync = 0;
    };

    virtual ~ChangeFeed() = default;

    // Readable while events wait to be taken; -1 for a feed whose sync() has put its events
    // in place when it returns.
    virtual int notify_fd() const = 0;
    // Asks for Synced(`number`); a feed that is not listening drops the request.
    virtual void sync(quint64 number) = 0;
    // The events that came, in order.
    virtual QList<Event> take_events() = 0;
};

// The feed of the database that `database` names, as open_store() reads it. A PostgreSQL feed
// connects in the background and says Listening once it does; an SQLite one says it at once.
// Throws DatabaseError when an SQLite file cannot be opened.
std::unique_ptr<ChangeFeed> open_change_feed(const QString& database);
