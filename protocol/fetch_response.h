// SPDX-License-Identifier: MIT

#pragma once

#include "protocol/message_record.h"

#include <QByteArray>
#include <QByteArrayView>

// A fetched conversation together with the bytes it was read from.
struct Conversation
{
    QByteArray response;
    MessageRecords messages;
};

// The messages of the bytes received for a fetch: the same result, error texts included, as
// read_message_records(received), several times faster on long conversations.
MessageRecords parse_fetch_response(QByteArrayView received);

// Reads `received` as parse_fetch_response() does, except when it is byte for byte the
// response of `previous`: the same bytes mean the same messages, which are then shared
// rather than read again.
Conversation read_fetch_response(QByteArray received, const Conversation& previous);
