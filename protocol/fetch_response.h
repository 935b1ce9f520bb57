// SPDX-License-Identifier: MIT

#pragma once

#include "protocol/fetch_extension.h"
#include "protocol/message_record.h"

#include <QByteArray>
#include <QByteArrayView>

#include <functional>

// A fetched conversation: the bytes it was read from and how many messages they hold. The
// messages themselves are not kept; the bytes are enough to read them again.
struct Conversation
{
    QByteArray response;
    qsizetype count = 0;
    // What the reply says beyond the messages.
    FetchExtension extension;
};

// Takes the messages of a response one by one, in order.
using MessageSink = std::function<void(const MessageRecord&)>;

// The messages of the bytes received for a fetch: the same result, error texts included, as
// read_message_records(received), several times faster on long conversations.
MessageRecords parse_fetch_response(QByteArrayView received);

// Reads `received` as parse_fetch_response() does, handing each message to `take` instead of
// keeping them all, so that a long conversation never exists as one list. When `received` is
// byte for byte the response of `previous`, the same bytes mean the same messages: `previous`
// comes back, sharing its bytes, and nothing is read. Throws ChatClientError, possibly after
// `take` has had some of the messages.
Conversation read_fetch_response(QByteArray received, const Conversation& previous,
                                 const MessageSink& take = {});
