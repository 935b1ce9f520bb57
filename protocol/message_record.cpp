// SPDX-License-Identifier: MIT

#include "protocol/message_record.h"

#include "common/json_line.h"
#include "common/json_reader.h"
#include "protocol/chat_client_error.h"
#include "protocol/response.h"

namespace {

// Reads a fetch response from its JSON text, so that values reach the fields without passing
// through doubles. The line is judged first, then `messages` is split into elements and each
// element into members, whose values field_of() turns into fields. A faulty element throws, so the
// caller gets the whole list or none of it.
MessageField field_of(QByteArrayView value)
{
    // An empty view stands for an absent member; a written null has text and becomes a Json field
    // instead.
    if (value.isEmpty())
        return {};
    // The text was read as strict JSON already, so neither reading can fail here.
    if (value.startsWith('"'))
        return MessageField::from_text(read_json(value)->toString());
    return MessageField::from_json(QString::fromLatin1(*canonical_json(value)));
}

} // namespace

MessageRecords read_message_records(QByteArrayView received, FetchExtension* extension)
{
    // Judges the line and its `ok` first, with the texts of every other exchange.
    const QList<JsonMember> response = parse_response_members(received);
    // Filled before `messages` is examined, so it is set even when that member is absent or turns
    // out faulty.
    if (extension)
        *extension = FetchExtension::read_members(response);
    const QByteArrayView messages = last_json_member(response, QLatin1StringView("messages"));
    if (messages.isEmpty())
        return {};
    const std::optional<QList<QByteArrayView>> records = read_json_elements(messages);
    if (!records)
        throw ChatClientError(ReplyFault::MessagesNotList);

    MessageRecords result;
    result.reserve(records->size());
    for (const QByteArrayView record : *records) {
        const std::optional<QList<JsonMember>> members = read_json_members(record);
        if (!members)
            throw ChatClientError(ReplyFault::MessageNotObject);
        // The values follow the order in which MessageRecord declares its fields; swapping two
        // would compile and mix them up. Of a repeated member the last counts.
        result.append({field_of(last_json_member(*members, QLatin1StringView("sender"))),
                       field_of(last_json_member(*members, QLatin1StringView("recipient"))),
                       field_of(last_json_member(*members, QLatin1StringView("text"))),
                       field_of(last_json_member(*members, QLatin1StringView("timestamp")))});
    }
    return result;
}
