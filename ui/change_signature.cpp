// SPDX-License-Identifier: MIT

#include "ui/change_signature.h"

#include <algorithm>

namespace {

bool same_record(const MessageRecord& a, const MessageRecord& b)
{
    return a.sender == b.sender && a.recipient == b.recipient && a.text == b.text &&
           a.timestamp == b.timestamp;
}

} // namespace

ChangeSignature::ChangeSignature(const MessageRecords& messages)
    : source{{}, messages}
{}

ChangeSignature::ChangeSignature(const Conversation& conversation)
    : source(conversation)
{}

bool operator==(const ChangeSignature& a, const ChangeSignature& b)
{
    const QByteArray& bytes = a.source.response;
    if (!bytes.isEmpty() &&
        (bytes.constData() == b.source.response.constData() || bytes == b.source.response))
        return true;
    // A new message changes the length, which settles most comparisons at once.
    return std::equal(a.source.messages.begin(), a.source.messages.end(), b.source.messages.begin(),
                      b.source.messages.end(), same_record);
}
