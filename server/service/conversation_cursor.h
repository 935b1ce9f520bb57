// SPDX-License-Identifier: MIT

#pragma once

#include "server/service/conversation_cache.h"

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

// The "cursor" of a fetch reply: an opaque text that names a place in one conversation, the end
// of what the reply held, and that a later fetch of the same conversation sends back as
// "after" to get only what came since. It holds the id and the time of the newest message sent
// and a MAC under a key kept in the database, over these and the two accounts of the
// conversation, so that every server on that database can check it and nobody can make one
// for another conversation or another place. The time tells a message apart from one that got
// its id after the database was restored from a copy older than the cursor.
class ConversationCursor
{
public:
    struct Position
    {
        // The newest message sent, or 0 before the first.
        qint64 last_id = 0;
        qint64 last_sent_at_ms = 0;
    };

    // Every cursor has this many characters of the base64url alphabet.
    static constexpr qsizetype TEXT_SIZE = 44;

    explicit ConversationCursor(QByteArray key);

    // A random key, for a database that has none yet.
    static QByteArray fresh_key();

    QByteArray write(ConversationCache::Key conversation, Position position) const;
    // The place `text` names, when it is a cursor of this key for this conversation.
    std::optional<Position> read(ConversationCache::Key conversation, QByteArrayView text) const;

private:
    QByteArray tag(ConversationCache::Key conversation, QByteArrayView body) const;

    const QByteArray key;
};
