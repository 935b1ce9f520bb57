// SPDX-License-Identifier: MIT

#include "protocol/response.h"

#include "common/json_line.h"
#include "protocol/chat_client_error.h"

#include <QJsonArray>

bool counts_as_success(const QJsonValue& ok)
{
    switch (ok.type()) {
    case QJsonValue::Bool:
        return ok.toBool();
    case QJsonValue::Double:
        return ok.toDouble() != 0.0;
    case QJsonValue::String:
        return !ok.toString().isEmpty();
    case QJsonValue::Array:
        return !ok.toArray().isEmpty();
    case QJsonValue::Object:
        return !ok.toObject().isEmpty();
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return false;
    }
    return false;
}

QJsonObject parse_response(QByteArrayView received)
{
    JsonLine line = parse_json_line(received);
    switch (line.fault) {
    case JsonLineFault::None:
        break;
    case JsonLineFault::NotUtf8:
        throw ChatClientError(
            QStringLiteral("The chat server returned text that is not valid UTF-8."));
    case JsonLineFault::Empty:
        throw ChatClientError(QStringLiteral("The chat server returned an empty response."));
    case JsonLineFault::NotJson:
        throw ChatClientError(QStringLiteral("The chat server returned invalid JSON."));
    case JsonLineFault::NotObject:
        throw ChatClientError(
            QStringLiteral("The chat server returned JSON that is not an object."));
    }

    const QJsonObject& response = line.object;
    if (!counts_as_success(response.value(QLatin1StringView("ok")))) {
        const QJsonValue error = response.value(QLatin1StringView("error"));
        if (error.isUndefined())
            throw ChatClientError(QStringLiteral("The chat server returned an error."));
        if (!error.isString())
            throw ChatClientError(
                QStringLiteral("The chat server returned an error without a text."));
        throw ChatClientError(error.toString());
    }
    return response;
}
