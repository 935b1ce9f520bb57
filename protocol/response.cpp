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
        throw ChatClientError(ReplyFault::NotUtf8);
    case JsonLineFault::Empty:
        throw ChatClientError(ReplyFault::Empty);
    case JsonLineFault::NotJson:
        throw ChatClientError(ReplyFault::NotJson);
    case JsonLineFault::NotObject:
        throw ChatClientError(ReplyFault::NotObject);
    }

    const QJsonObject& response = line.object;
    if (!counts_as_success(response.value(QLatin1StringView("ok")))) {
        const QJsonValue error = response.value(QLatin1StringView("error"));
        if (error.isUndefined())
            throw ChatClientError(ReplyFault::NoErrorText);
        if (!error.isString())
            throw ChatClientError(ReplyFault::ErrorNotText);
        throw ChatClientError(error.toString());
    }
    return response;
}
