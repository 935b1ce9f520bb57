// SPDX-License-Identifier: MIT

#include "tests/support/json_replies.h"

#include "tests/support/raw_connection.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <stdexcept>

// Sends one request line and picks data out of the JSON reply. A std::runtime_error from the
// exchange, invalid JSON or a part of another type gives an empty object, list or string.
QJsonObject exchange_object(quint16 port, const QByteArray& line)
{
    try {
        return QJsonDocument::fromJson(RawConnection::exchange(port, line)).object();
    } catch (const std::runtime_error&) {
        return {};
    }
}

QStringList message_texts(const QJsonObject& reply)
{
    QStringList texts;
    for (const QJsonValue& message : reply.value(QStringLiteral("messages")).toArray())
        texts << message.toObject().value(QStringLiteral("text")).toString();
    return texts;
}
