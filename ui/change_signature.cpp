// SPDX-License-Identifier: MIT

#include "ui/change_signature.h"

#include "ui/json_number.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>

namespace {

bool same_value(const QJsonValue& a, const QJsonValue& b)
{
    if ((a.isNull() || a.isUndefined()) && (b.isNull() || b.isUndefined()))
        return true;
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case QJsonValue::Double:
        // Exact for whole numbers beyond the precision of a double, where == is not.
        return json_number_text(a) == json_number_text(b);
    case QJsonValue::Array: {
        const QJsonArray x = a.toArray();
        const QJsonArray y = b.toArray();
        if (x.size() != y.size())
            return false;
        for (qsizetype i = 0; i < x.size(); ++i) {
            if (!same_value(x.at(i), y.at(i)))
                return false;
        }
        return true;
    }
    case QJsonValue::Object: {
        const QJsonObject x = a.toObject();
        const QJsonObject y = b.toObject();
        if (x.keys() != y.keys())
            return false;
        for (auto it = x.begin(); it != x.end(); ++it) {
            if (!same_value(it.value(), y.value(it.key())))
                return false;
        }
        return true;
    }
    default:
        return a == b;
    }
}

bool same_field(const MessageField& a, const MessageField& b)
{
    if (a.is_text() || b.is_text())
        return a.is_text() && b.is_text() && a.text() == b.text();
    return same_value(a.value(), b.value());
}

bool same_record(const MessageRecord& a, const MessageRecord& b)
{
    return same_field(a.sender, b.sender) && same_field(a.recipient, b.recipient) &&
           same_field(a.text, b.text) && same_field(a.timestamp, b.timestamp);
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
