// SPDX-License-Identifier: MIT

#pragma once

#include "common/json_reader.h"

#include <QByteArrayView>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

// Whether `ok` counts as success: true, a non-zero number, or a non-empty string, array or
// object. Absence, false, null, zero and the empty forms count as failure. The fast reader of
// fetch replies (protocol/fetch_response.cpp) applies the same rule to its own values.
bool counts_as_success(const QJsonValue& ok);

// What a reply's `error` member holds, as its reader found it.
enum class ErrorMember
{
    Absent,
    NotText,
    Text,
};

// The one judgement of a reply, whichever reader found its members: returns when `success`
// (what `ok` counts as), and otherwise throws ChatClientError with `error_text` when `error`
// is text, or with the fault of an `error` that is absent or not text.
void judge_reply(bool success, ErrorMember error, const QString& error_text = {});

// Turns the bytes received in one exchange into the response object: cuts at the first line
// feed, decodes UTF-8, trims white space, parses JSON and judges `ok`. Throws ChatClientError
// for an empty, undecodable or non-object response, and for one whose `ok` counts as failure.
QJsonObject parse_response(QByteArrayView received);

// The members of the response that `received` holds, in the order written, each with its value
// as JSON text, for readers that need the values exactly as written; judged and refused as
// parse_response() does, reading the line once.
QList<JsonMember> parse_response_members(QByteArrayView received);
