#include "response.h"

#include "chat_client_error.h"
#include "white_space.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace {

// Parses one JSON text of any kind; Qt's reader takes only objects and arrays at the top,
// so a lone scalar is read as the one element of an array.
QJsonDocument parse_json(QByteArrayView text)
{
    // A byte order mark is U+FEFF, which is not white space and cannot begin JSON; Qt's reader
    // would skip it silently.
    if (text.startsWith("\xEF\xBB\xBF"))
        throw ChatClientError(QStringLiteral("The chat server returned invalid JSON."));

    QJsonParseError error;
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromRawData(text.data(), text.size()), &error);
    if (error.error == QJsonParseError::NoError)
        return document;
    if (!text.startsWith('{') && !text.startsWith('[')) {
        QJsonDocument::fromJson("[" + text.toByteArray() + "]", &error);
        if (error.error == QJsonParseError::NoError)
            return QJsonDocument(QJsonArray());
    }
    throw ChatClientError(QStringLiteral("The chat server returned invalid JSON."));
}

} // namespace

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
    const qsizetype line_feed = received.indexOf('\n');
    const QByteArrayView line = trimmed_utf8(line_feed < 0 ? received : received.first(line_feed));

    if (!line.isValidUtf8())
        throw ChatClientError(
            QStringLiteral("The chat server returned text that is not valid UTF-8."));
    if (line.isEmpty())
        throw ChatClientError(QStringLiteral("The chat server returned an empty response."));

    const QJsonDocument document = parse_json(line);
    if (!document.isObject())
        throw ChatClientError(
            QStringLiteral("The chat server returned JSON that is not an object."));

    QJsonObject response = document.object();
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
