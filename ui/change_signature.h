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
//
// A fetched conversation's signature keeps nothing but the response bytes, shared, and the
// number of messages: equal bytes always read as equal values, a different number of messages
// always differs, and only two different responses with as many messages each are read again
// to compare their values. So the signature of a long conversation on screen costs no more
// than the reply it came in, which is kept anyway to recognise the next one.
class ChangeSignature
{
public:
    // The signature of an empty conversation.
    ChangeSignature() = default;
    explicit ChangeSignature(const MessageRecords& messages);
    explicit ChangeSignature(const Conversation& conversation);

    // The conversation the signature was made of, sharing its bytes; empty for one made of
    // records. Messages added by extend() are not in it.
    const Conversation& conversation() const { return source; }

    // Adds the messages of a reply that holds only those after the ones signed so far.
    void extend(const Conversation& newer);

    // How many messages it signs.
    qsizetype size() const
    {
        return (source.response.isEmpty() ? records.size() : source.count) + added;
    }

    friend bool operator==(const ChangeSignature& a, const ChangeSignature& b);

private:
    MessageRecords messages() const;

    Conversation source;
    MessageRecords records;
    // The replies given to extend(), oldest first, and how many messages they hold.
    QList<QByteArray> extensions;
    qsizetype added = 0;
};
