#include "response.h"

#include "chat_client_error.h"
#include "white_space.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

bool counts_as_success(const QJsonValue& ok)
{
    switch (ok.type()) {
    case QJsonValue::Bool: return ok.toBool();
    case QJsonValue::Double: return ok.toDouble() != 0.0;
    case QJsonValue::String: return !ok.toString().isEmpty();
    case QJsonValue::Array: return !ok.toArray().isEmpty();
    case QJsonValue::Object: return !ok.toObject().isEmpty();
    case QJsonValue::Null:
    case QJsonValue::Undefined: return false;
    }
    return false;
}

QJsonObject parse_response(QByteArrayView received)
{
    const qsizetype line_feed = received.indexOf('\n');
    const QByteArrayView line = trimmed_utf8(line_feed < 0 ? received : received.first(line_feed));

    if (!line.isValidUtf8())
        throw ChatClientError(QStringLiteral("The chat server returned text that is not valid UTF-8."));
    if (line.isEmpty())
        throw ChatClientError(QStringLiteral("The chat server returned an empty response."));

    QJsonParseError parse_error;
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromRawData(line.data(), line.size()), &parse_error);
    if (parse_error.error != QJsonParseError::NoError)
        throw ChatClientError(QStringLiteral("The chat server returned invalid JSON."));
    if (!document.isObject())
        throw ChatClientError(QStringLiteral("The chat server returned JSON that is not an object."));

    QJsonObject response = document.object();
    if (!counts_as_success(response.value(QLatin1StringView("ok")))) {
        const QJsonValue error = response.value(QLatin1StringView("error"));
        if (error.isUndefined())
            throw ChatClientError(QStringLiteral("The chat server returned an error."));
        if (!error.isString())
            throw ChatClientError(QStringLiteral("The chat server returned an error without a text."));
        throw ChatClientError(error.toString());
    }
    return response;
}
