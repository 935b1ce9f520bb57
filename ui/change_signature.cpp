// SPDX-License-Identifier: MIT

#include "ui/change_signature.h"

#include <algorithm>

namespace {

// Tells whether two states of a conversation hold the same messages, keeping the replies as bytes
// and parsing them only when cheaper comparisons do not settle it. Later replies are added with
// extend(), and messages() joins them in the order they came.
bool same_record(const MessageRecord& a, const MessageRecord& b)
{
    return a.sender == b.sender && a.recipient == b.recipient && a.text == b.text &&
           a.timestamp == b.timestamp;
}

} // namespace

ChangeSignature::ChangeSignature(const MessageRecords& messages)
    : records(messages)
{}

ChangeSignature::ChangeSignature(const Conversation& conversation)
    : source(conversation)
{}

void ChangeSignature::extend(const Conversation& newer)
{
    // An empty reply is not recorded, so it cannot make equal conversations look different.
    if (newer.count == 0)
        return;
    extensions.append(newer.response);
    added += newer.count;
}

MessageRecords ChangeSignature::messages() const
{
    // The bytes were read once without fault, so they read the same again.
    MessageRecords all =
        source.response.isEmpty() ? records : parse_fetch_response(source.response);
    for (const QByteArray& reply : extensions)
        all.append(parse_fetch_response(reply));
    return all;
}

bool operator==(const ChangeSignature& a, const ChangeSignature& b)
{
    const QByteArray& bytes = a.source.response;
    // Copies that share their bytes are settled by the pointer alone. Different bytes may still
    // hold equal records, so a mismatch here decides nothing yet.
    if (!bytes.isEmpty() && a.extensions == b.extensions &&
        (bytes.constData() == b.source.response.constData() || bytes == b.source.response))
        return true;
    // A new message changes the length, which settles most comparisons at once.
    if (a.size() != b.size())
        return false;
    const MessageRecords x = a.messages();
    const MessageRecords y = b.messages();
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), same_record);
}
