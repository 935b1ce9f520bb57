// SPDX-License-Identifier: MIT

#pragma once

#include "protocol/fetch_extension.h"
#include "protocol/message_field.h"

#include <QByteArrayView>
#include <QList>

// The four members of a message that the client reads. Each is expected to be text; any other
// JSON value is kept as the server sent it.
struct MessageRecord
{
    MessageField sender;
    MessageField recipient;
    MessageField text;
    MessageField timestamp;
};

using MessageRecords = QList<MessageRecord>;

// The `messages` of the fetch response that `received` holds, empty when the member is absent,
// read exactly (every number by its exact value). Throws ChatClientError for a response that
// parse_response() refuses, when `messages` is not an array, or when one of its elements is
// not an object. With `extension`, also reads what the response says beyond the messages, from
// the same reading of the line.
MessageRecords read_message_records(QByteArrayView received, FetchExtension* extension = nullptr);
