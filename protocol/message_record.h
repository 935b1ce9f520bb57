// SPDX-License-Identifier: MIT

#pragma once

#include "protocol/message_field.h"

#include <QJsonObject>
#include <QList>

// The four members of a message that the client reads. Each is expected to be text; any other
// JSON value is kept as the server sent it.
struct MessageRecord
{
    MessageField sender;
    MessageField recipient;
    MessageField text;
    MessageField timestamp;

    static MessageRecord from_json(const QJsonObject& object);
};

using MessageRecords = QList<MessageRecord>;

// The `messages` of a fetch response, empty when the member is absent. Throws
// ChatClientError when it is not an array, or when one of its elements is not an object.
MessageRecords message_records(const QJsonObject& response);
