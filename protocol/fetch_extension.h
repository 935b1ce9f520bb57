// SPDX-License-Identifier: MIT

#pragma once

#include "common/json_reader.h"

#include <QByteArrayView>
#include <QHash>
#include <QJsonValue>
#include <QString>

#include <optional>

// What murmelo-server says in a fetch reply beyond the plain protocol (docs/protocol.md). A
// reply of any other server carries none of it, and a member of another kind than expected
// counts as absent: it never makes the reply fail.
struct FetchExtension
{
    // The mark of the end of the conversation as sent; empty when the reply carries none.
    QString cursor;
    // The cursor that a reply holding only the newer messages continues from; unset for a
    // full reply.
    std::optional<QString> after;
    // For each other peer who has sent the user messages, how many in all; unset when the
    // reply does not say. Counts that are not whole numbers from 0 to 2^53 are left out.
    std::optional<QHash<QString, qint64>> activity;

    // Reads the members `cursor`, `after` and `activity` (undefined when absent).
    static FetchExtension read(const QJsonValue& cursor, const QJsonValue& after,
                               const QJsonValue& activity);
    // The same members among those of a response line, as read_json_members() gives them.
    static FetchExtension read_members(const QList<JsonMember>& members);
};
