// SPDX-License-Identifier: MIT

#include "protocol/message_record.h"

#include "protocol/chat_client_error.h"

#include <QJsonArray>

MessageRecord MessageRecord::from_json(const QJsonObject& object)
{
    return {object.value(QLatin1StringView("sender")), object.value(QLatin1StringView("recipient")),
            object.value(QLatin1StringView("text")), object.value(QLatin1StringView("timestamp"))};
}

MessageRecords message_records(const QJsonObject& response)
{
    const QJsonValue messages = response.value(QLatin1StringView("messages"));
    if (messages.isUndefined())
        return {};
    if (!messages.isArray())
        throw ChatClientError(ReplyFault::MessagesNotList);

    const QJsonArray records = messages.toArray();
    MessageRecords result;
    result.reserve(records.size());
    for (const QJsonValue& record : records) {
        if (!record.isObject())
            throw ChatClientError(ReplyFault::MessageNotObject);
        result.append(MessageRecord::from_json(record.toObject()));
    }
    return result;
}
