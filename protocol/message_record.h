#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>

// The four members of a message that the client reads. Each is expected to be text; an
// absent member is Undefined, and any other JSON value is kept as the server sent it.
struct MessageRecord
{
    QJsonValue sender;
    QJsonValue recipient;
    QJsonValue text;
    QJsonValue timestamp;

    static MessageRecord from_json(const QJsonObject& object);
};

using MessageRecords = QList<MessageRecord>;
