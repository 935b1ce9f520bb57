// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArrayView>
#include <QJsonObject>
#include <QJsonValue>

// Whether `ok` counts as success: true, a non-zero number, or a non-empty string, array or
// object. Absence, false, null, zero and the empty forms count as failure. The fast reader of
// fetch replies (protocol/fetch_response.cpp) applies the same rule to its own values.
bool counts_as_success(const QJsonValue& ok);

// Turns the bytes received in one exchange into the response object: cuts at the first line
// feed, decodes UTF-8, trims white space, parses JSON and judges `ok`. Throws ChatClientError
// for an empty, undecodable or non-object response, and for one whose `ok` counts as failure.
QJsonObject parse_response(QByteArrayView received);
