// SPDX-License-Identifier: MIT

#pragma once

#include "protocol/fetch_response.h"
#include "protocol/message_record.h"

// What the conversation view shows of a conversation: for each message record, in the order
// received, its sender, recipient, text and timestamp. Two signatures are equal exactly when
// they hold as many records and the members are equal one by one as JSON values: an absent
// member equals null, strings compare by their characters, numbers by their exact value
// whatever their size (1 equals 1.0 and 1e0, 0 equals -0, 2^64 differs from 2^64 + 1), and
// values of different kinds differ ("1" is not 1, true is not 1).
class ChangeSignature
{
public:
    // The signature of an empty conversation.
    ChangeSignature() = default;
    explicit ChangeSignature(const MessageRecords& messages);
    // A fetched conversation: equal response bytes settle the comparison at once, since the
    // same bytes always read as the same values.
    explicit ChangeSignature(const Conversation& conversation);

    // The conversation the signature was made of; it shares the data, copying nothing.
    const Conversation& conversation() const { return source; }

    friend bool operator==(const ChangeSignature& a, const ChangeSignature& b);

private:
    Conversation source;
};
