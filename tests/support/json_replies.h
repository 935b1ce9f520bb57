// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QStringList>

// The response to the request `line` from the server on the loopback `port`, as a JSON object;
// an empty object when the connection failed.
QJsonObject exchange_object(quint16 port, const QByteArray& line);
// The texts of a fetch reply's messages, in order.
QStringList message_texts(const QJsonObject& reply);
